// Helpers of the MLLP tests: in-memory streams, scripted peers on
// 127.0.0.1, certificates made with the openssl command, and log capture.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hl7/mllp/conn.h"
#include "hl7/mllp/mllp.h"
#include "testing/command.h"
#include "util/logging/logger.h"
#include "util/logging/slog.h"

namespace varnel::hl7::mllp::testing {

// Reads from a fixed input in chunks of at most `chunk` bytes; records writes.
class StringStream final : public Stream {
 public:
  explicit StringStream(std::string input, size_t chunk = 4096) : input_(std::move(input)), chunk_(chunk) {}
  size_t Read(char* data, size_t size, const util::Context&) override;
  void Write(std::string_view data, const util::Context&) override { written += data; }
  std::string written;
  size_t reads = 0;

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_;
};

// A frame around the message: 0x0B, message, 0x1C 0x0D (no CR added).
inline std::string Frame(std::string_view message) { return "\x0b" + std::string(message) + "\x1c\r"; }

// A TCP server on 127.0.0.1:0 that runs the script for every connection it
// accepts, each on a thread of its own.
class ScriptedPeer {
 public:
  using Script = std::function<void(Conn& conn, int index)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  const std::string& Address() const { return socket_.Address(); }
  int Accepted() const { return accepted_.load(); }

 private:
  ListenSocket socket_;
  Script script_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// The text of the error that f throws, or "<no error>".
inline std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Text();
  }
  return "<no error>";
}

// A plain TCP client connection.
std::unique_ptr<Conn> DialPlain(const std::string& address);

// Files made once per test program with the openssl command: a CA, a
// server certificate for 127.0.0.1 and localhost, a client certificate of
// the same CA, and a second, unrelated CA.
struct Certificates {
  std::string dir;
  std::string ca, ca_key;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
  std::string other_ca;
  // A server certificate naming only 127.0.0.1.
  std::string ip_only_cert, ip_only_key;
};
const Certificates& Certs();

// Shell commands (openssl) for the TLS tests.
using ::varnel::testing::RunCommand;

// Records structured log records while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<util::logging::Record> Records() const;
  // The first record with the message, if any.
  std::optional<util::logging::Record> Find(std::string_view message) const;

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<util::logging::Handler> previous_;
};

std::string AttrText(const util::logging::Record& record, std::string_view key);

// A Logger that keeps every text.
class RecordingLogger final : public util::logging::Logger {
 public:
  void Debug(std::string_view text) override { Add("DEBUG " + std::string(text)); }
  void Error(std::string_view text) override { Add("ERROR " + std::string(text)); }
  void Info(std::string_view text) override { Add("INFO " + std::string(text)); }
  bool DebugEnabled() const override { return debug; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until a line equal to text appears (up to 5 seconds).
  bool WaitFor(const std::string& text) const;
  bool debug = false;

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace varnel::hl7::mllp::testing
