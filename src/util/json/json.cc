#include "util/json/json.h"

#include <sstream>

#include "util/ascii.h"

namespace varnel::util::json {

namespace {

// Deeper nesting is refused: copying or writing a value recurses once per
// level, so a hostile answer could otherwise exhaust the stack (records
// nest a few levels; a thousand stays far within a thread's stack, also
// with the sanitizers' larger frames).
constexpr int kMaxDepth = 1000;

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
  // The stream form of the parser stops after the first value instead of
  // insisting on the end of the input.
  std::istringstream in{std::string(text)};
  Json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    throw errors::Errorf("json: {}", ParseErrorText(e));
  }
  return value;
}

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
