// A scripted HTTP server on 127.0.0.1 (cpp-httplib, in this process) for
// small focused tests of the REST client and the clients built on it. Test
// programs that include it link PkgConfig::HTTPLIB.
//
// The port is taken at construction, so URLs can be handed out at once, but
// nothing is served before Start(): routes are added through Routes() first
// and the threads that run them begin only afterwards, so every route, and
// everything a handler touches that was made before Start(), is in place
// before those threads exist. A class that owns a TestServer declares it
// last (the server's threads must end before the members its handlers use
// go) and calls Start() at the end of its constructor.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/wait.h"

namespace varnel::testing {

class TestServer {
 public:
  TestServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server_.set_tcp_nodelay(true);
    // Start's probe is answered before routing, so no handler sees it.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != kProbePath) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("test server could not bind a port");
  }
  ~TestServer() {
    Release();
    // A server that never listened still holds its bound socket, which only
    // stopping a listening server closes.
    if (!thread_.joinable()) Listen();
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Where routes are added (server.Routes().Get(...)), before Start().
  httplib::Server& Routes() {
    if (thread_.joinable()) throw std::logic_error("test server: a route added after Start");
    return server_;
  }

  // Serves the routes added so far; call it once, after the last route.
  // It returns once the server has answered a probe: its threads, slow to
  // start under ThreadSanitizer, are all there, so a test's first request
  // does not spend its time limit on them.
  void Start() {
    if (thread_.joinable()) throw std::logic_error("test server started twice");
    if (!Listen()) throw std::runtime_error("test server did not start");
    httplib::Client probe("127.0.0.1", port_);
    probe.set_connection_timeout(kWaitLimit);
    probe.set_read_timeout(kWaitLimit);
    auto answer = probe.Get(kProbePath);
    if (!answer || answer->status != 204) throw std::runtime_error("test server did not answer its probe");
  }

  int Port() const { return port_; }
  std::string URL(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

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

 private:
  static constexpr const char* kProbePath = "/.test-server-probe";

  bool Listen() {
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    return WaitUntil([this] { return server_.is_running(); });
  }

  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::jthread thread_;
};

}  // namespace varnel::testing
