#include "util/json/json.h"

#include <algorithm>
#include <charconv>
#include <sstream>

#include "util/ascii.h"
#include "util/json/depth_internal.h"
#include "util/json/raw.h"
#include "util/memory.h"
#include "util/quote.h"

namespace varnel::util::json {

namespace {

// Whether the first value of text nests deeper than kMaxDepth.
bool TooDeep(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;
    }
  }
  return false;
}

// The parser's message without the excerpt of the input that it quotes
// ("; last read: ..."): a body cut off inside a string would otherwise put
// the string, a token say, into error texts and logs.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (auto excerpt = text.find("; last read:"); excerpt != std::string::npos) text.erase(excerpt);
  return text;
}

}  // namespace

Json Parse(std::string_view text) {
  if (TooDeep(text)) throw errors::Errorf("json: exceeded max depth");
  // Parsed in place, not strictly: the parser stops after the first value
  // instead of insisting on the end of the input (as the stream form does,
  // without copying the text into a stream).
  Json value;
  try {
    nlohmann::detail::json_sax_dom_parser<Json> dom(value, true);
    Json::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json, false);
  } catch (const nlohmann::json::exception& e) {
    throw errors::Errorf("json: {}", ParseErrorText(e));
  }
  return value;
}

Json ParseKnown(std::string_view text, std::span<const std::string_view> known) {
  const auto members = LeadingObjectMembers(text);
  if (!members) return Parse(text);
  // The values of unknown members become a 0 and spaces, line feeds kept,
  // so that the text keeps its length and lines and an error about a known
  // member points where it did.
  std::string blanked;
  for (const auto& m : *members) {
    if (std::any_of(known.begin(), known.end(), [&](std::string_view k) { return EqualFold(m.key, k); })) continue;
    if (blanked.empty()) blanked.assign(text);
    blanked[m.begin] = '0';
    for (size_t i = m.begin + 1; i < m.end; ++i) {
      if (blanked[i] != '\n') blanked[i] = ' ';
    }
  }
  return Parse(blanked.empty() ? text : std::string_view(blanked));
}

namespace {

std::string DumpByLibrary(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The written form of a text as the library writes it ('"', '\\' and
// controls escaped, the rest as it is), with runs of plain ASCII copied
// whole: upload bodies carry megabytes of base64. Returns false, having
// written nothing, for a text that is not valid UTF-8 (the library's
// replacement rules are left to the library).
bool AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  out += '"';
  while (!text.empty()) {
    const size_t plain = PlainASCIIPrefix(text);
    out.append(text.data(), plain);
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c >= 0x80) {
      const auto [rune, n] = DecodeRune(text);
      if (rune == 0xFFFD && n == 1) {
        out.resize(start);
        return false;
      }
      out.append(text.data(), n);
      text.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);  // DEL
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
  return true;
}

template <class N>
void AppendNumber(std::string& out, N n) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void AppendValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      AppendNumber(out, value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      AppendNumber(out, value.get<uint64_t>());
      return;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!AppendString(out, text)) out += DumpByLibrary(value);
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!AppendString(out, key)) out += DumpByLibrary(Json(key));
        out += ':';
        AppendValue(out, item);
      }
      out += '}';
      return;
    }
    default:  // numbers with a fraction, binary values: the library's form
      out += DumpByLibrary(value);
      return;
  }
}

// About the size of the written form, so that it is written into one
// buffer without copies as it grows.
size_t SizeHint(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 8;
    case Json::value_t::array: {
      size_t n = 2;
      for (const Json& item : value.get_ref<const Json::array_t&>()) n += SizeHint(item) + 1;
      return n;
    }
    case Json::value_t::object: {
      size_t n = 2;
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) n += key.size() + 4 + SizeHint(item);
      return n;
    }
    default:
      return 24;
  }
}

}  // namespace

void AppendDumpedString(std::string& out, std::string_view text) {
  if (!AppendString(out, text)) out += DumpByLibrary(Json(std::string(text)));
}

std::string Dump(const Json& value) {
  std::string out;
  ReserveLarge(out, SizeHint(value));
  AppendValue(out, value);
  return out;
}

namespace detail {

std::string Describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + Dump(value);
    default:
      return "value";
  }
}

void ThrowType(const Json& value, std::string_view into) {
  throw errors::Errorf("cannot unmarshal {} into {}", Describe(value), into);
}

}  // namespace detail

void Read(const Json& j, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) detail::ThrowType(j, "text");
  out = j.get_ref<const std::string&>();
}

void Read(const Json& j, bool& out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) detail::ThrowType(j, "boolean");
  out = j.get<bool>();
}

void Read(const Json& j, double& out) {
  if (j.is_null()) return;
  if (!j.is_number()) detail::ThrowType(j, "number");
  out = j.get<double>();
}

void Read(const Json& j, Json& out) { out = j; }

}  // namespace varnel::util::json
