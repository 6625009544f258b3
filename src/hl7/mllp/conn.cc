/*
 * Moves bytes over TCP or TLS sockets under a context's stop and deadline, and makes those sockets
 * by listening or dialing. Reads and writes try the socket first or wait in poll; what OpenSSL
 * reports goes through AfterSSL, which turns it into a wait, an end of stream or an error. A stop
 * is delivered by shutting the socket down, so a connection interrupted while waiting can't be
 * used again. On the server side a listener yields raw descriptors that ServerConn wraps, while
 * Dial resolves, connects and completes the TLS handshake itself. A Conn owns its descriptor and
 * SSL object until it is destroyed.
 */
#include "hl7/mllp/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "util/hostport.h"
#include "util/openssl/openssl.h"
#include "util/time.h"

namespace varnel::hl7::mllp {

namespace {

// Waits until fd is ready for the events. A stop of the context while
// waiting shuts the socket down, which wakes poll; the caller's connection
// is then finished.
void WaitFd(int fd, short events, const util::Context& ctx, std::chrono::nanoseconds cap = {}) {
  // Checked before the callback is registered: with a stop already requested, registering would
  // run it at once and shut the socket down.
  if (ctx.Stopped()) throw util::ErrCanceled;
  auto wake = [fd] { ::shutdown(fd, SHUT_RDWR); };
  std::optional<std::stop_callback<decltype(wake)>> on_stop;
  // A stop that arrives after the check above still runs wake, from this constructor if need be.
  // Destroying the callback waits for a wake running on another thread, so fd is not touched after
  // the return.
  if (ctx.StopToken().stop_possible()) on_stop.emplace(ctx.StopToken(), wake);
  pollfd p{fd, events, 0};
  for (;;) {
    int timeout = -1;
    bool capped = false;
    // Worked out anew on each round, so interrupted polls do not extend the deadline.
    if (auto left = ctx.Remaining()) {
      if (*left <= util::Context::Duration::zero()) throw ErrTimeout;
      // Rounded up: 0.4 ms left must become 1, since 0 would make poll return at once and the loop
      // spin until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      timeout = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    if (cap.count() > 0) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(cap).count();
      // The shorter bound wins, and capped records which. With 5 s left and a cap of 2 s, poll
      // gets 2000 and expiry means a stalled write; with 1 s left it keeps 1000 and expiry ends in
      // ErrTimeout.
      if (timeout < 0 || ms < timeout) {
        timeout = static_cast<int>(std::min<long long>(ms, INT_MAX));
        capped = true;
      }
    }
    int r = ::poll(&p, 1, timeout);
    // Must come before the test of r: the shutdown done by wake makes poll report the socket
    // ready.
    if (ctx.Stopped()) throw util::ErrCanceled;
    if (r < 0) {
      if (errno == EINTR) continue;
      throw errors::Errorf("poll: {}", errors::ErrnoText(errno));
    }
    // Errors and hang-ups count as ready too; the socket call that follows reports them.
    if (r > 0) return;
    // Here poll ran out of time. If the deadline set the time, the next round finds nothing left
    // and throws ErrTimeout.
    if (capped) {
      throw errors::OfKind(ErrWriteStalled,
                           fmt::format("write: the peer accepted no data for {}", util::DurationText(cap)));
    }
  }
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// TCP_NODELAY sends small messages without waiting for earlier data to be acknowledged;
// SO_KEEPALIVE lets the system notice a dead peer on an idle connection.
void SetStreamOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

std::string FormatAddress(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses. The last four of the
    // sixteen bytes are the IPv4 address, so such a client prints as it would on an IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "?";
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

std::unique_ptr<addrinfo, AddrInfoFree> Resolve(const std::string& op, std::string_view address, const HostPort& hp,
                                                int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  // A null host stands for every address with AI_PASSIVE and for loopback without it.
  int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) {
    throw errors::Errorf("{} tcp {}: {}", op, address,
                         rc == EAI_SYSTEM ? errors::ErrnoText(errno) : ::gai_strerror(rc));
  }
  return std::unique_ptr<addrinfo, AddrInfoFree>(res);
}

// A ready connection from a connected descriptor; closes fd on failure.
std::unique_ptr<Conn> Wrap(int fd, SSL_CTX* ctx, bool server) {
  if (ctx == nullptr) return std::make_unique<Conn>(fd, nullptr);
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    // SSL_free accepts null and leaves the descriptor open, so fd is closed separately.
    SSL_free(ssl);
    ::close(fd);
    throw Error(util::openssl::ErrorDetails("creating TLS connection failed"));
  }
  // Only sets the side. The handshake runs in Handshake, or within the first SSL_read or SSL_write
  // if that was not called.
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  return std::make_unique<Conn>(fd, ssl);
}

}  // namespace

// OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that is gone would otherwise kill
// the process with SIGPIPE. The setting is process-wide and made once.
void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

HostPort SplitHostPort(std::string_view address) {
  try {
    util::HostPort hp = util::SplitHostPort(address);
    return {std::move(hp.host), std::move(hp.port)};
  } catch (const Error& e) {
    throw errors::Errorf("address {}: {}", address, e.Text());
  }
}

Conn::Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

Conn::~Conn() {
  if (ssl_ != nullptr) {
    // Best effort close_notify; a TLS socket is non-blocking, so this never
    // waits for the peer.
    if (!broken_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    // Errors left in the thread's OpenSSL queue would distort the next SSL_get_error, even for
    // another connection.
    util::openssl::ClearErrors();
    SSL_free(ssl_);
  }
  ::close(fd_);
}

// Wakes a thread blocked on the socket but keeps the descriptor open, so its number can't be
// reused before the destructor closes it.
void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string Conn::RemoteAddress() const { return RemoteAddressOf(fd_); }

std::string RemoteAddressOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return FormatAddress(reinterpret_cast<sockaddr*>(&ss));
}

// Bytes in the send queue that the peer has not acknowledged yet; 0 when the system can't tell,
// which Wait takes as no earlier data.
size_t Conn::Unsent() const {
  int n = 0;
  if (::ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// A wait of a write is bounded by the progress limit too. Whether earlier
// data is still queued is asked only when a write has to wait (most never
// do): the queue then holds at most what this write offered, plus what TLS
// adds to it, unless earlier data is still there.
void Conn::Wait(short events, const util::Context& ctx) {
  if (!writing_) return WaitFd(fd_, events, ctx);
  if (!decided_) {
    decided_ = true;
    // The allowance covers TLS overhead: for 16000 bytes offered it is 16000 + 1000 + 1024 =
    // 18024, and only a longer queue proves earlier data. Otherwise active_limit_ stays 0, meaning
    // no cap, for the rest of this write.
    if (Unsent() > offered_ + offered_ / 16 + 1024) active_limit_ = progress_limit_;
  }
  WaitFd(fd_, events, ctx, active_limit_);
}

// Turns the result of an SSL call into a wait (returns) or an error
// (throws); an orderly end of the stream returns false.
bool Conn::AfterSSL(int result, const util::Context& ctx) {
  // Depends on errno and the thread's error queue as the SSL call left them, so callers clear both
  // before that call and nothing may come between.
  int err = SSL_get_error(ssl_, result);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      // The direction follows what TLS needs, not what the caller does: a write may have to wait
      // for incoming data, and a read for room to send.
      Wait(POLLIN, ctx);
      return true;
    case SSL_ERROR_WANT_WRITE:
      Wait(POLLOUT, ctx);
      return true;
    case SSL_ERROR_ZERO_RETURN:
      return false;
    case SSL_ERROR_SYSCALL: {
      // Saved at once, as later calls may change errno. Once broken_ is set, the destructor skips
      // SSL_shutdown, which OpenSSL forbids after such a failure.
      int saved = errno;
      broken_ = true;
      std::string text =
          util::openssl::ErrorDetails(saved != 0 ? errors::ErrnoText(saved) : "unexpected end of stream");
      throw errors::Errorf("tls: {}", text);
    }
    default: {
      broken_ = true;
      long verify = SSL_get_verify_result(ssl_);
      std::string text = util::openssl::ErrorDetails("TLS failure");
      if (verify != X509_V_OK) {
        text += fmt::format(" (certificate verify failed: {})", X509_verify_cert_error_string(verify));
      }
      throw errors::Errorf("tls: {}", text);
    }
  }
}

// Returns as soon as some bytes are there; 0 means the end of the stream, or a size of 0.
size_t Conn::Read(char* data, size_t size, const util::Context& ctx) {
  if (size == 0) return 0;
  if (size > INT_MAX) size = INT_MAX;
  // Requests and replies alternate, so a read that follows a short one
  // usually finds nothing yet: waiting first saves a read that would only
  // say "try again". A read that filled the buffer suggests more is queued.
  if (ssl_ == nullptr && !more_ && !ctx.Deadline()) {
    // A plain socket is in blocking mode: without a deadline one blocking
    // read does it, and a stop wakes it by shutting the socket down.
    if (ctx.Stopped()) throw util::ErrCanceled;
    auto wake = [this] { Shutdown(); };
    std::optional<std::stop_callback<decltype(wake)>> on_stop;
    if (ctx.StopToken().stop_possible()) on_stop.emplace(ctx.StopToken(), wake);
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      // A stop makes recv return 0, which would pass for an orderly end of the stream, so it is
      // tested first.
      if (ctx.Stopped()) throw util::ErrCanceled;
      if (n >= 0) {
        // With a 4096-byte buffer, 4096 bytes read set more_ and the next Read tries the socket
        // before waiting; 100 bytes clear it.
        more_ = static_cast<size_t>(n) == size;
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) throw errors::Errorf("read: {}", errors::ErrnoText(errno));
    }
  }
  // Bytes OpenSSL has already taken off the socket are invisible to poll, so waiting despite them
  // could hang.
  if (!more_ && (ssl_ == nullptr || SSL_has_pending(ssl_) == 0)) WaitFd(fd_, POLLIN, ctx);
  size_t n = ReadSome(data, size, ctx);
  more_ = n == size;
  return n;
}

size_t Conn::ReadSome(char* data, size_t size, const util::Context& ctx) {
  for (;;) {
    if (ssl_ != nullptr) {
      util::openssl::ClearErrors();
      errno = 0;
      int n = SSL_read(ssl_, data, static_cast<int>(size));
      if (n > 0) return static_cast<size_t>(n);
      if (!AfterSSL(n, ctx)) return 0;
      continue;
    }
    // A plain socket is in blocking mode; MSG_DONTWAIT leaves the waiting to WaitFd, which keeps
    // the deadline.
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFd(fd_, POLLIN, ctx);
      continue;
    }
    throw errors::Errorf("read: {}", errors::ErrnoText(errno));
  }
}

