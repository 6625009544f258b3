// A scripted HTTP server on 127.0.0.1 for tests of the REST client and the
// clients built on it, plus a capture of the process-wide structured log.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/logging/slog.h"

namespace varnel::testing {

class TestServer {
 public:
  TestServer() {
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_tcp_nodelay(true);
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    Release();
    server.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Lets handlers that wait in Hold go on.
  void Release() {
    {
      std::lock_guard guard(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Blocks a handler until Release (or at most the given time).
  void Hold(std::chrono::milliseconds most = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, most, [this] { return released_; });
  }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Collects every record of the process-wide logger while it lives.
class LogCapture : public util::logging::Handler, public std::enable_shared_from_this<LogCapture> {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto capture = std::make_shared<LogCapture>();
    capture->previous_ = util::logging::DefaultHandler();
    util::logging::SetDefault(capture);
    return capture;
  }
  void Uninstall() { util::logging::SetDefault(previous_); }

  bool Enabled(util::logging::Level) const override { return true; }
  void Handle(const util::logging::Record& record) override {
    std::lock_guard guard(mu_);
    records_.push_back(record);
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<util::logging::Attr>) const override {
    return std::const_pointer_cast<LogCapture>(shared_from_this());
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return WithAttrs({}); }

  std::vector<util::logging::Record> Records() const {
    std::lock_guard guard(mu_);
    return records_;
  }
  std::vector<util::logging::Record> Named(const std::string& message) const {
    std::vector<util::logging::Record> out;
    for (auto& r : Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // Everything written, as one text: messages, keys and values.
  std::string AllText() const {
    std::string out;
    for (const auto& r : Records()) {
      out += r.message;
      for (const auto& a : r.attrs) out += " " + a.key + "=" + util::logging::ValueText(a.value);
      out += "\n";
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<util::logging::Record> records_;
  std::shared_ptr<Handler> previous_;
};

inline const util::logging::Value* FindAttr(const util::logging::Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

}  // namespace varnel::testing
