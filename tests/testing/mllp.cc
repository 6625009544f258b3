/*
 * Plays the other side of an MLLP connection for tests, as a client (PeerConn::Dial, Exchange) or
 * as a server on a loopback port (ScriptedPeer). PeerConn moves bytes and frames over one socket
 * and keeps what it read past a frame in pending_ for the next read. ScriptedPeer accepts
 * connections on one thread and runs its script on a thread for each; RecordingPeer is built on
 * it, storing the bytes of each connection and acknowledging messages if asked to.
 */
#include "testing/mllp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include <fmt/format.h>

#include "util/errors.h"

namespace varnel::testing {

namespace {

constexpr char kStart = '\x0b';
constexpr std::string_view kEnd = "\x1c\r";

// Reads errno, so call it before anything else can change it.
[[noreturn]] void Fail(std::string_view what) { throw Error(fmt::format("{}: {}", what, errors::ErrnoText(errno))); }

}  // namespace

std::string Frame(std::string_view message) { return kStart + std::string(message) + std::string(kEnd); }

// Finds the first segment of that name and returns the field, or "" when the segment or the field
// is missing. In "MSA|AA|7", field 2 of MSA skips two separators and gives "7".
std::string FieldOf(std::string_view message, std::string_view segment, int field) {
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    if (line.size() > segment.size() && line.starts_with(segment) && line[segment.size()] == '|') {
      // MSH-1 is the separator itself, so MSH-n is the (n-1)-th part.
      size_t at = segment == "MSH" ? static_cast<size_t>(field) - 1 : static_cast<size_t>(field);
      size_t p = 0;
      for (size_t i = 0; i < at; ++i) {
        p = line.find('|', p);
        if (p == std::string_view::npos) return "";
        ++p;
      }
      // For the last field find returns npos, and substr then stops at the end of the line.
      return std::string(line.substr(p, line.find('|', p) - p));
    }
    start = end + 1;
  }
  return "";
}

std::string PeerAck(const std::string& id) {
  return "MSH|^~\\&|PEER|PEERFAC|||20240102030405||ACK|R" + id + "|P|2.5\rMSA|AA|" + id;
}

PeerConn::~PeerConn() {
  if (fd_ >= 0) ::close(fd_);
}

void PeerConn::Reset() {
  // Lingering for zero seconds makes close drop the connection with a reset, so the other side
  // sees an error and not an orderly end of stream.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  // Keeps the destructor from closing the descriptor number again, which may belong to another
  // socket by then.
  fd_ = -1;
}

std::string PeerConn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return "?";
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
}

std::unique_ptr<PeerConn> PeerConn::Dial(const std::string& address) {
  // The last colon separates the port, so IPv6 hosts work: "[::1]:2575" gives host "::1", once the
  // brackets are off, and port "2575".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) throw Error("no port in " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &res) != 0 || res == nullptr) {
    throw Error("cannot resolve " + address);
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) {
    // close may change errno, and Fail has to report the error of the connect.
    int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    Fail("connect " + address);
  }
  return std::make_unique<PeerConn>(fd);
}

// Bytes left over from ReadMessage come first, without touching the socket. Returns 0 at end of
// stream; without a limit it waits as long as it takes.
size_t PeerConn::Read(char* data, size_t size, std::optional<std::chrono::milliseconds> limit) {
  if (!pending_.empty()) {
    size_t n = std::min(size, pending_.size());
    pending_.copy(data, n);
    pending_.erase(0, n);
    return n;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int timeout = -1;
    if (limit) {
      // Rounded up, so that a remaining 0.4 ms is waited for as 1 ms and not taken as already
      // passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw Error("read: time limit passed");
      timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) Fail("poll");
    // After a timeout or a signal the loop goes round again, and the deadline check above decides
    // whether to throw.
    if (r <= 0) continue;
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("read");
    return static_cast<size_t>(n);
  }
}

