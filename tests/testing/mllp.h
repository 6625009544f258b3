// MLLP on the test side: framing helpers, and peers on 127.0.0.1 built on
// plain sockets with a framing of their own, so that a fault in the
// system's MLLP code cannot hide in the test's peer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnel::testing {

// The bytes of one frame: 0x0B, the message as given (no carriage return
// added), 0x1C 0x0D.
std::string Frame(std::string_view message);

// Field `field` of the first segment of the type in an HL7 text whose
// segments end in carriage returns or line feeds (MSH-n counts the field
// separator as MSH-1); "" when absent.
std::string FieldOf(std::string_view message, std::string_view segment, int field);

// The "AA" acknowledgement that RecordingPeer writes for a message id.
std::string PeerAck(const std::string& id);

// One connection of a test peer or client. Read and write may be used by
// one thread each; Shutdown from any thread wakes both.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // A plain TCP connection to "host:port".
  static std::unique_ptr<PeerConn> Dial(const std::string& address);

  // Reads at least one and at most size bytes; 0 at the end of the stream.
  // Throws Error on a failure or when the limit passes.
  size_t Read(char* data, size_t size, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Writes every byte; throws Error on failure.
  void Write(std::string_view data);

  // The next framed message with every trailing carriage return removed;
  // throws Error at the end of the stream, on bytes outside a
  // frame and when the limit passes.
  std::string ReadMessage(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Writes the message framed, with exactly one final carriage return.
  void WriteMessage(std::string_view message);

  void Shutdown();
  // Closes at once with a reset instead of an orderly end.
  void Reset();
  // "127.0.0.1:PORT" of this end.
  std::string LocalAddress() const;

 private:
  int fd_;
  std::string pending_;  // read, not yet handed out
};

// A TCP server on 127.0.0.1 port 0 that runs the script for every
// connection it accepts, each on a thread of its own. The destructor shuts
// every connection down and waits for the scripts; an exception leaving a
// script ends only that connection.
class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConn& conn, int index)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // "127.0.0.1:PORT".
  const std::string& Address() const { return address_; }
  int Accepted() const { return accepted_.load(); }

 private:
  Script script_;
  int listen_fd_ = -1;
  std::string address_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<PeerConn>> conns_;
  std::vector<std::jthread> threads_;
  std::jthread accept_;
};

// An MLLP peer that records every connection's bytes as received and
// answers each frame with PeerAck of the frame's MSH-10, or stays silent.
class RecordingPeer {
 public:
  explicit RecordingPeer(bool answer = true);
  const std::string& Address() const { return peer_.Address(); }
  // The raw bytes of the connections, in order of arrival.
  std::vector<std::string> Streams();
  int Connections();

 private:
  void Serve(PeerConn& conn, size_t index);
  bool answer_;
  std::mutex mu_;
  std::vector<std::string> streams_;
  ScriptedPeer peer_;  // last: its scripts use the members above
};

// Sends the messages over one plain connection and returns the reply of
// each (frame and trailing carriage returns removed); a reply missing for
// 10 seconds throws.
std::vector<std::string> Exchange(const std::string& address, const std::vector<std::string>& messages);

}  // namespace varnel::testing
