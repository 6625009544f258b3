// Capturing what the code under test logs: records of the process-wide
// structured logger, lines of the built-in standard-error form, and texts
// given to a Logger.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/logging/logger.h"
#include "util/logging/slog.h"

namespace varnel::testing {

// Collects every record of the process-wide structured logger while it
// lives; the handler installed before comes back afterwards.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<util::logging::Record> Records() const;
  // The records with this message, in order.
  std::vector<util::logging::Record> Named(std::string_view message) const;
  // The first record with the message, if any.
  std::optional<util::logging::Record> Find(std::string_view message) const;
  // Everything written, one record a line: message, then " key=value" for
  // each attribute.
  std::string AllText() const;

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<util::logging::Handler> previous_;
};

// The value of an attribute of the record; nullptr when absent.
const util::logging::Value* FindAttr(const util::logging::Record& record, std::string_view key);
// Its text, or "<absent>".
std::string AttrText(const util::logging::Record& record, std::string_view key);

// Collects what the built-in form of the logger writes to standard error
// while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture();
  ~StandardErrorCapture();
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  std::string Text() const;
};

// The text with the time stamp at the start of each line checked and
// removed: the shape has 'd' for a digit and any other character for
// itself ("dddd/dd/dd dd:dd:dd "). A line without it is kept, marked
// "UNDATED ".
std::string WithoutDates(const std::string& text, std::string_view shape);

// A Logger that keeps every text as a line "LEVEL text".
class RecordingLogger final : public util::logging::Logger {
 public:
  void Debug(std::string_view text) override { Add("DEBUG " + std::string(text)); }
  void Error(std::string_view text) override { Add("ERROR " + std::string(text)); }
  void Info(std::string_view text) override { Add("INFO " + std::string(text)); }
  bool DebugEnabled() const override { return debug; }
  std::vector<std::string> Lines() const;
  // Waits until a line equal to text appears (up to the wait limit of
  // testing/wait.h).
  bool WaitFor(const std::string& text) const;
  bool debug = false;

 private:
  void Add(std::string line);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace varnel::testing
