// The small logging interface that the HL7 library, the platform client and
// the runner take. Whatever the method, text written here ends up as an info
// record of the process-wide structured logger; Debug writes nothing unless
// an implementation switches it on.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varnel::util::logging {

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;

  // Whether Debug writes anything; lets callers skip building large dumps.
  virtual bool DebugEnabled() const { return false; }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (DebugEnabled()) Debug(fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Error(fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Info(fmt::format(format, std::forward<Args>(args)...));
  }
};

class NopLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Info(std::string_view) override {}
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
  bool DebugEnabled() const override { return debug_; }

 private:
  bool debug_;
};

}  // namespace varnel::util::logging
