#include "util/logging/handlers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "util/logging/line_breaks_internal.h"
#include "util/memory.h"
#include "util/quote.h"
#include "util/time.h"

namespace varnel::util::logging {

// A record's line as the handlers build it. Small texts are copied into it;
// a large message or value is referred to and written piece by piece when
// the line is. Most lines are one text.
class RecordLine final : public LargeText {
 public:
  // Where small texts go: the end of the line.
  std::string& text() { return parts_.empty() ? head_ : parts_.back().after; }
  // A text written as it is but not copied, and the large text after it.
  void Refer(std::string_view view, const LargeText* large = nullptr) { parts_.push_back({view, large, false, {}}); }
  // The JSON string of the text followed by the large one.
  void ReferJSONString(std::string_view view, const LargeText& large) { parts_.push_back({view, &large, true, {}}); }
  // The other line at the end of this one.
  void Append(RecordLine&& other);
  // Each line after the first is written with a tab in front (the text
  // form: see line_breaks_internal.h).
  void IndentInnerLines() { indent_ = true; }

  // Writes the line: whole when it is one text, in parts when it holds no
  // large text, else piece by piece.
  void WriteWith(Writer& writer) const;
  void WriteTo(PieceSink& out) const override;

 private:
  void WritePieces(PieceSink& out) const;
  // Whether a text of the line, large ones aside, holds a line break before
  // the line's own last one.
  bool HasInnerLineBreak() const;

  // `view` (or the JSON string of it and `large`), `large`, then `after`.
  struct Part {
    std::string_view view;
    const LargeText* large;
    bool json;
    std::string after;
  };
  std::string head_;
  std::vector<Part> parts_;
  bool indent_ = false;
};

namespace {

void AppendJSONValue(RecordLine& out, const Value& v);
void AppendJSONAttrs(RecordLine& out, const std::vector<Attr>& attrs, bool& first);
void AppendJSONString(std::string& out, std::string_view text);
void AppendJSONEscaped(std::string& out, std::string_view text);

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

void AppendTextAttr(RecordLine& out, const std::string& prefix, const Attr& a) {
  if (IsEmptyAttr(a)) return;
  if (const auto* g = std::get_if<Group>(&a.value)) {
    // A group without a key puts its attributes at the current level.
    std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
    for (const auto& ga : *g) AppendTextAttr(out, inner, ga);
    return;
  }
  std::string& text = out.text();
  text += ' ';
  text += prefix;
  text += a.key;
  text += '=';
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    text += *s;
  } else if (const auto* large = std::get_if<LargeValue>(&a.value); large != nullptr && *large) {
    out.Refer({}, large->get());
  } else {
    text += ValueText(a.value);
  }
}

// Members for the attributes; `first` tells whether the object has no
// member yet and is kept up to date.
void AppendJSONAttrs(RecordLine& out, const std::vector<Attr>& attrs, bool& first) {
  for (const auto& a : attrs) {
    if (IsEmptyAttr(a) || IsEmptyGroup(a)) continue;
    if (const auto* g = std::get_if<Group>(&a.value); g != nullptr && a.key.empty()) {
      AppendJSONAttrs(out, *g, first);
      continue;
    }
    if (!first) out.text() += ',';
    first = false;
    AppendJSONString(out.text(), a.key);
    out.text() += ':';
    AppendJSONValue(out, a.value);
  }
}

void AppendJSONValue(RecordLine& line, const Value& v) {
  struct Visitor {
    RecordLine& line;
    std::string& out;
    void operator()(const LargeValue& large) const {
      if (large) {
        line.ReferJSONString({}, *large);
      } else {
        AppendJSONString(out, {});
      }
    }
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
      AppendJSONAttrs(line, g, first);
      line.text() += '}';
    }
  };
  std::visit(Visitor{line, line.text()}, v);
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

// A text as a JSON string, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view text) {
  out += '"';
  AppendJSONEscaped(out, text);
  out += '"';
}

