#include "imedone/api/webhooks/webhooks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "hl7/mllp/conn.h"
#include "imedone/api/webhooks/bodies_internal.h"
#include "imedone/api/webhooks/calls_internal.h"
#include "imedone/api/webhooks/connections_internal.h"
#include "imedone/api/webhooks/framing_internal.h"
#include "util/errors.h"
#include "util/http_status.h"
#include "util/logging/slog.h"
#include "util/logging/throttle.h"
#include "util/memory.h"

namespace varnel::imedone::api::webhooks {

namespace json = util::json;
namespace logging = util::logging;

namespace {

// A request (head and body) must arrive within this time of the
// connection's start or of the previous reply, and a reply must be read
// within it.
constexpr std::chrono::seconds kReadTimeout{30};
// What a connection may hold of a request's head (request line and header
// lines), and what the framing of a chunked body (its size lines, the line
// ends after its data, its trailer) may take on the wire beside the data, so
// that a body of tiny chunks cannot cost several times its size. A head that
// does not fit is refused (431), framing beyond it 413.
constexpr size_t kMaxHead = 32 * 1024;
// Callbacks running at the same time; further requests wait their turn.
constexpr size_t kMaxWorkers = 32;
// Replies of requests in progress when the server closes get this long to
// go out.
constexpr std::chrono::seconds kCloseGrace{2};
// When accept finds no descriptor free, the server tries again after this
// pause or as soon as one of its own connections closes; the callers wait
// in the listen queue meanwhile. A real-time limit of the system's, like a
// socket's time-out.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Work one event may do before other connections get their turn: bytes of
// a connection read and taken apart (a body of tiny chunks costs far more
// per byte than one in a piece), and accepts.
constexpr int kMaxAcceptsPerTurn = 64;
constexpr size_t kMaxBytesPerTurn = 64 * 1024;

// How much of a request's path goes into the access log.
constexpr size_t kMaxLoggedPath = 256;

enum class Route { kCreate, kUpdate, kCancel };
struct RouteInfo {
  Route route;
  const char* path;
};
constexpr RouteInfo kRoutes[] = {
    {Route::kCreate, "/CreatePatientAppointment"},
    {Route::kUpdate, "/UpdatePatientAppointment"},
    {Route::kCancel, "/CancelPatientAppointment"},
};

// A text for the log: bytes that are not printable ASCII, and "%", as %XX,
// cut to a length that keeps the record small.
std::string Printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, kMaxLoggedPath)) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kMaxLoggedPath) out += "...";
  return out;
}

bool IsLoopback(std::string_view host) {
  static const auto v4 = util::IPPrefix::Parse("127.0.0.0/8");
  static const auto v6 = util::IPPrefix::Parse("::1");
  return v4->Contains(host) || v6->Contains(host);
}