void Conn::Write(std::string_view data, const util::Context& ctx) { WritePieces({&data, 1}, ctx); }

// Returns when every piece has been handed over, or throws, possibly after part of the data went
// out. The progress limit applies to each single wait, so a slow peer that keeps accepting data is
// not cut off by it.
void Conn::WritePieces(std::span<const std::string_view> pieces, const util::Context& ctx) {
  writing_ = true;
  // With only_when_queued_ the limit starts at 0 and the first Wait decides; otherwise it holds
  // from the start.
  decided_ = !only_when_queued_;
  active_limit_ = only_when_queued_ ? std::chrono::nanoseconds{0} : progress_limit_;
  offered_ = 0;
  // Resets writing_ on a throw as well, so that waits of later reads are not capped.
  struct Done {
    bool& writing;
    ~Done() { writing = false; }
  } done{writing_};
  size_t accepted = 0;
  for (std::string_view data : pieces) {
    // Also skips empty pieces, for which SSL_write has no defined result.
    while (!data.empty()) {
      size_t chunk = std::min<size_t>(data.size(), INT_MAX);
      if (ssl_ != nullptr) {
        util::openssl::ClearErrors();
        errno = 0;
        // TLS may queue records of the chunk before it reports a wait.
        offered_ = accepted + chunk;
        // After a wait the same bytes are offered again, as OpenSSL requires of a repeated
        // SSL_write; data advances only on success.
        int n = SSL_write(ssl_, data.data(), static_cast<int>(chunk));
        if (n > 0) {
          data.remove_prefix(static_cast<size_t>(n));
          accepted += static_cast<size_t>(n);
          continue;
        }
        if (!AfterSSL(n, ctx)) throw Error("write: connection closed by peer");
        continue;
      }
      ssize_t n = ::send(fd_, data.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        accepted += static_cast<size_t>(n);
        offered_ = accepted;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Wait(POLLOUT, ctx);
        continue;
      }
      throw errors::Errorf("write: {}", errors::ErrnoText(errno));
    }
  }
}

