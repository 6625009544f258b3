// Helpers of the MLLP tests that work with the code under test: an
// in-memory stream and a plain client connection. Peers, framing,
// certificates and log capture come from the shared test library.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>

#include "hl7/mllp/conn.h"
#include "testing/certificates.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/mllp.h"
#include "testing/process.h"
#include "testing/wait.h"

namespace varnel::hl7::mllp::testing {

using namespace ::varnel::testing;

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

// A plain TCP client connection of the code under test.
std::unique_ptr<Conn> DialPlain(const std::string& address);

// The kernel's id of the calling thread.
pid_t ThreadID();
// Whether the thread of this process waits in one of the system calls
// (numbers such as SYS_poll): a read or write that has blocked, not one
// that is about to.
bool BlockedIn(pid_t tid, std::initializer_list<long> syscalls);

// A plain TCP client on a socket of its own, for what the code under test
// has no call for: its local address, and a reset instead of an orderly
// close.
class RawClient {
 public:
  explicit RawClient(const std::string& address);
  // A client from a chosen loopback address (any of 127.0.0.0/8: a peer
  // of its own to a server that counts by address) to "127.0.0.1:PORT";
  // each read and write gives up after the limit.
  RawClient(const char* source, const std::string& address, std::chrono::seconds limit = std::chrono::seconds(20));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void Write(std::string_view data);
  // The next frame's bytes, framing included.
  std::string ReadFrame();
  // "127.0.0.1:PORT" of this end: the peer as the listener sees it.
  std::string LocalAddress() const;
  // Closes with a reset (SO_LINGER 0).
  void Reset();

 private:
  int fd_;
};

}  // namespace varnel::hl7::mllp::testing
