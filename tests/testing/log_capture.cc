/*
 * Collects log output in memory by putting its own receiver in place of the process-wide one.
 * LogCapture swaps the structured handler and puts the earlier one back, StandardErrorCapture
 * installs a sink that fills a global string, and RecordingLogger is handed to the code directly.
 * Each guards its store with a mutex and returns copies, so a test can read while other threads
 * still log.
 */
#include "testing/log_capture.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "testing/wait.h"

namespace varnel::testing {

namespace logging = util::logging;

class LogCapture::Handler final : public logging::Handler, public std::enable_shared_from_this<Handler> {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void Handle(const logging::Record& record) override {
    // The record is made whole before the lock is taken, so threads that log wait only for the
    // push_back.
    logging::Record kept = logging::Whole(record);
    std::lock_guard lock(mu);
    records.push_back(std::move(kept));
  }
  // Attributes and groups added by callers are not kept apart: tests look
  // at the records as the code wrote them.
  std::shared_ptr<logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    // Returns this same handler, so records of derived loggers land in the same list.
    // shared_from_this needs the object to be owned by a shared_ptr, which the LogCapture
    // constructor sees to.
    return std::const_pointer_cast<Handler>(shared_from_this());
  }
  std::shared_ptr<logging::Handler> WithGroup(std::string) const override { return WithAttrs({}); }

  mutable std::mutex mu;
  std::vector<logging::Record> records;
};

// The earlier handler is read before SetDefault replaces it. Nested captures must end in reverse
// order, or an outer one's handler is put back after its capture has gone.
LogCapture::LogCapture() : handler_(std::make_shared<Handler>()), previous_(logging::DefaultHandler()) {
  logging::SetDefault(handler_);
}

LogCapture::~LogCapture() { logging::SetDefault(previous_); }

std::vector<logging::Record> LogCapture::Records() const {
  std::lock_guard lock(handler_->mu);
  return handler_->records;
}

std::vector<logging::Record> LogCapture::Named(std::string_view message) const {
  std::vector<logging::Record> out;
  // Records returns a copy, so moving out of it leaves the captured records untouched.
  for (auto& r : Records()) {
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

std::optional<logging::Record> LogCapture::Find(std::string_view message) const {
  for (auto& r : Records()) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

std::string LogCapture::AllText() const {
  std::string out;
  for (const auto& r : Records()) {
    out += r.message;
    for (const auto& a : r.attrs) out += " " + a.key + "=" + logging::ValueText(a.value);
    out += "\n";
  }
  return out;
}

const logging::Value* FindAttr(const logging::Record& record, std::string_view key) {
  for (const auto& a : record.attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

std::string AttrText(const logging::Record& record, std::string_view key) {
  const logging::Value* value = FindAttr(record, key);
  return value != nullptr ? logging::ValueText(*value) : "<absent>";
}

namespace {

// The sink is a plain function, so what it collects lives here.
std::mutex g_standard_error_mu;
// Shared by all StandardErrorCapture objects: constructing a second one clears what the first had
// collected.
std::string g_standard_error;

void CollectStandardError(std::string_view text) {
  std::lock_guard lock(g_standard_error_mu);
  g_standard_error += text;
}

}  // namespace

StandardErrorCapture::StandardErrorCapture() {
  {
    std::lock_guard lock(g_standard_error_mu);
    g_standard_error.clear();
  }
  logging::SetStandardErrorSink(&CollectStandardError);
}

StandardErrorCapture::~StandardErrorCapture() { logging::SetStandardErrorSink(nullptr); }

std::string StandardErrorCapture::Text() const {
  std::lock_guard lock(g_standard_error_mu);
  return g_standard_error;
}

std::string WithoutDates(const std::string& text, std::string_view shape) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    // A line must be longer than the shape, so one holding nothing but a time stamp counts as
    // undated. With the shape "dd:dd ", "12:30 up" becomes "up" and "1:30 up" becomes "UNDATED
    // 1:30 up".
    bool dated = line.size() > shape.size();
    for (size_t i = 0; dated && i < shape.size(); ++i) {
      bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
      dated = shape[i] == 'd' ? digit : line[i] == shape[i];
    }
    out += dated ? line.substr(shape.size()) + "\n" : "UNDATED " + line + "\n";
  }
  return out;
}

std::vector<std::string> RecordingLogger::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool RecordingLogger::WaitFor(const std::string& text) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait, so a line added earlier is found at once. False
  // means the limit passed.
  return cv_.wait_for(lock, kWaitLimit, [&] { return std::find(lines_.begin(), lines_.end(), text) != lines_.end(); });
}

void RecordingLogger::Add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

}  // namespace varnel::testing