void PeerConn::Write(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error; the default SIGPIPE would
    // end the test program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string PeerConn::ReadMessage(std::optional<std::chrono::milliseconds> limit) {
  // Takes the leftover bytes away from pending_, so the Read below goes to the socket and does not
  // return them a second time.
  std::string data = std::move(pending_);
  pending_.clear();
  char buf[65536];
  for (;;) {
    if (!data.empty() && data[0] != kStart) throw Error("bytes outside a frame");
    if (size_t end = data.find(kEnd); end != std::string::npos) {
      std::string message = data.substr(1, end - 1);
      // What follows the frame is kept for the next call: from "\x0bA\r\x1c\r\x0bB" this call
      // returns "A" and leaves "\x0bB".
      pending_ = data.substr(end + kEnd.size());
      while (!message.empty() && message.back() == '\r') message.pop_back();
      return message;
    }
    size_t n = Read(buf, sizeof buf, limit);
    if (n == 0) throw Error("end of stream before a whole frame");
    data.append(buf, n);
  }
}

void PeerConn::WriteMessage(std::string_view message) {
  // One trailing \r is dropped and one added, so "A" and "A\r" send the same bytes.
  if (message.ends_with('\r')) message.remove_suffix(1);
  Write(Frame(std::string(message) + "\r"));
}

// Wakes a thread blocked in Read but keeps the descriptor open, so its number cannot be reused
// under that thread.
void PeerConn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the system picks a free one and getsockname reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(listen_fd_);
    errno = err;
    Fail("listen");
  }
  address_ = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  accept_ = std::jthread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // stopping_ is tested under the same lock that guards conns_. A connection is thus either in
      // the list when the destructor shuts them down, or closed here.
      std::lock_guard lock(mu_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      int index = accepted_++;
      auto conn = std::make_shared<PeerConn>(fd);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn, index] {
        try {
          script_(*conn, index);
        } catch (const std::exception&) {
          // The test sees the effect on its own side.
        }
      });
    }
  });
}

ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) c->Shutdown();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread is joined first because it is the one that adds to threads_; after that the
  // list can be cleared.
  accept_.join();
  threads_.clear();  // joins
  ::close(listen_fd_);
}

RecordingPeer::RecordingPeer(bool answer)
    : answer_(answer), peer_([this](PeerConn& conn, int index) {
        {
          std::lock_guard lock(mu_);
          // Script threads may start in any order, so connection 1 can get here before 0 and makes
          // room for both. A connection that sends nothing still counts, with an empty stream.
          if (streams_.size() <= static_cast<size_t>(index)) streams_.resize(static_cast<size_t>(index) + 1);
        }
        Serve(conn, static_cast<size_t>(index));
      }) {}

void RecordingPeer::Serve(PeerConn& conn, size_t index) {
  std::string pending;
  char buf[4096];
  for (;;) {
    size_t n = conn.Read(buf, sizeof buf);
    if (n == 0) return;
    {
      std::lock_guard lock(mu_);
      // Indexed afresh under the lock each time, as a new connection may resize streams_ and move
      // the strings.
      streams_[index].append(buf, n);
    }
    pending.append(buf, n);
    for (size_t end; (end = pending.find(kEnd)) != std::string::npos;) {
      std::string message = pending.substr(1, end - 1);
      pending.erase(0, end + kEnd.size());
      // The bytes are stored before the answer goes out, so a client that has its acknowledgement
      // finds the message in Streams. The acknowledgement repeats the control ID, MSH-10.
      if (answer_) conn.Write(Frame(PeerAck(FieldOf(message, "MSH", 10))));
    }
  }
}

std::vector<std::string> RecordingPeer::Streams() {
  std::lock_guard lock(mu_);
  return streams_;
}

int RecordingPeer::Connections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

// Sends each message only after the reply to the one before has arrived, so replies[i] belongs to
// messages[i]. A reply that takes over ten seconds throws.
std::vector<std::string> Exchange(const std::string& address, const std::vector<std::string>& messages) {
  auto conn = PeerConn::Dial(address);
  std::vector<std::string> replies;
  for (const auto& m : messages) {
    conn->WriteMessage(m);
    replies.push_back(conn->ReadMessage(std::chrono::seconds(10)));
  }
  return replies;
}

}  // namespace varnel::testing