// The host part of a bound address ("127.0.0.1:80", "[::]:80").
std::string_view HostOf(std::string_view address) {
  auto colon = address.rfind(':');
  std::string_view host = address.substr(0, colon == std::string_view::npos ? address.size() : colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The address of a socket address as text ("127.0.0.1", "::ffff:127.0.0.1").
std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Whether the caller has sent nothing that is still unread.
bool NothingMoreSent(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// One request, from its head to its access record. Shared by the event
// loop and, while its callback runs, a worker.
struct Request {
  uint64_t connection = 0;  // the id of its connection
  std::string peer;
  const RouteInfo* route = nullptr;  // nullptr: no such path
  std::string method;
  std::string path;
  util::Clock::TimePoint start;
  bool head_only = false;  // HEAD: the reply goes without its body
  bool http10 = false;
  bool keep_alive = true;
  Body body;
  size_t granted = 0;  // bytes of the body budget taken
  int status = 0;      // 0: no reply sent
  std::string outcome;
  bool logged = false;
  // Made when it is handed to a worker; counted in `pending` from then on
  // until it ends.
  std::unique_ptr<util::CancelScope> scope;
  std::atomic<bool> hung_up{false};  // the caller left while it waited
  std::string reply;                 // written by the worker before it hands the request back
};

// One TCP connection: the request being read or answered, and what has
// been read beyond it. Only the event loop touches it.
struct Connection {
  enum class Phase {
    kHead,            // reading a request's head
    kBody,            // reading its body
    kWaitingForRoom,  // its body waits for room in the body budget, unread
    kCalling,         // its callback runs; only a hang-up is looked for
    kWriting,         // its reply goes out
    kDraining,        // answered and closing: what still comes is dropped
  };
  enum class Chunk { kSize, kData, kDataEnd, kTrailer, kDone };

  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  Phase phase = Phase::kHead;
  // Bytes read: the first `used` of them consumed, the rest not yet. The
  // consumed ones go in one move once a turn's worth is handled, not
  // piece by piece (a body of tiny chunks would move the rest each time).
  std::string in;
  size_t used = 0;
  size_t scanned = 0;  // where the search for the head's end goes on, past `used`
  bool eof = false;    // the caller has sent all it will
  bool closed = false;
  // Order of its last activity (accepted, answered), for the choice of who
  // gives way to a newcomer; and bytes read since then.
  uint64_t stamp = 0;
  uint64_t taken = 0;
  // When the request being read must be complete or the reply read; none
  // while the callback runs.
  std::optional<util::Clock::TimePoint> deadline;
  uint32_t events = 0;  // what epoll watches for

  std::shared_ptr<Request> req;
  framing::BodyKind body = framing::BodyKind::kNone;
  uint64_t remaining = 0;  // of the announced body, or of the current chunk
  uint64_t received = 0;   // body bytes so far (chunked)
  uint64_t length = 0;     // of the announced body
  size_t framing = 0;      // bytes of the chunked body's framing so far
  // When the body last received a byte or was given room.
  util::Clock::TimePoint progress_at;
  Chunk chunk = Chunk::kSize;
  bool continue_due = false;  // "Expect: 100-continue" not answered yet

  std::string out;
  size_t sent = 0;
  bool close_after = false;

  std::string_view Unread() const { return std::string_view(in).substr(used); }
  // Whether the body is kept (a known route) or dropped as it comes.
  bool Stores() const { return req && req->route != nullptr; }
  void Drop() {
    in.erase(0, used);
    used = 0;
  }
};

using Phase = Connection::Phase;
using Chunk = Connection::Chunk;

constexpr uint64_t kWakeID = 0;
constexpr uint64_t kListenID = 1;

// Requests waiting for a worker, served by address in turn: one that sends
// many requests at once delays those of others by one request each, not
// by all of its own.
class FairQueue {
 public:
  void Push(std::shared_ptr<Request> req) {
    auto& queue = by_address_[req->peer];
    if (queue.empty()) turns_.push_back(req->peer);
    queue.push_back(std::move(req));
    ++size_;
  }
  // The next request; the queue must not be empty.
  std::shared_ptr<Request> Pop() {
    std::string peer = std::move(turns_.front());
    turns_.pop_front();
    auto it = by_address_.find(peer);
    std::shared_ptr<Request> req = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      by_address_.erase(it);
    } else {
      turns_.push_back(std::move(peer));
    }
    --size_;
    return req;
  }
  size_t Size() const { return size_; }

 private:
  std::unordered_map<std::string, std::deque<std::shared_ptr<Request>>> by_address_;
  std::deque<std::string> turns_;
  size_t size_ = 0;
};

constexpr std::string_view kDropped = "iMedOne webhook connection dropped";
constexpr framing::Refusal kFramingTooLarge{413, "chunk framing too large"};
constexpr framing::Refusal kTrailerTooLarge{431, "request head too large"};
constexpr std::string_view kStalledBodyGaveWay = "body made no progress while another waited for room";
constexpr std::string_view kHTTPLayer = "iMedOne webhook HTTP layer";

}  // namespace

struct Server::Impl {
  Impl(const util::Context& ctx, Callbacks cbs, ServeOptions options)
      : scope(ctx),
        callbacks(std::move(cbs)),
        allowed_peers(std::move(options.allowed_peers)),
        on_framed(std::move(options.on_framed)),
        table(ConnectionLimits::Of(options.max_connections, options.max_connections_per_address)),
        clock(options.clock != nullptr ? *options.clock : util::System()),
        throttle(clock),
        budget(options.max_body_memory) {}

  ~Impl() {
    Close();
    if (listen_fd >= 0) ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Close() {
    scope.Cancel();
    if (keeper.joinable()) keeper.join();
  }

  bool PeerAllowed(std::string_view peer) const {
    if (!allowed_peers) return true;
    for (const auto& prefix : *allowed_peers) {
      if (prefix.Contains(peer)) return true;
    }
    return false;
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // --- The event loop --------------------------------------------------

  void Loop() {
    try {
      std::vector<epoll_event> events(256);
      while (true) {
        int timeout = -1;
        if (!ready.empty()) {
          timeout = 0;
        } else if (accept_paused) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(resume_accept_at - std::chrono::steady_clock::now());
          timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) throw errors::Errorf("epoll_wait: {}", errors::ErrnoText(errno));
        bool stop = false;
        for (int i = 0; i < n; ++i) {
          const uint64_t id = events[i].data.u64;
          if (id == kWakeID) {
            stop = !TakeMessages();
          } else if (id == kListenID) {
            Accept();
          } else if (auto it = connections.find(id); it != connections.end()) {
            OnEvent(*it->second, events[i].events);
          }
        }
        RunReady();
        if (accept_paused && std::chrono::steady_clock::now() >= resume_accept_at) ResumeAccepting();
        graveyard.clear();
        if (stop) break;
      }
    } catch (...) {
      ErrorPtr err = errors::FromException(std::current_exception());
      logging::LogError("iMedOne webhook server failed", {{"step", "serving"}, {"error", err->Text()}});
      scope.Cancel();
    }
    CloseAll();
  }

  // Handles what the other threads left for the loop; false once the loop
  // is to end.
  bool TakeMessages() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
    std::vector<std::shared_ptr<Request>> finished;
    bool sweep, room, closingNow, stop;
    {
      std::lock_guard lock(mu);
      finished.swap(done);
      sweep = std::exchange(sweep_due, false);
      room = std::exchange(room_freed, false);
      closingNow = closing;
      stop = stop_loop;
    }
    if (closingNow) StopListening();
    for (auto& req : finished) Finished(req);
    if (sweep) Sweep();
    if (room) RetryWaiting(false);
    return !stop;
  }

  void RunReady() {
    std::vector<uint64_t> now;
    now.swap(ready);
    for (uint64_t id : now) {
      auto it = connections.find(id);
      if (it == connections.end()) continue;
      Connection& c = *it->second;
      if (c.phase == Phase::kHead || c.phase == Phase::kBody || c.phase == Phase::kDraining) Pump(c);
    }
  }

  void SetInterest(Connection& c, uint32_t events) {
    if (c.closed || c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev) != 0) {
      // That connection can no longer be watched: it ends, the others go on.
      throttle.Log(kHTTPLayer, "epoll_ctl", {{"message", "cannot watch a connection: " + errors::ErrnoText(errno)}});
      CloseConnection(c, "connection cannot be watched");
      return;
    }
    c.events = events;
  }

  // --- Connections -----------------------------------------------------

  void Accept() {
    // Closing stopped listening earlier in this turn.
    if (listen_fd < 0) return;
    for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
      sockaddr_storage sa{};
      socklen_t length = sizeof sa;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (hl7::mllp::ClassifyAcceptError(err) == hl7::mllp::AcceptError::Retry) continue;
        // No descriptor, but nobody waiting either: nothing to pause for
        // (the listen socket reports the next caller).
        if ((err == EMFILE || err == ENFILE) && !hl7::mllp::ConnectionWaiting(listen_fd)) return;
        // Out of descriptors or memory (or worse): the service goes on, and
        // so do the connections held; the callers wait in the listen queue.
        PauseAccepting(err);
        return;
      }
      Admit(fd, AddressText(reinterpret_cast<const sockaddr*>(&sa)));
    }
  }

  // Before a byte of the connection is read. A newcomer that finds every
  // place taken comes in place of a connection that gives way.
  void Admit(int fd, const std::string& peer) {
    std::string_view refusal = PeerAllowed(peer) ? "" : "peer not allowed";
    if (refusal.empty()) {
      const auto admission = table.Admit(peer);
      if (admission.verdict == ConnectionTable::Verdict::kRefuse ||
          (admission.verdict == ConnectionTable::Verdict::kMakeRoom && !MakeRoomFor(peer))) {
        refusal = admission.reason;
      }
    }
    if (!refusal.empty()) {
      ::close(fd);
      throttle.Log(kDropped, refusal, {{"peer", Printable(peer)}, {"reason", refusal}});
      return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->id = next_id++;
    c->fd = fd;
    c->peer = peer;
    c->deadline = clock.Steady() + kReadTimeout;
    c->events = EPOLLIN | EPOLLRDHUP;
    c->stamp = next_stamp++;
    epoll_event ev{};
    ev.events = c->events;
    ev.data.u64 = c->id;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int err = errno;
      ::close(fd);
      throttle.Log(kHTTPLayer, "epoll_ctl", {{"message", "cannot watch a connection: " + errors::ErrnoText(err)}});
      return;
    }
    table.Add(peer);
    connections.emplace(c->id, std::move(c));
  }

  Standing StandingOf(const Connection& c) const {
    Standing s;
    s.address_holds = table.Holds(c.peer);
    s.stamp = c.stamp;
    s.received = c.taken;
    switch (c.phase) {
      case Phase::kHead:
        s.activity = c.Unread().empty() ? Standing::Activity::kIdle : Standing::Activity::kReceiving;
        break;
      case Phase::kDraining:
        s.activity = Standing::Activity::kIdle;
        s.stamp = 0;  // answered: the first to go
        break;
      case Phase::kBody:
      case Phase::kWaitingForRoom:
        s.activity = Standing::Activity::kReceiving;
        break;
      case Phase::kCalling:
      case Phase::kWriting:
        s.activity = Standing::Activity::kBusy;
        break;
    }
    return s;
  }

  // Closes the connection that gives way to a newcomer from the address;
  // false when none may.
  bool MakeRoomFor(const std::string& peer) {
    std::vector<Standing> standings;
    std::vector<Connection*> of;
    standings.reserve(connections.size());
    of.reserve(connections.size());
    for (auto& entry : connections) {
      standings.push_back(StandingOf(*entry.second));
      of.push_back(entry.second.get());
    }
    const auto i = GivingWay(standings, table.Holds(peer));
    if (!i) return false;
    Connection& c = *of[*i];
    const std::string victim = c.peer;
    CloseConnection(c, "gave way to a new connection");
    throttle.Log(
        kDropped, "gave way to a new connection",
        {{"peer", Printable(victim)}, {"newPeer", Printable(peer)}, {"reason", "gave way to a new connection"}});
    return true;
  }

  void PauseAccepting(int err) {
    if (!accept_paused && listen_fd >= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    accept_paused = true;
    resume_accept_at = std::chrono::steady_clock::now() + kAcceptPause;
    throttle.Log(kHTTPLayer, "accept", {{"message", "cannot accept connections: " + errors::ErrnoText(err)}});
  }

  void ResumeAccepting() {
    if (!accept_paused || listen_fd < 0) return;
    accept_paused = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenID;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) != 0) PauseAccepting(errno);
  }

  void StopListening() {
    if (listen_fd < 0) return;
    if (!accept_paused) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    ::close(listen_fd);
    listen_fd = -1;
    accept_paused = false;
  }

  // Closes the connection at once. A request being read ends with its
  // record; one whose callback runs is marked as hung up, its context
  // ends, and its record is written when the callback returns.
  void CloseConnection(Connection& c, const char* ended) {
    if (c.closed) return;
    c.closed = true;
    if (c.req) {
      if (c.phase == Phase::kCalling) {
        c.req->hung_up.store(true);
        c.req->scope->Cancel();
      } else {
        EndRequest(*c.req, ended);
      }
      c.req.reset();
    }
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    freed_since_trim += c.in.capacity();
    table.Remove(c.peer);
    auto it = connections.find(c.id);
    graveyard.push_back(std::move(it->second));
    connections.erase(it);
    // A descriptor is free again.
    ResumeAccepting();
  }

  // Frees what the connection has read, and counts the memory towards
  // giving it back to the system.
  void FreeInput(Connection& c) {
    freed_since_trim += c.in.capacity();
    c.in = std::string();
    c.used = 0;
  }

  void CloseAll() {
    StopListening();
    std::vector<Connection*> all;
    for (auto& [id, c] : connections) all.push_back(c.get());
    for (Connection* c : all) CloseConnection(*c, "server closed");
    graveyard.clear();
  }

  // Drops the connections whose request or reply is late.
  void Sweep() {
    const auto now = clock.Steady();
    std::vector<Connection*> late;
    for (auto& [id, c] : connections) {
      if (c->deadline && *c->deadline <= now) late.push_back(c.get());
    }
    for (Connection* c : late) {
      const std::string_view reason = c->phase == Phase::kWriting    ? "reply not read in time"
                                      : c->phase == Phase::kDraining ? "caller did not close after the reply"
                                                                     : "request not received in time";
      const std::string peer = c->peer;
      CloseConnection(*c, "timed out");
      throttle.Log(kDropped, reason, {{"peer", Printable(peer)}, {"reason", reason}}, now);
    }
    // Bodies that have stalled since others began to wait give way now.
    if (!waiting_for_room.empty()) RetryWaiting(true);
    // Read buffers of connections freed since the last time.
    if (freed_since_trim >= util::kWorthGivingBack) {
      freed_since_trim = 0;
      util::GiveMemoryBack();
    }
  }

  // --- Reading requests ------------------------------------------------

  void OnEvent(Connection& c, uint32_t events) {
    switch (c.phase) {
      case Phase::kWriting:
        Flush(c);
        return;
      case Phase::kCalling:
      case Phase::kWaitingForRoom:
        OnHangUp(c, events);
        return;
      default:
        Pump(c);
    }
  }

  // While a request is handled or waits for room, the caller's end is all
  // that is looked for. A caller that has only stopped sending (a half-close,
  // as `nc -N` does) still reads: a complete request is answered, and only
  // one that cannot be complete any more ends here. A reset ends it at once.
  void OnHangUp(Connection& c, uint32_t events) {
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
      CloseConnection(c, "caller hung up");
      return;
    }
    if ((events & EPOLLRDHUP) == 0) return;
    if (c.phase == Phase::kWaitingForRoom) {
      // What the socket still holds must finish at least the data that the
      // body waits for.
      int unread = 0;
      if (::ioctl(c.fd, FIONREAD, &unread) != 0 || c.Unread().size() + static_cast<uint64_t>(unread) < c.remaining) {
        CloseConnection(c, "caller hung up");
        return;
      }
    }
    // The end is read with what comes after this request.
    SetInterest(c, 0);
  }

  // Reads what the socket has and moves the connection on, until it waits
  // for bytes, room, its callback or its reply.
  void Pump(Connection& c) {
    size_t left = kMaxBytesPerTurn;
    while (!c.closed) {
      // Moving on may have closed it (a request that ends while the server
      // closes): nothing more is read.
      if (!Advance(c) || c.closed) return;
      if (c.eof) {
        CloseConnection(c, "caller hung up");
        return;
      }
      if (left == 0) {
        ready.push_back(c.id);
        return;
      }
      if (!Read(c, left)) return;
    }
  }

  // Reads once, at most `left` bytes (less what came); false when nothing
  // came (or the connection failed).
  bool Read(Connection& c, size_t& left) {
    char* to = scratch.get();
    size_t room = kMaxHead - std::min(kMaxHead - 1, c.Unread().size());
    bool keep = true;
    if (c.phase == Phase::kDraining) {
      keep = false;
    } else if (c.phase == Phase::kBody && c.body == framing::BodyKind::kLength) {
      if (c.Stores()) {
        to = c.req->body.End();
        room = static_cast<size_t>(std::min<uint64_t>(c.remaining, c.req->body.Room()));
      } else {
        room = static_cast<size_t>(std::min<uint64_t>(c.remaining, kMaxHead));
        keep = false;
      }
    }
    const ssize_t n = ::recv(c.fd, to, std::min(room, left), 0);
    if (n > 0) {
      const auto got = static_cast<size_t>(n);
      left -= got;
      c.taken += got;
      if (c.phase == Phase::kBody) c.progress_at = clock.Steady();
      if (to != scratch.get()) {
        c.req->body.Grow(got);
        c.remaining -= got;
      } else if (keep) {
        c.in.append(to, got);
      } else if (c.phase == Phase::kBody) {
        c.remaining -= got;
      }
      return true;
    }
    if (n == 0) {
      c.eof = true;
      return true;
    }
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) CloseConnection(c, "caller hung up");
    return false;
  }

  // Consumes what has been read; true when more bytes are needed to go on.
  bool Advance(Connection& c) {
    const bool more = MoveOn(c);
    c.Drop();
    return more;
  }

  bool MoveOn(Connection& c) {
    while (!c.closed) {
      switch (c.phase) {
        case Phase::kDraining:
          c.in.clear();
          c.used = 0;
          return true;
        case Phase::kHead:
          if (!ReadHead(c)) return c.phase == Phase::kHead;
          break;
        case Phase::kBody:
          if (!ReadBody(c)) return c.phase == Phase::kBody;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // false while the head is incomplete, or when the request was refused.
  bool ReadHead(Connection& c) {
    // Empty lines before a request are dropped as they come, so that the
    // search does not pass them again each time.
    const size_t blank = framing::BlankLines(c.Unread());
    c.used += blank;
    c.scanned -= std::min(c.scanned, blank);
    const std::string_view in = c.Unread();
    const std::optional<size_t> end = framing::FindHeadEnd(in, c.scanned);
    if (!end) {
      if (in.size() >= kMaxHead) {
        Refuse(c, framing::Refusal{431, "request head too large"});
        return false;
      }
      c.scanned = in.size() >= 2 ? in.size() - 2 : 0;
      if (in.empty()) FreeInput(c);  // an idle connection holds no buffer
      return false;
    }
    c.scanned = 0;
    framing::Parsed parsed = framing::ParseHead(in.substr(0, *end), kMaxRequestBody);
    c.used += *end;
    StartRequest(c, parsed.head);
    if (parsed.refusal) {
      Refuse(c, *parsed.refusal);
      return false;
    }
    c.body = parsed.head.body;
    c.remaining = parsed.head.length;
    c.length = parsed.head.length;
    c.received = 0;
    c.framing = 0;
    c.chunk = Chunk::kSize;
    c.continue_due = parsed.head.expect_continue && c.body != framing::BodyKind::kNone;
    c.phase = Phase::kBody;
    if (c.body == framing::BodyKind::kLength && !TakeRoom(c)) return false;
    return true;
  }

  // false while more bytes are needed, or when the body is complete or
  // waits for room.
  bool ReadBody(Connection& c) {
    if (c.body == framing::BodyKind::kNone || (c.body == framing::BodyKind::kLength && c.remaining == 0) ||
        c.chunk == Chunk::kDone) {
      BodyComplete(c);
      return false;
    }
    const std::string_view in = c.Unread();
    if (c.body == framing::BodyKind::kLength) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(in.size(), c.remaining));
      if (take == 0) return Expecting(c);
      Consume(c, take);
      return true;
    }
    switch (c.chunk) {
      case Chunk::kSize: {
        auto line = framing::NextLine(in);
        if (!line) {
          if (in.size() >= kMaxHead) return Refuse(c, {400, "malformed chunk size"});
          return c.framing + in.size() > kMaxHead ? Refuse(c, kFramingTooLarge) : Expecting(c);
        }
        framing::ChunkSize size = framing::ParseChunkSize(line->text, kMaxRequestBody - c.received);
        if (size.refusal) return Refuse(c, *size.refusal);
        if (!Framing(c, line->taken, kFramingTooLarge)) return false;
        c.remaining = size.size;
        c.chunk = size.size == 0 ? Chunk::kTrailer : Chunk::kData;
        return c.chunk == Chunk::kTrailer || TakeRoom(c);
      }
      case Chunk::kData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(in.size(), c.remaining));
        if (take == 0) return false;
        c.received += take;
        Consume(c, take);
        if (c.remaining == 0) c.chunk = Chunk::kDataEnd;
        return true;
      }
      case Chunk::kDataEnd: {
        auto line = framing::NextLine(in);
        if (!line) return in.size() >= 2 ? Refuse(c, {400, "malformed chunk"}) : false;
        if (!line->text.empty()) return Refuse(c, {400, "malformed chunk"});
        if (!Framing(c, line->taken, kFramingTooLarge)) return false;
        c.chunk = Chunk::kSize;
        return true;
      }
      case Chunk::kTrailer: {
        auto line = framing::NextLine(in);
        if (!line) return c.framing + in.size() > kMaxHead ? Refuse(c, kTrailerTooLarge) : false;
        if (auto refusal = framing::CheckTrailerLine(line->text)) return Refuse(c, *refusal);
        if (!Framing(c, line->taken, kTrailerTooLarge)) return false;
        if (line->text.empty()) c.chunk = Chunk::kDone;
        return true;
      }
      case Chunk::kDone:
        break;
    }
    return true;
  }

  // Consumes a line of a chunked body's framing, which counts against the
  // framing's limit; false (with the refusal) beyond it.
  bool Framing(Connection& c, size_t n, framing::Refusal beyond) {
    c.framing += n;
    if (c.framing > kMaxHead) return Refuse(c, beyond);
    c.used += n;
    return true;
  }

  // Moves body bytes from what was read into the body (or drops them for
  // a path that has no handler).
  void Consume(Connection& c, size_t n) {
    if (c.Stores()) c.req->body.Append(c.Unread().substr(0, n));
    c.used += n;
    c.remaining -= n;
  }

  // The body's bytes are awaited: a caller that asked first is told to
  // send them. Always false (more bytes needed).
  bool Expecting(Connection& c) {
    if (!c.continue_due) return false;
    c.continue_due = false;
    if (!c.Unread().empty()) return false;
    static const std::string kContinue = fmt::format("HTTP/1.1 100 {}\r\n\r\n", util::HTTPStatusText(100));
    // Sent whole or not at all: a caller that is not told sends its body
    // after a pause of its own.
    const ssize_t n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    if (n > 0 && static_cast<size_t>(n) != kContinue.size()) CloseConnection(c, "connection failed");
    return false;
  }

  // Room in the body budget for the rest of a kept body (or of its chunk),
  // made by stalled bodies giving way if need be; when there is none the
  // connection is not read until room comes back (so what it asks for stays
  // what remains).
  bool TakeRoom(Connection& c) {
    if (!c.Stores() || c.remaining == 0) return true;
    if (budget.Take(c.peer, c.remaining) || MakeBodyRoom(c)) return Granted(c, c.remaining);
    c.phase = Phase::kWaitingForRoom;
    SetInterest(c, EPOLLRDHUP);
    waiting_for_room.push_back(c.id);
    return false;
  }

  // The body takes the room it was granted; false when the system has no
  // memory for it: the grant goes back and the caller is told to come again
  // (the server and its other connections go on).
  bool Granted(Connection& c, size_t n) {
    c.req->granted += n;
    c.progress_at = clock.Steady();
    try {
      c.req->body.Reserve(c.req->body.View().size() + n);
      return true;
    } catch (const Error& e) {
      throttle.Log(kHTTPLayer, "body memory", {{"message", "no memory for a request body: " + e.Text()}});
      return Refuse(c, {503, "no memory for the request body"});
    }
  }

  // Closes stalled bodies of addresses that hold more until the body's
  // room is taken; false when they are not enough.
  bool MakeBodyRoom(Connection& c) {
    const size_t n = c.remaining;
    if (!budget.WithinShare(c.peer, n)) return false;
    const auto now = clock.Steady();
    while (true) {
      const size_t mine = budget.Holds(c.peer);
      Connection* victim = nullptr;
      BodyStanding first;
      for (auto& entry : connections) {
        Connection& other = *entry.second;
        if (&other == &c || (other.phase != Phase::kBody && other.phase != Phase::kWaitingForRoom) || !other.req) {
          continue;
        }
        const BodyStanding b{budget.Holds(other.peer), other.req->granted, other.progress_at};
        if (BodyGivesWay(b, mine, n, now) && (victim == nullptr || BodyGivesWayBefore(b, first))) {
          victim = &other;
          first = b;
        }
      }
      if (victim == nullptr) return false;
      const std::string peer = victim->peer;
      CloseConnection(*victim, "gave way to another body");
      throttle.Log(kDropped, kStalledBodyGaveWay,
                   {{"peer", Printable(peer)}, {"newPeer", Printable(c.peer)}, {"reason", kStalledBodyGaveWay}}, now);
      if (budget.Take(c.peer, n)) return true;
    }
  }

  // Bodies waiting for room take what there is, those of the addresses
  // holding least first; with `evict`, stalled bodies give way to them.
  void RetryWaiting(bool evict) {
    std::vector<std::pair<size_t, uint64_t>> order;  // (what its address holds, id)
    for (uint64_t id : waiting_for_room) {
      auto it = connections.find(id);
      if (it == connections.end() || it->second->phase != Phase::kWaitingForRoom) continue;
      order.emplace_back(budget.Holds(it->second->peer), id);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::deque<uint64_t> still;
    for (const auto& entry : order) {
      const uint64_t id = entry.second;
      auto it = connections.find(id);
      // (A body that gave way meanwhile is gone.)
      if (it == connections.end() || it->second->phase != Phase::kWaitingForRoom) continue;
      Connection& c = *it->second;
      if (!budget.Take(c.peer, c.remaining) && !(evict && MakeBodyRoom(c))) {
        still.push_back(id);
        continue;
      }
      if (!Granted(c, c.remaining)) continue;
      c.phase = Phase::kBody;
      SetInterest(c, EPOLLIN | EPOLLRDHUP);
      ready.push_back(id);
    }
    waiting_for_room.swap(still);
  }

  // Frees a request's body and gives its room back (from any thread).
  void ReleaseBody(Request& req) {
    req.body.Free();
    if (req.granted == 0) return;
    budget.Give(req.peer, std::exchange(req.granted, 0));
    {
      std::lock_guard lock(mu);
      room_freed = true;
    }
    Wake();
  }

  void StartRequest(Connection& c, const framing::Head& head) {
    auto req = std::make_shared<Request>();
    req->connection = c.id;
    req->peer = c.peer;
    req->start = clock.Steady();
    req->method = head.method;
    req->path = head.path;
    req->head_only = head.method == "HEAD";
    req->http10 = head.http10;
    req->keep_alive = head.keep_alive;
    for (const auto& route : kRoutes) {
      if (req->path == route.path) req->route = &route;
    }
    c.req = std::move(req);
  }

  // Answers a request whose framing the server does not take, and closes
  // the connection: nothing after it can be read reliably. Always false.
  bool Refuse(Connection& c, framing::Refusal refusal) {
    if (!c.req) StartRequest(c, {});
    c.req->outcome = refusal.reason;
    throttle.Log(kHTTPLayer, refusal.reason, {{"message", refusal.reason}, {"peer", Printable(c.peer)}});
    c.close_after = true;
    ReleaseBody(*c.req);
    Respond(c, refusal.status, "");
    return false;
  }

  void BodyComplete(Connection& c) {
    Request& req = *c.req;
    if (on_framed) {
      on_framed({req.method, req.path, req.body.View(), c.body == framing::BodyKind::kChunked ? c.received : c.length});
    }
    if (req.route == nullptr) {
      Respond(c, 404, "");
      return;
    }
    std::string failure;
    switch (Dispatch(c.req, failure)) {
      case Handed::kToWorker:
        break;
      case Handed::kClosing:
        req.outcome = "server closing";
        CloseConnection(c, "server closed");
        return;
      case Handed::kNoWorker:
        throttle.Log(kHTTPLayer, "callback thread", {{"message", "cannot start a callback thread: " + failure}});
        req.outcome = "no thread for the callback";
        Respond(c, 503, "");
        return;
    }
    c.phase = Phase::kCalling;
    c.deadline.reset();
    // Pipelined requests wait; only the caller's end is looked for.
    SetInterest(c, EPOLLRDHUP);
  }

  enum class Handed { kToWorker, kClosing, kNoWorker };

  // Hands the request to a worker, starting one when none is idle. A
  // thread that cannot be started leaves the request to the workers there
  // are; with none, it is not handed out (failure tells why), since no one
  // would take it and a close would wait for it for good.
  Handed Dispatch(const std::shared_ptr<Request>& req, std::string& failure) {
    std::lock_guard lock(mu);
    if (closing) return Handed::kClosing;
    if (jobs.Size() >= idle && workers.size() < kMaxWorkers) {
      try {
        workers.emplace_back([this] {
          try {
            Work();
          } catch (...) {
            Failed("running callbacks");
          }
        });
      } catch (const std::exception& e) {
        if (workers.empty()) {
          failure = e.what();
          return Handed::kNoWorker;
        }
      }
    }
    req->scope = std::make_unique<util::CancelScope>(scope.Ctx());
    ++running;
    ++pending;
    jobs.Push(req);
    work_cv.notify_one();
    return Handed::kToWorker;
  }

  // --- Replies ---------------------------------------------------------

  // A callback has returned.
  void Finished(const std::shared_ptr<Request>& req) {
    auto it = connections.find(req->connection);
    if (it == connections.end() || it->second->req != req) {
      // The caller left meanwhile.
      EndRequest(*req, "caller hung up");
      return;
    }
    Connection& c = *it->second;
    std::string reply = std::move(req->reply);
    if (reply.empty()) {
      Respond(c, 500, "");
    } else {
      Respond(c, 200, std::move(reply));
    }
  }

  void Respond(Connection& c, int status, std::string body) {
    Request& req = *c.req;
    req.status = status;
    c.close_after = c.close_after || !req.keep_alive;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, util::HTTPStatusText(status));
    if (!body.empty()) out += "Content-Type: application/json\r\n";
    out += fmt::format("Content-Length: {}\r\n", body.size());
    if (c.close_after) {
      out += "Connection: close\r\n";
    } else if (req.http10) {
      out += "Connection: keep-alive\r\n";  // what HTTP/1.0 does not assume
    }
    out += "\r\n";
    if (!req.head_only) out += body;
    c.out = std::move(out);
    c.sent = 0;
    c.phase = Phase::kWriting;
    // The next request's time runs from here.
    c.deadline = clock.Steady() + kReadTimeout;
    Flush(c);
  }

  void Flush(Connection& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetInterest(c, EPOLLOUT);
        return;
      } else {
        CloseConnection(c, "caller hung up");
        return;
      }
    }
    c.out = std::string();
    EndRequest(*c.req, "");
    c.req.reset();
    c.stamp = next_stamp++;
    c.taken = c.Unread().size();
    if (c.close_after) {
      if (c.eof || (c.Unread().empty() && NothingMoreSent(c.fd))) {
        CloseConnection(c, "");
        return;
      }
      // What the caller still sends is read and dropped, so that the
      // reply is not lost to the reset that closing on unread bytes sends.
      ::shutdown(c.fd, SHUT_WR);
      c.phase = Phase::kDraining;
      FreeInput(c);
      SetInterest(c, EPOLLIN | EPOLLRDHUP);
      ready.push_back(c.id);
      return;
    }
    c.phase = Phase::kHead;
    SetInterest(c, EPOLLIN | EPOLLRDHUP);
    if (!c.Unread().empty() || c.eof) {
      ready.push_back(c.id);
    } else {
      FreeInput(c);  // an idle connection holds no buffer
    }
  }

  // The request has ended: its access record, and its place among the
  // replies that a close waits for.
  void EndRequest(Request& req, const char* ended) {
    ReleaseBody(req);
    if (req.logged) return;
    req.logged = true;
    Log(req, ended);
    if (req.scope) {
      std::lock_guard lock(mu);
      if (--pending == 0) cv.notify_all();
    }
  }

  // --- Callbacks -------------------------------------------------------

  void Work() {
    std::unique_lock lock(mu);
    while (true) {
      ++idle;
      work_cv.wait(lock, [&] { return jobs.Size() > 0 || stop_workers; });
      --idle;
      if (jobs.Size() == 0) return;
      std::shared_ptr<Request> req = jobs.Pop();
      lock.unlock();
      // Nobody waits for the reply of a caller that left before its turn.
      if (!req->hung_up.load()) Answer(*req);
      ReleaseBody(*req);
      lock.lock();
      if (--running == 0) cv.notify_all();
      done.push_back(std::move(req));
      Wake();
    }
  }

  // Runs a callback; its failure is logged (without the body) and makes the
  // reply an error.
  template <class F>
  bool Run(Request& req, F&& call) {
    try {
      call(req.scope->Ctx());
      return true;
    } catch (...) {
      ErrorPtr err = errors::FromException(std::current_exception());
      logging::LogError("iMedOne webhook callback failed", {{"path", req.route->path}, {"error", err->Text()}});
      return false;
    }
  }

  // Decodes the body and frees it: the callback does not need it.
  template <class T, class Decode>
  std::optional<T> DecodeAndFree(Request& req, Decode decode, api::OperationOutcome& failure) {
    std::optional<T> out;
    try {
      out = decode(req.body.View());
    } catch (const Error& e) {
      req.outcome = "undecodable body";
      failure = jsonParseError(e);
    }
    ReleaseBody(req);
    return out;
  }

  json::Json Reply(Request& req) {
    switch (req.route->route) {
      case Route::kCreate: {
        CreateAppointmentWebhookResponse response;
        auto request = DecodeAndFree<CreateAppointmentWebhookRequest>(req, DecodeCreate, response.OperationOutcome);
        if (!request) return response;
        bool ok = Run(req, [&](const util::Context& ctx) { callbacks.OnAppointmentCreate(ctx, *request); });
        if (ok) response.PatientPortalAppointmentID = GenerateID();
        response.OperationOutcome = OutcomeOf(ok);
        req.outcome = response.OperationOutcome.OperationOutcomeCode;
        return response;
      }
      case Route::kUpdate: {
        UpdateAppointmentWebhookResponse response;
        auto request = DecodeAndFree<UpdateAppointmentWebhookRequest>(req, DecodeUpdate, response.OperationOutcome);
        if (!request) return response;
        bool ok = Run(req, [&](const util::Context& ctx) { callbacks.OnAppointmentUpdate(ctx, *request); });
        response.OperationOutcome = OutcomeOf(ok);
        req.outcome = response.OperationOutcome.OperationOutcomeCode;
        return response;
      }
      case Route::kCancel: {
        CancelAppointmentWebhookResponse response;
        auto request = DecodeAndFree<CancelAppointmentWebhookRequest>(req, DecodeCancel, response.OperationOutcome);
        if (!request) return response;
        bool ok = Run(req, [&](const util::Context& ctx) { callbacks.OnAppointmentCancel(ctx, *request); });
        if (ok) response.AppointmentID = request->AppointmentID;
        response.OperationOutcome = OutcomeOf(ok);
        req.outcome = response.OperationOutcome.OperationOutcomeCode;
        return response;
      }
    }
    throw Error("unknown route");
  }

  // Leaves the reply empty (answered with 500) when it cannot be made.
  void Answer(Request& req) {
    try {
      req.reply = ReplyText(Reply(req));
    } catch (...) {
      ErrorPtr err = errors::FromException(std::current_exception());
      logging::LogError("iMedOne webhook request failed", {{"path", req.route->path}, {"error", err->Text()}});
      req.outcome.clear();
      req.reply.clear();
    }
  }

  // The access record: what was asked, by whom, how it ended and how long
  // it took; never a body, which carries patient data.
  void Log(const Request& req, const char* ended) {
    std::vector<logging::Attr> attrs{
        {"method", Printable(req.method)},
        {"path", Printable(req.path)},
        {"peer", Printable(req.peer)},
        {"status", req.status},
    };
    if (!req.outcome.empty()) attrs.emplace_back("outcome", req.outcome);
    attrs.emplace_back("durationMs",
                       std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - req.start).count());
    if (req.hung_up) {
      attrs.emplace_back("ended", "caller hung up");
    } else if (ended != nullptr && *ended != '\0') {
      attrs.emplace_back("ended", ended);
    }
    logging::Level level = req.status >= 500                      ? logging::Level::Error
                           : req.status >= 400 || req.status == 0 ? logging::Level::Warn
                                                                  : logging::Level::Info;
    logging::Log(level, "iMedOne webhook request", std::move(attrs));
  }

  static void Failed(const char* step) {
    ErrorPtr err = errors::FromException(std::current_exception());
    logging::LogError("iMedOne webhook server failed", {{"step", step}, {"error", err->Text()}});
  }

  // --- Running and closing -------------------------------------------

  // Has late callers dropped until the context ends, then closes the
  // server.
  void Keep() {
    try {
      while (ticker.Wait(scope.Ctx())) {
        {
          std::lock_guard lock(mu);
          sweep_due = true;
        }
        Wake();
      }
    } catch (...) {
      ErrorPtr err = errors::FromException(std::current_exception());
      logging::LogError("iMedOne webhook server failed", {{"error", err->Text()}});
      scope.Cancel();
    }
    Shutdown();
  }

  void Shutdown() {
    {
      std::unique_lock lock(mu);
      closing = true;
      Wake();
      // The callbacks' contexts have ended, so they return soon; their
      // replies then get a little time to go out.
      cv.wait(lock, [&] { return running == 0; });
      util::WaitFor(util::Context().WithTimeout(kCloseGrace), cv, lock, [&] { return pending == 0; });
      stop_loop = true;
      Wake();
    }
    if (loop.joinable()) loop.join();
    {
      std::lock_guard lock(mu);
      stop_workers = true;
      work_cv.notify_all();
    }
    for (auto& w : workers) w.join();
  }

  // The callbacks' context: a child of the run context that Close also
  // ends; each request's context is a child of it.
  util::CancelScope scope;
  Callbacks callbacks;
  std::optional<std::vector<util::IPPrefix>> allowed_peers;
  std::function<void(const FramedRequest&)> on_framed;
  ConnectionTable table;  // the event loop's own
  const util::Clock& clock;
  // Refused and dropped connections: at most one record per reason in ten
  // seconds, with the number since the last one.
  logging::Throttle throttle;
  BodyBudget budget;
  std::string address;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;

  // The event loop's own.
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
  std::deque<uint64_t> waiting_for_room;
  std::vector<uint64_t> ready;                         // to be pumped again without waiting for the socket
  std::vector<std::unique_ptr<Connection>> graveyard;  // closed during this turn
  uint64_t next_id = kListenID + 1;
  uint64_t next_stamp = 1;
  bool accept_paused = false;
  std::chrono::steady_clock::time_point resume_accept_at;
  std::unique_ptr<char[]> scratch = std::make_unique<char[]>(kMaxHead);
  size_t freed_since_trim = 0;

  // Shared with the workers and the keeper.
  std::mutex mu;
  std::condition_variable_any cv;   // the ends of callbacks and replies, for closing
  std::condition_variable work_cv;  // jobs, for the workers
  bool closing = false;
  bool stop_loop = false;
  bool sweep_due = false;
  bool room_freed = false;
  size_t running = 0;  // callbacks handed out that have not returned
  size_t pending = 0;  // requests handed out whose replies have not gone out
  FairQueue jobs;
  std::vector<std::shared_ptr<Request>> done;
  size_t idle = 0;
  bool stop_workers = false;
  std::vector<std::jthread> workers;

  // Made with the server, so the time that connections are given runs
  // from when they can first come.
  util::Ticker ticker{clock, std::chrono::seconds(1)};
  std::jthread loop;
  std::jthread keeper;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