void Conn::Handshake(const util::Context& ctx) {
  if (ssl_ == nullptr) return;
  for (;;) {
    util::openssl::ClearErrors();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return;
    if (!AfterSSL(r, ctx)) throw Error("tls: connection closed during handshake");
  }
}

ListenSocket::ListenSocket(std::string_view address) : fd_(-1) {
  IgnoreSIGPIPE();
  HostPort hp = SplitHostPort(address);
  auto fail = [&](int err) { return errors::Errorf("listen tcp {}: {}", address, errors::ErrnoText(err)); };

  // Returns 0 with fd_ set, or the errno with the socket closed, so that the caller can try
  // another address.
  auto try_bind = [&](int family, const sockaddr* sa, socklen_t len, bool dual) -> int {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // Lets a restarted service bind while old connections on the port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dual) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, sa, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    fd_ = fd;
    return 0;
  };

  int err = 0;
  if (hp.host.empty()) {
    // Every address: dual-stack IPv6 when the system has it, else IPv4.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    // The resolver is used only to turn the port text into a number in network byte order, which
    // is why p is copied below without conversion.
    auto port = Resolve("listen", address, {"", hp.port}, AI_PASSIVE | AI_NUMERICHOST);
    uint16_t p = 0;
    if (port->ai_family == AF_INET) p = reinterpret_cast<sockaddr_in*>(port->ai_addr)->sin_port;
    if (port->ai_family == AF_INET6) p = reinterpret_cast<sockaddr_in6*>(port->ai_addr)->sin6_port;
    any6.sin6_port = p;
    err = try_bind(AF_INET6, reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    // Only these errors mean that IPv6 is lacking. Others, such as a port in use, are reported and
    // not hidden behind an IPv4 attempt.
    if (err == EAFNOSUPPORT || err == EADDRNOTAVAIL) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = p;
      err = try_bind(AF_INET, reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
    }
  } else {
    auto ai = Resolve("listen", address, hp, AI_PASSIVE);
    err = EADDRNOTAVAIL;
    for (addrinfo* a = ai.get(); a != nullptr; a = a->ai_next) {
      err = try_bind(a->ai_family, a->ai_addr, a->ai_addrlen, false);
      if (err == 0) break;
    }
  }
  if (err != 0) throw fail(err);

  // Asks for the bound address, since a requested port 0 is replaced by one the system picks.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  address_ = FormatAddress(reinterpret_cast<sockaddr*>(&ss));
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The zero timeout makes poll answer at once; a listening socket is readable when a connection is
// queued.
bool ConnectionWaiting(int listen_fd) {
  pollfd p{listen_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

AcceptError ClassifyAcceptError(int err) {
  switch (err) {
    // The connection died before it was taken, or a pending network error
    // of that one connection.
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptError::Retry;
    // The process or system is short of descriptors or memory. Another accept right away would
    // likely fail the same way.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::Pause;
    default:
      return AcceptError::Fatal;
  }
}

// Returns a descriptor the caller must close, or -1 with errno set for ClassifyAcceptError. It is
// in blocking mode, which plain reads without a deadline rely on.
int ListenSocket::Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

bool ListenSocket::Pending() const { return ConnectionWaiting(fd_); }

// On Linux this wakes a blocked Accept, which fails with EINVAL and so classifies as Fatal.
void ListenSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

// Hands the descriptor to the caller; with fd_ at -1 the destructor closes nothing.
int ListenSocket::Release() { return std::exchange(fd_, -1); }

std::unique_ptr<Conn> ServerConn(int fd, const TLSSettings* tls) {
  IgnoreSIGPIPE();
  // OpenSSL reads and writes the socket itself, so TLS needs non-blocking
  // mode to keep deadlines; plain reads and writes pick per call.
  if (tls != nullptr) SetNonBlocking(fd);
  SetStreamOptions(fd);
  return Wrap(fd, tls != nullptr ? tls->ServerContext() : nullptr, true);
}

std::unique_ptr<Conn> Dial(std::string_view address, const TLSSettings* tls, std::chrono::nanoseconds timeout,
                           const util::Context& ctx) {
  IgnoreSIGPIPE();
  HostPort hp = SplitHostPort(address);
  // One deadline covers the whole dial: if the lookup and a failed address use 4 s of 10 s, 6 s
  // remain for the other addresses and the handshake.
  util::Context dctx = ctx.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(timeout));
  // A stopped context dials nothing.
  if (ctx.Stopped()) throw errors::Errorf("dial tcp {}: {}", address, util::ErrCanceled.Text());
  auto ai = Resolve("dial", address, hp, 0);

  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = ai.get(); a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and WaitFd can keep the deadline and notice a
    // stop.
    int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      last = errors::ErrnoText(errno);
      continue;
    }
    try {
      if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) throw Error(errors::ErrnoText(errno));
        WaitFd(s, POLLOUT, dctx);
        // A writable socket only says that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) throw Error(errors::ErrnoText(err));
      }
      fd = s;
    } catch (const Error& e) {
      ::close(s);
      last = e.Text();
      // Time and stop end the whole dial, not just this address.
      if (errors::IsExactly(e, ErrTimeout) || errors::IsExactly(e, util::ErrCanceled)) break;
    }
  }
  if (fd < 0) throw errors::Errorf("dial tcp {}: {}", address, last);
  SetStreamOptions(fd);

  if (tls == nullptr) {
    // Back to blocking mode, which Conn::Read needs for its plain read without a deadline. TLS
    // connections stay non-blocking.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<Conn>(fd, nullptr);
  }
  // From here conn owns the descriptor, so a throw below closes it.
  auto conn = Wrap(fd, tls->ClientContext(), false);
  SSL* ssl = conn->ssl_;
  bool ip = IsIPLiteral(hp.host);
  // Server name indication is for host names only.
  if (!ip && !hp.host.empty()) SSL_set_tlsext_host_name(ssl, hp.host.c_str());
  if (!tls->InsecureSkipVerify()) {
    // An empty host was resolved to loopback, so the certificate is checked for localhost. The
    // checks are set before the handshake because verification happens during it.
    std::string host = hp.host.empty() ? "localhost" : hp.host;
    if (ip) {
      // Matches the address entries of the certificate, not its DNS names.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, host.c_str());
    }
  }
  try {
    conn->Handshake(dctx);
  } catch (const Error& e) {
    throw errors::WithCause(fmt::format("tls handshake with {}: {}", address, e.Text()), e);
  }
  return conn;
}

}  // namespace varnel::hl7::mllp
