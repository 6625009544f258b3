// The process-wide structured logger: a record is a time, a level, a message
// and key/value attributes, handed to the default handler. Until the service
// installs its own handlers, records go to standard error in a plain form.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/errors.h"
#include "util/logging/large_text.h"

namespace varnel::util::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr;
using Group = std::vector<Attr>;
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Group, LargeValue>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Group v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const varnel::Error& e) : key(std::move(k)), value(e.Text()) {}
  template <class T, std::enable_if_t<std::is_base_of_v<LargeText, T>, int> = 0>
  Attr(std::string k, std::shared_ptr<T> v) : key(std::move(k)), value(LargeValue(std::move(v))) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Attr(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
  // The rest of the message, when it is too large to be built whole:
  // written after `message`, piece by piece.
  LargeValue message_tail = nullptr;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes the record; a failure is thrown as an Error and dropped by the
  // logger (the record is lost for this handler only).
  virtual void Handle(const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string name) const = 0;
};

// The text of a value as the text forms write it (no quoting); a large
// one built whole.
std::string ValueText(const Value& value);

// The attribute, or the record, as a handler may keep it: large texts
// built whole.
Attr Whole(Attr attr);
Record Whole(const Record& record);

// The "LEVEL" name of a level ("INFO", "WARN+2", "DEBUG-1").
std::string LevelName(Level level);

// Installs the process-wide handler; from then on the standard text logger
// (StandardPrint) writes info records through it.
void SetDefault(std::shared_ptr<Handler> handler);
// Puts the built-in form back, as before the first SetDefault (tests).
void ResetDefault();
std::shared_ptr<Handler> DefaultHandler();

void Log(Level level, std::string_view message, std::vector<Attr> attrs = {});
// Log of a message that the record takes over instead of copying.
void LogOwned(Level level, std::string message, std::vector<Attr> attrs = {});
inline void LogDebug(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Debug, m, std::move(a)); }
inline void LogInfo(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Info, m, std::move(a)); }
inline void LogWarn(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Warn, m, std::move(a)); }
inline void LogError(std::string_view m, std::vector<Attr> a = {}) { Log(Level::Error, m, std::move(a)); }

// The process's standard text logger: one line of text. Before SetDefault it
// writes "YYYY/MM/DD hh:mm:ss text" to standard error; afterwards the line
// (without a trailing line break) becomes one info record.
void StandardPrint(std::string_view text);
// StandardPrint of a text that the record takes over instead of copying.
void StandardPrintOwned(std::string text);
// StandardPrint of head followed by a large text, which is written piece by
// piece and never built whole.
void StandardPrintLarge(std::string head, const LargeText& rest);

// Where the built-in forms write; tests point it elsewhere. The function
// must write the whole text at once.
using Sink = void (*)(std::string_view);
void SetStandardErrorSink(Sink sink);
void WriteStandardError(std::string_view text);
// The parts one after the other, as one write.
void WriteStandardError(std::span<const std::string_view> parts);
// A large text, written piece by piece while no other text can come in
// between (another sink than standard error gets it built whole).
void WriteStandardError(const LargeText& text);

}  // namespace varnel::util::logging