// The escape of each other ASCII byte: \" \\ \n \r \t, \u00XX for controls.
struct JSONEscape {
  std::array<char, 6> text;
  unsigned char size;
};
constexpr std::array<JSONEscape, 128> kJSONEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<JSONEscape, 128> escapes{};
  for (size_t b = 0; b < escapes.size(); ++b) {
    char letter = 0;
    switch (b) {
      case '"':
        letter = '"';
        break;
      case '\\':
        letter = '\\';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\r':
        letter = 'r';
        break;
      case '\t':
        letter = 't';
        break;
      default:
        break;
    }
    escapes[b] =
        letter != 0 ? JSONEscape{{'\\', letter}, 2} : JSONEscape{{'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]}, 6};
  }
  return escapes;
}();

// A block of the inside of a JSON string, written into room for the
// longest escape of every byte (six), cut back afterwards: no check of the
// room per byte, as a text may be megabytes of escapes. Short runs of plain
// bytes are taken byte by byte (the log form of control bytes has three
// between two backslashes), long ones (a document in base64) by
// PlainASCIIPrefix's word scan.
void AppendJSONEscapedBlock(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + 6 * text.size());
  char* to = out.data() + start;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (kPlainASCII[c]) {
      const char* const look = end - p > 16 ? p + 16 : end;
      do {
        *to++ = *p++;
      } while (p != look && kPlainASCII[static_cast<unsigned char>(*p)]);
      if (p == look && p != end) {
        const size_t n = PlainASCIIPrefix(std::string_view(p, static_cast<size_t>(end - p)));
        std::memcpy(to, p, n);
        to += n, p += n;
      }
      continue;
    }
    if (c < 0x80) {
      const JSONEscape& e = kJSONEscapes[c];
      std::memcpy(to, e.text.data(), e.text.size());
      to += e.size;
      ++p;
      continue;
    }
    const auto [rune, n] = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    std::string_view written(p, n);
    if (rune == 0xFFFD && n == 1) {
      written = "\xEF\xBF\xBD";  // an invalid byte
    } else if (rune == 0x2028 || rune == 0x2029) {
      written = rune == 0x2028 ? "\\u2028" : "\\u2029";
    }
    std::memcpy(to, written.data(), written.size());
    to += written.size();
    p += n;
  }
  out.resize(static_cast<size_t>(to - out.data()));
}

// The inside of a JSON string, in blocks of bounded size, so that the room
// made for escapes stays small beside the text. A block never ends in the
// start of a character whose rest is in the next: decoding sees what it
// sees in the whole text. A long text takes at least its own size (no
// byte is written shorter), made room for at once rather than by doubling.
void AppendJSONEscaped(std::string& out, std::string_view text) {
  // Most texts (keys, messages, names) are plain throughout: copied as they
  // are, without room made for escapes.
  const size_t plain = PlainASCIIPrefix(text);
  out.append(text.data(), plain);
  text.remove_prefix(plain);
  if (text.empty()) return;
  constexpr size_t kBlock = 4096;
  if (text.size() > kBlock) ReserveLarge(out, out.size() + text.size() + text.size() / 8 + 16);
  while (text.size() > kBlock) {
    const std::string_view block = text.substr(0, kBlock);
    const size_t n = block.size() - SplitRune::OpenEnd(block);
    AppendJSONEscapedBlock(out, text.substr(0, n));
    text.remove_prefix(n);
  }
  AppendJSONEscapedBlock(out, text);
}

// What AppendJSONEscaped gives for the whole text, made as its pieces come
// and handed on in slices of bounded size. A character whose bytes are
// split between pieces waits for the rest; it is escaped as soon as it is
// whole or broken (by any other byte), alone: decoding it then gives what
// decoding it inside the whole text gives.
class JSONEscaper final : public PieceSink {
 public:
  explicit JSONEscaper(PieceSink& out) : out_(out) {}

  void Append(std::string_view piece) override {
    while (!piece.empty()) {
      if (split_.Holding()) {
        const std::optional<std::string_view> rest = split_.Fill(piece);
        if (!rest) break;
        AppendJSONEscaped(escaped_, split_.Release());
        piece = *rest;
        continue;
      }
      const std::string_view slice = piece.substr(0, kSlice);
      piece.remove_prefix(slice.size());
      const size_t open = SplitRune::OpenEnd(slice);
      AppendJSONEscaped(escaped_, slice.substr(0, slice.size() - open));
      split_.Hold(slice.substr(slice.size() - open));
      HandOn();
    }
    HandOn();
  }

  // The held bytes as they stand: nothing more comes.
  void Finish() {
    AppendJSONEscaped(escaped_, split_.Release());
    HandOn();
  }

 private:
  static constexpr size_t kSlice = size_t{64} << 10;

  void HandOn() {
    if (escaped_.empty()) return;
    out_.Append(escaped_);
    escaped_.clear();
  }

  PieceSink& out_;
  std::string escaped_;
  SplitRune split_;
};

// Lines up to this size are built whole; a larger one goes out in parts so
// that its message is not copied.
constexpr size_t kLineInParts = size_t{64} << 10;

}  // namespace

void RecordLine::Append(RecordLine&& other) {
  text() += other.head_;
  for (Part& p : other.parts_) parts_.push_back(std::move(p));
}

bool RecordLine::HasInnerLineBreak() const {
  // The last text ends in the line's own line break.
  if (parts_.empty()) return logging::HasInnerLineBreak(head_);
  auto holds = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
  if (holds(head_)) return true;
  for (const Part& p : parts_) {
    if (holds(p.view)) return true;
    if (&p == &parts_.back()) return logging::HasInnerLineBreak(p.after);
    if (holds(p.after)) return true;
  }
  return false;
}

