// TCP connections with optional TLS for MLLP, and the listening socket.
//
// A plain socket is in blocking mode: a read without a deadline is one
// blocking recv, while a read with a deadline and every write wait in
// poll() and then transfer without blocking (MSG_DONTWAIT), so they honour
// the context's deadline. A TLS socket is non-blocking, and every wait of
// OpenSSL goes through poll(). Either way a stop of the context calls
// shutdown(fd) from a stop callback, which wakes the waiting thread; only
// the owner of a Conn closes it (in its destructor).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "hl7/mllp/tls.h"
#include "util/context.h"
#include "util/errors.h"

typedef struct ssl_st SSL;

namespace varnel::hl7::mllp {

// The end of a byte stream.
inline const Error ErrEOF{errors::kSentinel, "EOF"};
// A read or write whose context reached its deadline.
inline const Error ErrTimeout{errors::kSentinel, "i/o timeout"};
// A write that moved no byte for its connection's progress limit.
inline const Error ErrWriteStalled{errors::kSentinel, "write: the peer accepted no data"};

// A byte stream as the framing reads and writes it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one and at most size bytes; 0 only at the end of the
  // stream. Throws on failure, ErrTimeout when the context's deadline passes,
  // util::ErrCanceled when it is stopped.
  virtual size_t Read(char* data, size_t size, const util::Context& ctx) = 0;
  // Writes every byte or throws (the same errors as Read).
  virtual void Write(std::string_view data, const util::Context& ctx) = 0;
  // Writes the pieces one after the other as one write: what limits a
  // write's progress holds for them together.
  virtual void WritePieces(std::span<const std::string_view> pieces, const util::Context& ctx) {
    for (std::string_view piece : pieces) Write(piece, ctx);
  }
};

// Ignores SIGPIPE for the whole process, once; writes also use MSG_NOSIGNAL
// where they can, but OpenSSL writes through write(2).
void IgnoreSIGPIPE();

// "host:port" split as the socket layer takes it: "[::1]:2575",
// "127.0.0.1:2575", ":2575" (every address). Throws on a malformed address.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort SplitHostPort(std::string_view address);

// One established connection, plain or TLS. Read and Write may each be used
// by one thread at a time; Shutdown may be called from any thread.
class Conn final : public Stream {
 public:
  Conn(int fd, SSL* ssl);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  size_t Read(char* data, size_t size, const util::Context& ctx) override;
  void Write(std::string_view data, const util::Context& ctx) override;
  void WritePieces(std::span<const std::string_view> pieces, const util::Context& ctx) override;

  // Wakes every blocked call; the connection can carry nothing afterwards.
  void Shutdown();

  bool IsTLS() const { return ssl_ != nullptr; }

  // From now on a write fails with ErrWriteStalled when no byte can be
  // sent for this long (0: only the context limits it). A large message
  // over a slow but reading link still goes out. only_when_queued: the
  // limit holds only for a write that finds earlier data still unread in
  // the socket's send queue.
  void SetWriteProgressLimit(std::chrono::nanoseconds limit, bool only_when_queued = false) {
    progress_limit_ = limit;
    only_when_queued_ = only_when_queued;
  }
  // Bytes written to the socket that the peer has not yet acknowledged.
  size_t Unsent() const;
  std::string RemoteAddress() const;

  // Runs the TLS handshake now instead of on the first read or write.
  void Handshake(const util::Context& ctx);

 private:
  friend std::unique_ptr<Conn> Dial(std::string_view, const TLSSettings*, std::chrono::nanoseconds,
                                    const util::Context&);
  bool AfterSSL(int result, const util::Context& ctx);
  void Wait(short events, const util::Context& ctx);
  size_t ReadSome(char* data, size_t size, const util::Context& ctx);

  int fd_;
  SSL* ssl_;
  // A fatal TLS error happened: no close_notify may be sent.
  bool broken_ = false;
  // The last read filled its buffer: more is probably waiting.
  bool more_ = false;
  std::chrono::nanoseconds progress_limit_{0};
  bool only_when_queued_ = false;
  // For the write under way: the limit in force, whether it was decided,
  // and the bytes it has handed to the socket (or to TLS) so far.
  std::chrono::nanoseconds active_limit_{0};
  bool decided_ = true;
  size_t offered_ = 0;
  bool writing_ = false;
};

// A listening TCP socket. Accept blocks until a connection arrives or
// Shutdown is called from another thread.
class ListenSocket {
 public:
  // Binds and listens (SO_REUSEADDR). Throws on failure.
  explicit ListenSocket(std::string_view address);
  ~ListenSocket();
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // The bound address, "127.0.0.1:2575" or "[::]:2575".
  const std::string& Address() const { return address_; }

  // The next connection's descriptor, or -1 with errno set.
  int Accept();
  // Whether a connection waits to be taken (ConnectionWaiting).
  bool Pending() const;
  void Shutdown();
  // Hands the listening descriptor to a server of another kind (the iMedOne
  // webhook server), which closes it; this object holds nothing afterwards.
  int Release();

 private:
  int fd_;
  std::string address_;
};

// What a failed accept means for the server that called it.
enum class AcceptError {
  Retry,  // that one connection failed, or the call was interrupted: take the next
  Pause,  // out of descriptors or memory: connections that end will free some
  Fatal,
};
AcceptError ClassifyAcceptError(int err);

// Whether a connection waits on the listening descriptor to be taken.
// Linux gives accept its descriptor before it looks at the queue, so "no
// descriptor" alone does not mean that anybody is waiting.
bool ConnectionWaiting(int listen_fd);

// The peer of a connected socket ("127.0.0.1:40312"), or "?".
std::string RemoteAddressOf(int fd);

// An accepted descriptor made into a connection (TLS on top when settings
// are given; the handshake runs on the first read or write).
std::unique_ptr<Conn> ServerConn(int fd, const TLSSettings* tls);

// Dials the address with a non-blocking connect, then runs the TLS
// handshake when settings are given (verifying the host part of the
// address unless the settings skip verification). The whole dial ends at
// the earlier of the timeout and the context's deadline and stops when the
// context is stopped.
std::unique_ptr<Conn> Dial(std::string_view address, const TLSSettings* tls, std::chrono::nanoseconds timeout,
                           const util::Context& ctx);

}  // namespace varnel::hl7::mllp
