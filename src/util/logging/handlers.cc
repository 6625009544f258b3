#include "util/logging/handlers.h"

#include <cmath>

#include <fmt/format.h>

#include "util/quote.h"
#include "util/time.h"

namespace varnel::util::logging {

namespace {

void AppendJSONValue(std::string& out, const Value& v);
void AppendJSONAttrs(std::string& out, const std::vector<Attr>& attrs, bool& first);
void AppendJSONString(std::string& out, std::string_view text);

bool HasTime(const Record& r) { return r.time.time_since_epoch().count() != 0; }

Time ToTime(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return Time::FromUnix(sec, nsec).Local();
}

bool IsEmptyAttr(const Attr& a) {
  const auto* s = std::get_if<std::string>(&a.value);
  return a.key.empty() && s != nullptr && s->empty();
}

bool IsEmptyGroup(const Attr& a) {
  const auto* g = std::get_if<Group>(&a.value);
  if (g == nullptr) return false;
  for (const auto& inner : *g) {
    if (!IsEmptyAttr(inner) && !IsEmptyGroup(inner)) return false;
  }
  return true;
}

void AppendTextAttr(std::string& out, const std::string& prefix, const Attr& a) {
  if (IsEmptyAttr(a)) return;
  if (const auto* g = std::get_if<Group>(&a.value)) {
    // A group without a key puts its attributes at the current level.
    std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const auto& ga : *g) AppendTextAttr(out, inner, ga);
    return;
  }
  out += ' ';
  out += prefix;
  out += a.key;
  out += '=';
  if (const auto* text = std::get_if<std::string>(&a.value)) {
    out += *text;
  } else {
    out += ValueText(a.value);
  }
}

// Members for the attributes; `first` tells whether the object has no
// member yet and is kept up to date.
void AppendJSONAttrs(std::string& out, const std::vector<Attr>& attrs, bool& first) {
  for (const auto& a : attrs) {
    if (IsEmptyAttr(a) || IsEmptyGroup(a)) continue;
    if (const auto* g = std::get_if<Group>(&a.value); g != nullptr && a.key.empty()) {
      AppendJSONAttrs(out, *g, first);
      continue;
    }
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, a.key);
    out += ':';
    AppendJSONValue(out, a.value);
  }
}

void AppendJSONValue(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(const std::string& s) const { AppendJSONString(out, s); }
    void operator()(int64_t n) const { fmt::format_to(std::back_inserter(out), "{}", n); }
    void operator()(uint64_t n) const { fmt::format_to(std::back_inserter(out), "{}", n); }
    void operator()(double d) const {
      // JSON has no NaN or infinity; write them as texts rather than break
      // the line.
      if (std::isfinite(d)) {
        fmt::format_to(std::back_inserter(out), "{}", d);
      } else {
        AppendJSONString(out, fmt::format("{}", d));
      }
    }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const Group& g) const {
      out += '{';
      bool first = true;
      AppendJSONAttrs(out, g, first);
      out += '}';
    }
  };
  std::visit(Visitor{out}, v);
}

// The three-letter level of the text form ("DBG", "INF", "WRN", "ERR",
// "INF+2", "DBG-1").
std::string ShortLevelName(Level level) {
  int v = static_cast<int>(level);
  auto named = [&](const char* name, Level base) {
    int diff = v - static_cast<int>(base);
    return diff == 0 ? std::string(name) : fmt::format("{}{:+d}", name, diff);
  };
  if (v < static_cast<int>(Level::Info)) return named("DBG", Level::Debug);
  if (v < static_cast<int>(Level::Warn)) return named("INF", Level::Info);
  if (v < static_cast<int>(Level::Error)) return named("WRN", Level::Warn);
  return named("ERR", Level::Error);
}

// A text as a JSON string, invalid UTF-8 replaced by U+FFFD. Runs of
// printable ASCII other than '"' and '\\' are copied whole.
void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const size_t plain = PlainASCIIPrefix(text);
    out.append(text.data(), plain);
    text.remove_prefix(plain);
    if (text.empty()) break;
    auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    auto [rune, n] = DecodeRune(text);
    if (rune == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";  // an invalid byte
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += '"';
}

// Lines up to this size are built whole; a larger one goes out in parts so
// that its message is not copied.
constexpr size_t kLineInParts = size_t{64} << 10;

}  // namespace

void TextHandler::Handle(const Record& r) {
  std::string line;
  const bool parts = r.message.size() > kLineInParts;
  line.reserve(64 + (parts ? 0 : r.message.size()) + attrs_.size());
  if (HasTime(r)) {
    CivilTime c = ToTime(r.time).Civil();
    fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
  }
  line += ShortLevelName(r.level);
  line += ' ';
  const size_t head = line.size();
  if (!parts) line += r.message;
  line += attrs_;
  for (const auto& a : r.attrs) AppendTextAttr(line, prefix_, a);
  line += '\n';
  if (!parts) {
    writer_->Write(line);
    return;
  }
  const std::string_view whole = line;
  const std::string_view pieces[] = {whole.substr(0, head), r.message, whole.substr(head)};
  writer_->WriteParts(pieces);
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  for (const auto& a : attrs) AppendTextAttr(h->attrs_, prefix_, a);
  return h;
}

std::shared_ptr<Handler> TextHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<TextHandler>(*this);
  if (!name.empty()) h->prefix_ += name + ".";
  return h;
}

// A group holding nothing is left out.
void JSONHandler::AppendFrames(std::string& out, const std::vector<Attr>& record, size_t i, bool& first) const {
  AppendJSONAttrs(out, frames_[i].attrs, first);
  if (i + 1 >= frames_.size()) {
    AppendJSONAttrs(out, record, first);
    return;
  }
  std::string inner;
  bool inner_first = true;
  AppendFrames(inner, record, i + 1, inner_first);
  if (inner_first) return;
  if (!first) out += ',';
  first = false;
  AppendJSONString(out, frames_[i + 1].group);
  out += ":{";
  out += inner;
  out += '}';
}

void JSONHandler::Handle(const Record& r) {
  std::string line;
  line.reserve(128 + r.message.size());
  line += '{';
  if (HasTime(r)) {
    line += "\"time\":";
    AppendJSONString(line, ToTime(r.time).RFC3339());
    line += ',';
  }
  line += "\"level\":";
  AppendJSONString(line, LevelName(r.level));
  line += ",\"msg\":";
  AppendJSONString(line, r.message);

  bool first = false;
  AppendFrames(line, r.attrs, 0, first);
  line += "}\n";
  writer_->Write(line);
}

std::shared_ptr<Handler> JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JSONHandler>(*this);
  auto& target = h->frames_.back().attrs;
  target.insert(target.end(), std::make_move_iterator(attrs.begin()), std::make_move_iterator(attrs.end()));
  return h;
}

std::shared_ptr<Handler> JSONHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<JSONHandler>(*this);
  if (!name.empty()) h->frames_.push_back(Frame{std::move(name), {}});
  return h;
}

void Writer::WriteParts(std::span<const std::string_view> parts) {
  std::string record;
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  record.reserve(size);
  for (std::string_view part : parts) record += part;
  Write(record);
}

std::shared_ptr<Handler> handlerForJSON(std::shared_ptr<Writer> writer, bool json) {
  if (json) return std::make_shared<JSONHandler>(std::move(writer));
  return std::make_shared<TextHandler>(std::move(writer));
}

}  // namespace varnel::util::logging
