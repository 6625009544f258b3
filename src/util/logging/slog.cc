/*
 * Turns log calls into records for one process-wide handler, and supplies the plain standard error
 * form used until such a handler is installed. Log calls copy the handler pointer under the state
 * mutex and run the handler after releasing it. Standard text lines become info records once a
 * handler is installed; before that they are written directly with a date. The plain forms end in
 * WriteStandardError, where a second mutex guards the replaceable sink and keeps texts from
 * mixing.
 */
#include "util/logging/slog.h"

#include <sys/uio.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "util/logging/descriptor_internal.h"
#include "util/logging/line_breaks_internal.h"
#include "util/logging/logger.h"
#include "util/quote.h"

namespace varnel::util::logging {

namespace {

// A short write goes on with the rest: if 4 of 10 bytes are taken, the next call gets the last 6.
// An error ends it quietly, as there is nowhere left to report it.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The parts with one writev, and the rest of a short write after it.
void WriteAllParts(std::span<const std::string_view> parts) {
  constexpr size_t kMax = 8;
  // The iov array holds kMax entries, so a longer list is joined into one text first.
  if (parts.size() > kMax) {
    std::string joined;
    for (std::string_view part : parts) joined += part;
    WriteAll(joined);
    return;
  }
  iovec iov[kMax];
  size_t count = 0;
  for (std::string_view part : parts) {
    // The cast is needed because iovec has a non-const pointer; writev only reads through it.
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  size_t first = 0;
  while (first < count) {
    ssize_t n = ::writev(STDERR_FILENO, iov + first, static_cast<int>(count - first));
    if (n <= 0) return;
    // Passes the entries written whole, then moves up the start of the one cut short. With lengths
    // 20, 5 and 1 and n = 22, the first is passed, done becomes 2, and the second keeps its last 3
    // bytes.
    auto done = static_cast<size_t>(n);
    while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
}

// Guards g_sink and is held during the whole write. It is not recursive, so a sink must not call
// WriteStandardError itself.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
Sink g_sink = &WriteAll;

// Local time, not UTC. tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as 2025/01.
std::string StdDateTime(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Space, '=' and '"' would make key=value pairs ambiguous. A 0xFFFD decoded from a single byte
    // marks invalid UTF-8; a genuine U+FFFD takes three bytes and does not match that test.
    if (r == ' ' || r == '=' || r == '"' || !IsPrintableRune(r) || (r == 0xFFFD && n == 1)) return true;
    s.remove_prefix(n);
  }
  return false;
}

// Flattens groups into dotted keys: with prefix "a.", a group "req" holding id=7 gives "
// a.req.id=7". An empty group adds nothing. Only values are quoted; keys go out as they are.
void AppendBuiltinAttr(std::string& out, const std::string& prefix, const Attr& a) {
  if (const auto* g = std::get_if<Group>(&a.value)) {
    for (const auto& inner : *g) AppendBuiltinAttr(out, prefix + a.key + ".", inner);
    return;
  }
  std::string text = ValueText(a.value);
  out += ' ';
  out += prefix + a.key;
  out += '=';
  out += NeedsQuoting(text) ? Quote(text) : text;
}

// The form used before the service sets up logging: the standard text
// logger's date and time, the level name, the message and key=value pairs.
class BuiltinHandler final : public Handler {
 public:
  explicit BuiltinHandler(std::vector<Attr> attrs = {}, std::string group = {})
      : attrs_(std::move(attrs)), group_(std::move(group)) {}
  bool Enabled(Level level) const override { return level >= Level::Info; }
  void Handle(const Record& r) override {
    // Only until the service sets up logging: large texts are built whole.
    std::string line = StdDateTime(r.time) + " " + LevelName(r.level) + " " + r.message;
    if (r.message_tail) line += r.message_tail->Text();
    // These keys got their group prefix in WithAttrs, so they take none here; the record's own
    // attributes take the current group.
    for (const auto& a : attrs_) AppendBuiltinAttr(line, "", a);
    for (const auto& a : r.attrs) AppendBuiltinAttr(line, group_, a);
    line += '\n';
    WriteStandardError(HasInnerLineBreak(line) ? IndentInnerLines(line) : line);
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto all = attrs_;
    // The group goes into the key now, so a later WithGroup does not change attributes added
    // before it. Large texts are built whole because the new handler keeps them.
    for (auto& a : attrs) all.push_back(Whole(Attr(group_ + a.key, std::move(a.value))));
    return std::make_shared<BuiltinHandler>(std::move(all), group_);
  }
  std::shared_ptr<Handler> WithGroup(std::string name) const override {
    if (name.empty()) return std::make_shared<BuiltinHandler>(attrs_, group_);
    // The closing dot lets the group stand directly before a key: "a." and name "b" give "a.b.".
    return std::make_shared<BuiltinHandler>(attrs_, group_ + name + ".");
  }

 private:
  std::vector<Attr> attrs_;
  std::string group_;
};

// The mutex covers both fields, so that handler and routed change together. routed is true from
// SetDefault until ResetDefault and picks the path of the StandardPrint functions.
struct DefaultState {
  std::mutex mu;
  std::shared_ptr<Handler> handler = std::make_shared<BuiltinHandler>();
  bool routed = false;
};

DefaultState& State() {
  static DefaultState* s = new DefaultState();  // lives past static destruction
  return *s;
}

}  // namespace

// Goes down into nested groups; a null large value becomes an empty string. The text is complete
// before the assignment destroys the pointer that large refers to.
Attr Whole(Attr attr) {
  if (const auto* large = std::get_if<LargeValue>(&attr.value)) {
    attr.value = *large ? (*large)->Text() : std::string();
  } else if (auto* group = std::get_if<Group>(&attr.value)) {
    for (Attr& inner : *group) inner = Whole(std::move(inner));
  }
  return attr;
}

Record Whole(const Record& record) {
  // message_tail stays null in the copy, because the tail is joined to message below and would
  // otherwise be written twice.
  Record whole{record.time, record.level, record.message, {}};
  if (record.message_tail) whole.message += record.message_tail->Text();
  whole.attrs.reserve(record.attrs.size());
  for (const Attr& a : record.attrs) whole.attrs.push_back(Whole(a));
  return whole;
}

std::string ValueText(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const LargeValue& v) const { return v ? v->Text() : std::string(); }
    // Nested groups recurse through ValueText, giving for example "[a=1 b=[c=x]]".
    std::string operator()(const Group& g) const {
      std::string out = "[";
      for (size_t i = 0; i < g.size(); ++i) {
        if (i > 0) out += ' ';
        out += g[i].key + "=" + ValueText(g[i].value);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

// Names a level by the nearest named one at or below it, plus the distance: 6 gives "WARN+2".
// Levels under Debug have none below, so -5 gives "DEBUG-1".
std::string LevelName(Level level) {
  int v = static_cast<int>(level);
  auto named = [&](const char* name, int base) {
    int diff = v - base;
    return diff == 0 ? std::string(name) : fmt::format("{}{:+d}", name, diff);
  };
  if (v < static_cast<int>(Level::Info)) return named("DEBUG", static_cast<int>(Level::Debug));
  if (v < static_cast<int>(Level::Warn)) return named("INFO", static_cast<int>(Level::Info));
  if (v < static_cast<int>(Level::Error)) return named("WARN", static_cast<int>(Level::Warn));
  return named("ERROR", static_cast<int>(Level::Error));
}

// The handler must not be null, as Log calls it unchecked. Calls already running hold their own
// reference to the former handler and finish with it.
void SetDefault(std::shared_ptr<Handler> handler) {
  auto& s = State();
  std::lock_guard guard(s.mu);
  s.handler = std::move(handler);
  s.routed = true;
}

void ResetDefault() {
  auto& s = State();
  std::lock_guard guard(s.mu);
  s.handler = std::make_shared<BuiltinHandler>();
  s.routed = false;
}

// Returns a shared pointer by value, so the handler outlives a SetDefault made meanwhile, and no
// lock is held while it writes.
std::shared_ptr<Handler> DefaultHandler() {
  auto& s = State();
  std::lock_guard guard(s.mu);
  return s.handler;
}

void Log(Level level, std::string_view message, std::vector<Attr> attrs) {
  auto handler = DefaultHandler();
  // Checked before the record is made, so a message below the level is not copied.
  if (!handler->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(message), std::move(attrs)};
  try {
    handler->Handle(r);
  } catch (...) {
    // A handler that cannot write loses the record; logging never fails the
    // caller.
  }
}

void LogOwned(Level level, std::string message, std::vector<Attr> attrs) {
  auto handler = DefaultHandler();
  if (!handler->Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs)};
  try {
    handler->Handle(r);
  } catch (...) {
  }
}

namespace {

// A large text that follows a head, as StandardPrint takes a line: without
// its final line break. When the head ends in one, it is moved here (and
// dropped when the text is empty); a line break at the end of a piece is
// held until more text follows.
class WithoutFinalLineBreak final : public LargeText {
 public:
  WithoutFinalLineBreak(bool leading_line_break, const LargeText& text)
      : leading_line_break_(leading_line_break), text_(text) {}

  void WriteTo(PieceSink& out) const override {
    // The held state lives in a new Holder for each pass, so writing the text again, as after
    // counting its size, gives the same result.
    Holder holder(out, leading_line_break_);
    text_.WriteTo(holder);
  }

 private:
  class Holder final : public PieceSink {
   public:
    Holder(PieceSink& out, bool held) : out_(out), held_(held) {}
    void Append(std::string_view piece) override {
      // An empty piece must not release the held line break, and back() needs at least one
      // character.
      if (piece.empty()) return;
      if (held_) out_.Append("\n");
      // Pieces "a\n", "\n" and "b\n" come out as "a\n\nb": each held break is written when the
      // next piece arrives, and the last one never is.
      held_ = piece.back() == '\n';
      if (held_) piece.remove_suffix(1);
      if (!piece.empty()) out_.Append(piece);
    }

   private:
    PieceSink& out_;
    bool held_;
  };

  const bool leading_line_break_;
  // Borrowed from the caller of StandardPrintLarge, so a handler that keeps a record longer must
  // take it through Whole.
  const LargeText& text_;
};

// The built-in form's line of a large text: date, text, line break.
class UnroutedLine final : public LargeText {
 public:
  UnroutedLine(std::string date, std::string_view head, const LargeText& rest)
      : date_(std::move(date)), head_(head), rest_(rest) {}
  void WriteTo(PieceSink& out) const override {
    // Date, head and rest pass through one indenter, which sees them as a single text.
    LineIndenter indented(out);
    indented.Append(date_);
    indented.Append(head_);
    rest_.WriteTo(indented);
    indented.Append("\n");
  }

 private:
  std::string date_;
  // A view into the caller's string, which must outlive this object, as must rest_.
  std::string_view head_;
  const LargeText& rest_;
};

bool Routed() {
  auto& s = State();
  std::lock_guard guard(s.mu);
  return s.routed;
}

void PrintUnrouted(std::string_view text) {
  const std::string date = StdDateTime(std::chrono::system_clock::now()) + " ";
  // Only a text with inner line breaks is copied for indenting; any other goes out as parts,
  // without a copy.
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    WriteStandardError(IndentInnerLines(date + std::string(text) + "\n"));
    return;
  }
  const std::string_view parts[] = {date, text, "\n"};
  WriteStandardError(parts);
}

}  // namespace

void StandardPrint(std::string_view text) {
  // Removes one line break at most: "a\n\n" keeps its first.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (Routed()) {
    Log(Level::Info, text);
    return;
  }
  PrintUnrouted(text);
}

void StandardPrintOwned(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (Routed()) {
    LogOwned(Level::Info, std::move(text));
    return;
  }
  PrintUnrouted(text);
}

void StandardPrintLarge(std::string head, const LargeText& rest) {
  const bool line_break = !head.empty() && head.back() == '\n';
  if (line_break) head.pop_back();
  // The break taken off the head is passed on: "x\n" followed by "y\n" gives "x\ny", and followed
  // by an empty text gives "x".
  const auto tail = std::make_shared<const WithoutFinalLineBreak>(line_break, rest);
  if (!Routed()) {
    WriteStandardError(UnroutedLine(StdDateTime(std::chrono::system_clock::now()) + " ", head, *tail));
    return;
  }
  auto handler = DefaultHandler();
  if (!handler->Enabled(Level::Info)) return;
  Record r{std::chrono::system_clock::now(), Level::Info, std::move(head), {}, tail};
  try {
    handler->Handle(r);
  } catch (...) {
  }
}

void SetStandardErrorSink(Sink sink) {
  std::lock_guard guard(SinkMutex());
  // Null restores standard error. The lock waits for a write in progress to finish with the former
  // sink.
  g_sink = sink != nullptr ? sink : &WriteAll;
}

void WriteStandardError(std::string_view text) {
  std::lock_guard guard(SinkMutex());
  g_sink(text);
}

void WriteStandardError(std::span<const std::string_view> parts) {
  std::lock_guard guard(SinkMutex());
  if (g_sink == &WriteAll) {
    WriteAllParts(parts);
    return;
  }
  // Another sink takes one whole text.
  std::string text;
  for (std::string_view part : parts) text += part;
  g_sink(text);
}

void WriteStandardError(const LargeText& text) {
  std::lock_guard guard(SinkMutex());
  if (g_sink == &WriteAll) {
    // Bypasses g_sink to write pieces straight to the descriptor; the mutex stays locked until the
    // flush is done.
    DescriptorSink out(STDERR_FILENO);
    text.WriteTo(out);
    (void)out.Flush();  // nowhere to report it, as for every other record
    return;
  }
  g_sink(text.Text());
}

}  // namespace varnel::util::logging
