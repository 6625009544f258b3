// The small logging interface that the HL7 library, the platform client and
// the runner take. Whatever the method, text written here ends up as an info
// record of the process-wide structured logger; Debug writes nothing unless
// an implementation switches it on.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <iterator>
#include <type_traits>

#include "util/logging/large_text.h"

namespace varnel::util::logging {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;

  // Whether Debug writes anything; lets callers skip building large dumps.
  virtual bool DebugEnabled() const { return false; }

  // Error and Info of a text that the logger may keep instead of copying
  // (the formatting methods hand theirs over; a logged message may hold a
  // whole document).
  virtual void ErrorOwned(std::string text) { Error(text); }
  virtual void InfoOwned(std::string text) { Info(text); }
  // Info of head followed by a large text (the log form of a message),
  // which a logger that can writes piece by piece; by default it is built
  // whole.
  virtual void InfoLarge(std::string head, const LargeText& rest);

  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (DebugEnabled()) Debug(Format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    ErrorOwned(Format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    InfoOwned(Format(format, std::forward<Args>(args)...));
  }

 private:
  template <class T>
  static size_t TextSize(const T& arg) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string_view(arg).size();
    } else {
      return 0;
    }
  }

  // fmt::format, but a text with large arguments is written straight into
  // a string of about its size instead of through a buffer that is copied
  // afterwards.
  template <class... Args>
  static std::string Format(fmt::format_string<Args...> format, Args&&... args) {
    const size_t texts = (size_t{0} + ... + TextSize(args));
    if (texts < (size_t{64} << 10)) return fmt::format(format, std::forward<Args>(args)...);
    std::string out;
    out.reserve(static_cast<fmt::string_view>(format).size() + texts + 256);
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
    return out;
  }
};

class NopLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
  void InfoLarge(std::string, const LargeText&) override {}
};

// The process-wide silent logger.
Logger& Nop();

// The given logger, or the silent one when absent.
inline Logger& OrNop(Logger* logger) { return logger != nullptr ? *logger : Nop(); }

// The adapter into the process-wide structured logger: every text becomes
// one info record (Debug only when debug is switched on).
class StandardLogger final : public Logger {
 public:
  explicit StandardLogger(bool debug = false) : debug_(debug) {}
  void Debug(std::string_view text) override;
  void Error(std::string_view text) override;
  void Info(std::string_view text) override;
  void ErrorOwned(std::string text) override;
  void InfoOwned(std::string text) override;
  void InfoLarge(std::string head, const LargeText& rest) override;
  bool DebugEnabled() const override { return debug_; }

 private:
  bool debug_;
};

}  // namespace varnel::util::logging
