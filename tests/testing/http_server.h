// A scripted HTTP server on 127.0.0.1 (cpp-httplib, in this process) for
// small focused tests of the REST client and the clients built on it. Test
// programs that include it link PkgConfig::HTTPLIB.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>

#include "testing/wait.h"

namespace varnel::testing {

class TestServer {
 public:
  TestServer() {
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_tcp_nodelay(true);
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server.listen_after_bind(); });
    if (!WaitUntil([this] { return server.is_running(); })) throw std::runtime_error("test server did not start");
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
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace varnel::testing