const std::string& Server::Address() const { return impl_->address; }

void Server::Close() { impl_->Close(); }

std::unique_ptr<Server> Serve(const util::Context& ctx, Callbacks callbacks, std::string_view listenAddress,
                              util::logging::Logger& /*logger*/, ServeOptions options) {
  if (!callbacks.OnAppointmentCreate || !callbacks.OnAppointmentUpdate || !callbacks.OnAppointmentCancel) {
    throw Error("imedone webhooks: every callback must be given");
  }
  auto impl = std::make_unique<Server::Impl>(ctx, std::move(callbacks), std::move(options));
  Server::Impl* raw = impl.get();

  // Bound here, so the webhook server binds like the MLLP listeners do
  // (address forms, dual stack for ":port", error texts).
  hl7::mllp::ListenSocket socket(listenAddress);
  raw->address = socket.Address();
  raw->listen_fd = socket.Release();
  raw->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (raw->epoll_fd < 0) throw errors::Errorf("imedone webhooks: epoll: {}", errors::ErrnoText(errno));
  raw->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (raw->wake_fd < 0) throw errors::Errorf("imedone webhooks: eventfd: {}", errors::ErrnoText(errno));
  const int flags = ::fcntl(raw->listen_fd, F_GETFL);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeID;
  epoll_event listen{};
  listen.events = EPOLLIN;
  listen.data.u64 = kListenID;
  if (flags < 0 || ::fcntl(raw->listen_fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::epoll_ctl(raw->epoll_fd, EPOLL_CTL_ADD, raw->wake_fd, &wake) != 0 ||
      ::epoll_ctl(raw->epoll_fd, EPOLL_CTL_ADD, raw->listen_fd, &listen) != 0) {
    throw errors::Errorf("imedone webhooks: cannot start the HTTP server on {}: {}", raw->address,
                         errors::ErrnoText(errno));
  }
  if (!raw->allowed_peers && !IsLoopback(HostOf(raw->address))) {
    logging::LogWarn(
        "iMedOne webhook server listens beyond loopback without imedone.allowed_peers: "
        "every host that reaches it may create, move and cancel appointments",
        {{"addr", raw->address}});
  }
  raw->loop = std::jthread([raw] { raw->Loop(); });
  raw->keeper = std::jthread([raw] { raw->Keep(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace varnel::imedone::api::webhooks