void RecordLine::WriteWith(Writer& writer) const {
  // A line with line breaks of its own is written through WriteTo, which
  // indents its inner lines.
  if (indent_ && HasInnerLineBreak()) return writer.WriteFrom(*this);
  if (parts_.empty()) return writer.Write(head_);
  constexpr size_t kMaxViews = 8;
  std::string_view views[kMaxViews];
  size_t n = 0;
  views[n++] = head_;
  for (const Part& p : parts_) {
    if (p.large != nullptr || n + 2 > kMaxViews) return writer.WriteFrom(*this);
    views[n++] = p.view;
    views[n++] = p.after;
  }
  writer.WriteParts(std::span<const std::string_view>(views, n));
}

void RecordLine::WriteTo(PieceSink& out) const {
  if (!indent_) return WritePieces(out);
  LineIndenter indenter(out);
  WritePieces(indenter);
}

void RecordLine::WritePieces(PieceSink& out) const {
  out.Append(head_);
  for (const Part& p : parts_) {
    if (p.json) {
      out.Append("\"");
      JSONEscaper escaped(out);
      escaped.Append(p.view);
      p.large->WriteTo(escaped);
      escaped.Finish();
      out.Append("\"");
    } else {
      out.Append(p.view);
      if (p.large != nullptr) p.large->WriteTo(out);
    }
    out.Append(p.after);
  }
}

void TextHandler::Handle(const Record& r) {
  RecordLine line;
  std::string& head = line.text();
  const bool parts = r.message.size() > kLineInParts || r.message_tail;
  head.reserve(64 + (parts ? 0 : r.message.size()) + attrs_.size());
  if (HasTime(r)) {
    CivilTime c = ToTime(r.time).Civil();
    fmt::format_to(std::back_inserter(head), "{:04}-{:02}-{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
  }
  head += ShortLevelName(r.level);
  head += ' ';
  if (parts) {
    line.Refer(r.message, r.message_tail.get());
  } else {
    head += r.message;
  }
  line.text() += attrs_;
  for (const auto& a : r.attrs) AppendTextAttr(line, prefix_, a);
  line.text() += '\n';
  line.IndentInnerLines();
  line.WriteWith(*writer_);
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  // Kept, so built whole.
  RecordLine line;
  for (auto& a : attrs) AppendTextAttr(line, prefix_, Whole(std::move(a)));
  h->attrs_ += line.text();
  return h;
}

std::shared_ptr<Handler> TextHandler::WithGroup(std::string name) const {
  auto h = std::make_shared<TextHandler>(*this);
  if (!name.empty()) h->prefix_ += name + ".";
  return h;
}

// A group holding nothing is left out.
void JSONHandler::AppendFrames(RecordLine& out, const std::vector<Attr>& record, size_t i, bool& first) const {
  AppendJSONAttrs(out, frames_[i].attrs, first);
  if (i + 1 >= frames_.size()) {
    AppendJSONAttrs(out, record, first);
    return;
  }
  RecordLine inner;
  bool inner_first = true;
  AppendFrames(inner, record, i + 1, inner_first);
  if (inner_first) return;
  std::string& text = out.text();
  if (!first) text += ',';
  first = false;
  AppendJSONString(text, frames_[i + 1].group);
  text += ":{";
  out.Append(std::move(inner));
  out.text() += '}';
}

void JSONHandler::Handle(const Record& r) {
  RecordLine line;
  std::string& head = line.text();
  head.reserve(128 + (r.message_tail ? 0 : r.message.size()));
  head += '{';
  if (HasTime(r)) {
    head += "\"time\":";
    AppendJSONString(head, ToTime(r.time).RFC3339());
    head += ',';
  }
  head += "\"level\":";
  AppendJSONString(head, LevelName(r.level));
  head += ",\"msg\":";
  if (r.message_tail) {
    line.ReferJSONString(r.message, *r.message_tail);
  } else {
    AppendJSONString(head, r.message);
  }

  bool first = false;
  AppendFrames(line, r.attrs, 0, first);
  line.text() += "}\n";
  line.WriteWith(*writer_);
}

std::shared_ptr<Handler> JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<JSONHandler>(*this);
  auto& target = h->frames_.back().attrs;
  // Kept, so built whole.
  for (auto& a : attrs) target.push_back(Whole(std::move(a)));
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

void Writer::WriteFrom(const LargeText& record) { Write(record.Text()); }

std::shared_ptr<Handler> handlerForJSON(std::shared_ptr<Writer> writer, bool json) {
  if (json) return std::make_shared<JSONHandler>(std::move(writer));
  return std::make_shared<TextHandler>(std::move(writer));
}

}  // namespace varnel::util::logging
