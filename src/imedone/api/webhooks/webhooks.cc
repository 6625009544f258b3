#include "imedone/api/webhooks/webhooks.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "hl7/mllp/conn.h"
#include "util/errors.h"
#include "util/logging/slog.h"

namespace varnel::imedone::api::webhooks {

namespace json = util::json;
namespace logging = util::logging;

namespace {

constexpr size_t kMaxRequestBody = size_t{1} << 20;
// A request (head and body) must arrive within this time of the
// connection's start or of the previous reply.
constexpr std::chrono::seconds kReadTimeout{30};
// The HTTP layer's own limit of a connection without any traffic, behind
// the one above (it also ends callers that stop reading their reply).
constexpr unsigned kIdleTimeoutSeconds = 60;
// What the HTTP layer may keep per connection: read buffer, request line
// and header lines. A head that does not fit is refused (431).
constexpr size_t kConnectionMemory = 32 * 1024;
// Callbacks running at the same time; further requests wait their turn.
constexpr size_t kMaxWorkers = 32;
// Replies of requests in progress when the server closes get this long to
// go out.
constexpr std::chrono::seconds kCloseGrace{2};
// Refused and dropped connections are logged at most once per reason in
// this time, with the number since the last record.
constexpr std::chrono::seconds kDropLogInterval{10};

constexpr std::string_view kGeneratedIDPrefix = "generated-by-varnel-";
constexpr size_t kGeneratedIDLength = 16;
constexpr std::string_view kIDAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// How much of a request's path goes into the access log.
constexpr size_t kMaxLoggedPath = 256;

// The range of the time type: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr int64_t kFirstUnix = -62135596800;
constexpr int64_t kLastUnix = 253402300799;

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

// "generated-by-varnel-" and 16 letters and digits from the kernel's
// random source. Bytes at or above the last whole multiple of 62 are
// drawn again, so every character is equally likely.
std::string GenerateID() {
  std::string id(kGeneratedIDPrefix);
  unsigned char buf[32];
  size_t have = 0;
  size_t used = 0;
  constexpr unsigned kLimit = 256 - 256 % kIDAlphabet.size();
  while (id.size() < kGeneratedIDPrefix.size() + kGeneratedIDLength) {
    if (used == have) {
      ssize_t n = ::getrandom(buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw errors::Errorf("getrandom: {}", errors::ErrnoText(errno));
      have = static_cast<size_t>(n);
      used = 0;
    }
    unsigned char b = buf[used++];
    if (b >= kLimit) continue;
    id.push_back(kIDAlphabet[b % kIDAlphabet.size()]);
  }
  return id;
}

// The reply as iMedOne's side writes JSON: compact, <, > and & escaped,
// one line feed at the end.
std::string ReplyText(const json::Json& value) {
  const std::string text = json::Dump(value);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

api::OperationOutcome jsonParseError(const Error& err) {
  return {"Error", {api::Issue{"1", "Error parsing request body", 1, err.Text()}}};
}

api::OperationOutcome OutcomeOf(bool ok) { return {ok ? "Success" : "Error", {}}; }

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

// Parses the body's first JSON value as the request; value gets the parsed
// JSON, for the checks of what must be present.
template <class T>
T DecodeBody(std::string_view body, json::Json& value) {
  value = json::Parse(body);
  T out;
  try {
    json::Read(value, out);
  } catch (const Error& e) {
    throw errors::WithCause("json: " + e.Text(), e);
  } catch (const nlohmann::json::exception& e) {
    throw errors::Errorf("json: {}", e.what());
  }
  return out;
}

void Require(const json::Json& value, std::string_view key) {
  const json::Json* member = json::Find(value, key);
  if (member == nullptr || member->is_null()) throw errors::Errorf("missing \"{}\"", key);
}

void CheckRange(std::string_view key, const util::Time& t) {
  if (t.Unix() < kFirstUnix || t.Unix() > kLastUnix) {
    throw errors::Errorf("\"{}\" lies outside the years 1 to 9999", key);
  }
}

// An appointment needs its times; one without them, or one that ends before
// it begins, would reach the platform as a wrong appointment.
CreateAppointmentWebhookRequest DecodeCreate(std::string_view body) {
  json::Json value;
  auto request = DecodeBody<CreateAppointmentWebhookRequest>(body, value);
  Require(value, "StartDateTime");
  Require(value, "EndDateTime");
  CheckRange("StartDateTime", request.StartDateTime.time);
  CheckRange("EndDateTime", request.EndDateTime.time);
  if (request.EndDateTime.time.Before(request.StartDateTime.time)) {
    throw Error("\"EndDateTime\" is before \"StartDateTime\"");
  }
  return request;
}

// The end is the start plus the duration: it must not precede the start or
// run past what a time can hold.
UpdateAppointmentWebhookRequest DecodeUpdate(std::string_view body) {
  json::Json value;
  auto request = DecodeBody<UpdateAppointmentWebhookRequest>(body, value);
  Require(value, "StartDateTime");
  CheckRange("StartDateTime", request.StartDateTime.time);
  if (request.AppointmentDuration < 0) throw Error("\"AppointmentDuration\" is negative");
  if (request.AppointmentDuration > (kLastUnix - request.StartDateTime.time.Unix()) / 60) {
    throw Error("\"AppointmentDuration\" takes the end past the year 9999");
  }
  return request;
}

CancelAppointmentWebhookRequest DecodeCancel(std::string_view body) {
  json::Json value;
  return DecodeBody<CancelAppointmentWebhookRequest>(body, value);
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

}  // namespace


namespace {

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

socklen_t AddressLength(const sockaddr* sa) {
  if (sa == nullptr) return 0;
  if (sa->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (sa->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

// The announced body length, when it is a number.
std::optional<uint64_t> ContentLength(MHD_Connection* c) {
  const char* text = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  uint64_t n = 0;
  auto [stop, ec] = std::from_chars(text, end, n);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc() || stop != end) return std::nullopt;
  return n;
}

const char* TerminationText(MHD_RequestTerminationCode toe) {
  switch (toe) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK:
      return "";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED:
      return "timed out";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN:
      return "server closed";
    case MHD_REQUEST_TERMINATED_READ_ERROR:
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT:
      return "caller hung up";
    case MHD_REQUEST_TERMINATED_WITH_ERROR:
      break;
  }
  return "connection failed";
}

// One TCP connection, from its start to its close.
struct Connection {
  int fd = -1;
  std::string peer;
  sockaddr_storage peer_address{};
  socklen_t peer_length = 0;
  // When the request being read must be complete; none while one is being
  // answered.
  std::optional<util::Clock::TimePoint> deadline;

  // Whether the descriptor still is this connection's socket.
  bool Same() const {
    sockaddr_storage now{};
    socklen_t length = sizeof now;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&now), &length) != 0) return false;
    return length == peer_length && std::memcmp(&now, &peer_address, length) == 0;
  }
};

// One request, from its complete head to its end.
struct Request {
  Connection* connection = nullptr;
  const RouteInfo* route = nullptr;  // nullptr: no such path
  std::string method;
  std::string path;
  util::Clock::TimePoint start;
  std::string body;
  size_t received = 0;  // bytes of the body so far
  int status = 0;       // 0: no reply queued
  std::string outcome;
  // Handed to a worker; the connection is suspended until `answered`.
  bool started = false;
  std::unique_ptr<util::CancelScope> scope;
  std::atomic<bool> answered{false};
  std::atomic<bool> hung_up{false};  // the caller left while it waited
  std::string reply;  // written by the worker before `answered`
};

// Watches the sockets of the requests whose callbacks run and ends a
// request's context when its caller hangs up. The HTTP layer does not look
// at a connection while it is suspended, so nobody else notices.
class HangUpWatch {
 public:
  HangUpWatch() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw errors::Errorf("eventfd: {}", errors::ErrnoText(errno));
    thread_ = std::jthread([this] {
      try {
        Loop();
      } catch (...) {
        ErrorPtr err = errors::FromException(std::current_exception());
        logging::LogError("iMedOne webhook server failed", {{"step", "watching callers"}, {"error", err->Text()}});
      }
    });
  }
  ~HangUpWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    ::close(wake_);
  }
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // The connection must stay suspended until Unwatch: only then is its
  // descriptor sure to be the caller's.
  void Watch(Request* req, int fd) {
    {
      std::lock_guard lock(mu_);
      watched_[req] = fd;
    }
    Wake();
  }
  void Unwatch(Request* req) {
    {
      std::lock_guard lock(mu_);
      watched_.erase(req);
    }
    Wake();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<Request*> owners;
    while (true) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      owners.assign(1, nullptr);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [req, fd] : watched_) {
          fds.push_back(pollfd{fd, POLLRDHUP, 0});
          owners.push_back(req);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
      std::lock_guard lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Gone meanwhile: the descriptor may belong to another socket now.
        auto it = watched_.find(owners[i]);
        if (it == watched_.end()) continue;
        it->first->hung_up = true;
        it->first->scope->Cancel();
        watched_.erase(it);
      }
    }
  }

  std::mutex mu_;
  std::unordered_map<Request*, int> watched_;
  bool stop_ = false;
  int wake_;
  std::jthread thread_;
};

// Logs events that a hostile caller can repeat at will at most once per
// reason in kDropLogInterval, with how often they happened.
class Throttle {
 public:
  explicit Throttle(const util::Clock& clock) : clock_(clock) {}

  // Keys are a small fixed set (reasons, the HTTP layer's message forms).
  // `at` is when the event happened when the caller knows it (a sweep
  // drops several callers at one moment, whatever the clock reads by the
  // time each is logged); otherwise now.
  void Log(std::string_view message, std::string_view key, std::vector<logging::Attr> attrs,
           std::optional<util::Clock::TimePoint> at = std::nullopt) {
    uint64_t count = 0;
    {
      std::lock_guard lock(mu_);
      auto now = at ? *at : clock_.Steady();
      auto it = states_.find(key);
      if (it == states_.end()) it = states_.emplace(std::string(key), State{}).first;
      State& s = it->second;
      ++s.count;
      if (s.logged && now - s.last < kDropLogInterval) return;
      count = std::exchange(s.count, 0);
      s.last = now;
      s.logged = true;
    }
    attrs.emplace_back("count", count);
    logging::LogWarn(message, std::move(attrs));
  }

 private:
  struct State {
    bool logged = false;
    util::Clock::TimePoint last;
    uint64_t count = 0;
  };
  const util::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;
};

constexpr std::string_view kDropped = "iMedOne webhook connection dropped";

}  // namespace

struct Server::Impl {
  Impl(const util::Context& ctx, Callbacks cbs, ServeOptions options)
      : scope(ctx),
        callbacks(std::move(cbs)),
        allowed_peers(std::move(options.allowed_peers)),
        max_connections(options.max_connections),
        max_per_address(options.max_connections_per_address),
        clock(options.clock != nullptr ? *options.clock : util::System()),
        throttle(clock) {}

  ~Impl() {
    Close();
    for (Connection* c : connections) delete c;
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

  // --- Connections ---------------------------------------------------

  // Before the HTTP layer reads anything from a new connection.
  MHD_Result Admit(const sockaddr* address) {
    const std::string peer = AddressText(address);
    std::string reason;
    if (!PeerAllowed(peer)) {
      reason = "peer not allowed";
    } else {
      std::lock_guard lock(mu);
      if (auto it = per_address.find(peer); it != per_address.end() && it->second >= max_per_address) {
        reason = "too many connections from this address";
      } else if (connections.size() >= max_connections) {
        reason = "too many connections";
      }
    }
    if (reason.empty()) return MHD_YES;
    throttle.Log(kDropped, reason, {{"peer", Printable(peer)}, {"reason", reason}});
    return MHD_NO;
  }

  void Started(MHD_Connection* c, void** socketContext) {
    auto conn = std::make_unique<Connection>();
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) conn->fd = info->connect_fd;
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      conn->peer = AddressText(info->client_addr);
      conn->peer_length = AddressLength(info->client_addr);
      std::memcpy(&conn->peer_address, info->client_addr, conn->peer_length);
    }
    conn->deadline = clock.Steady() + kReadTimeout;
    std::lock_guard lock(mu);
    ++per_address[conn->peer];
    connections.insert(conn.get());
    *socketContext = conn.release();
  }

  // Before the HTTP layer closes the descriptor.
  void Closed(void** socketContext) {
    auto* conn = static_cast<Connection*>(*socketContext);
    if (conn == nullptr) return;
    *socketContext = nullptr;
    {
      std::lock_guard lock(mu);
      connections.erase(conn);
      if (auto it = per_address.find(conn->peer); it != per_address.end() && --it->second == 0) {
        per_address.erase(it);
      }
    }
    delete conn;
  }

  void SetDeadline(Connection* conn, std::optional<util::Clock::TimePoint> deadline) {
    std::lock_guard lock(mu);
    conn->deadline = deadline;
  }

  // Drops the connections whose request is late: the socket is shut down,
  // which the event loop sees as the caller's end.
  void Sweep() {
    const auto now = clock.Steady();
    std::vector<std::string> late;
    {
      std::lock_guard lock(mu);
      for (Connection* conn : connections) {
        if (!conn->deadline || *conn->deadline > now) continue;
        conn->deadline.reset();
        if (conn->Same()) ::shutdown(conn->fd, SHUT_RDWR);
        late.push_back(conn->peer);
      }
    }
    for (const auto& peer : late) {
      constexpr std::string_view kLate = "request not received in time";
      throttle.Log(kDropped, kLate, {{"peer", Printable(peer)}, {"reason", kLate}}, now);
    }
  }

  // --- Requests ------------------------------------------------------

  MHD_Result Queue(MHD_Connection* c, Request& req, int status, const std::string& body) {
    req.status = status;
    // The next request's time runs from here: the reply may reach the
    // caller before the HTTP layer reports the request ended.
    if (req.connection != nullptr) SetDeadline(req.connection, clock.Steady() + kReadTimeout);
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (!body.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return ok;
  }

  // Called by the HTTP layer when a request's head is complete, for each
  // piece of its body, at its end, and again once its callback has
  // returned.
  MHD_Result Handle(MHD_Connection* c, const char* url, const char* method, const char* upload, size_t* size,
                    void** requestContext) {
    auto* req = static_cast<Request*>(*requestContext);
    if (req == nullptr) {
      auto owned = std::make_unique<Request>();
      req = owned.get();
      *requestContext = owned.release();
      req->start = clock.Steady();
      req->method = method;
      req->path = url;
      if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
        req->connection = static_cast<Connection*>(info->socket_context);
      }
      for (const auto& route : kRoutes) {
        if (req->path == route.path) req->route = &route;
      }
      // Refused before a byte of the body is read.
      if (ContentLength(c).value_or(0) > kMaxRequestBody) {
        req->outcome = "body too large";
        return Queue(c, *req, 413, "");
      }
      // Anything else is answered once the request is read whole: the
      // HTTP layer closes a connection whose reply came earlier, and a
      // request pipelined behind would be lost.
      return MHD_YES;
    }
    if (*size > 0) {
      if (*size > kMaxRequestBody - req->received) {
        // A reply cannot be queued while the body comes in: the
        // connection is closed instead, and the record tells why.
        req->status = 413;
        req->outcome = "body too large";
        return MHD_NO;
      }
      req->received += *size;
      if (req->route != nullptr) req->body.append(upload, *size);
      *size = 0;
      return MHD_YES;
    }
    if (req->route == nullptr) return Queue(c, *req, 404, "");
    if (!req->started) {
      if (req->connection != nullptr) SetDeadline(req->connection, std::nullopt);
      {
        std::lock_guard lock(mu);
        if (closing) {
          req->outcome = "server closing";
          return MHD_NO;
        }
        ++suspended;
        ++pending;
      }
      req->started = true;
      req->scope = std::make_unique<util::CancelScope>(scope.Ctx());
      MHD_suspend_connection(c);
      if (req->connection != nullptr) watch->Watch(req, req->connection->fd);
      Enqueue(req, c);
      return MHD_YES;
    }
    // Resumed: the worker has written the reply.
    {
      std::lock_guard lock(mu);
      --suspended;
      cv.notify_all();
    }
    if (!req->answered.load(std::memory_order_acquire)) return MHD_NO;
    return req->reply.empty() ? Queue(c, *req, 500, "") : Queue(c, *req, 200, req->reply);
  }

  // The request has ended: answered, or its connection failed or closed.
  void Completed(void** requestContext, MHD_RequestTerminationCode toe) {
    std::unique_ptr<Request> req(static_cast<Request*>(*requestContext));
    *requestContext = nullptr;
    if (!req) return;
    Log(*req, toe);
    if (req->started) {
      std::lock_guard lock(mu);
      --pending;
      cv.notify_all();
    }
  }

  // --- Callbacks -----------------------------------------------------

  void Enqueue(Request* req, MHD_Connection* c) {
    std::lock_guard lock(mu);
    jobs.emplace_back(req, c);
    if (jobs.size() > idle && workers.size() < kMaxWorkers) {
      workers.emplace_back([this] {
        try {
          Work();
        } catch (...) {
          Failed("running callbacks");
        }
      });
    } else {
      cv.notify_all();
    }
  }

  void Work() {
    std::unique_lock lock(mu);
    while (true) {
      ++idle;
      cv.wait(lock, [&] { return !jobs.empty() || stop_workers; });
      --idle;
      if (jobs.empty()) return;
      auto [req, c] = jobs.front();
      jobs.pop_front();
      lock.unlock();
      Answer(*req);
      watch->Unwatch(req);
      req->answered.store(true, std::memory_order_release);
      // From here on the request belongs to the event loop again.
      MHD_resume_connection(c);
      lock.lock();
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

  json::Json Reply(Request& req) {
    auto decodeFailed = [&](const Error& e, auto& response) {
      req.outcome = "undecodable body";
      response.OperationOutcome = jsonParseError(e);
      return json::Json(response);
    };
    switch (req.route->route) {
      case Route::kCreate: {
        CreateAppointmentWebhookResponse response;
        CreateAppointmentWebhookRequest request;
        try {
          request = DecodeCreate(req.body);
        } catch (const Error& e) {
          return decodeFailed(e, response);
        }
        bool ok = Run(req, [&](const util::Context& ctx) { callbacks.OnAppointmentCreate(ctx, request); });
        if (ok) response.PatientPortalAppointmentID = GenerateID();
        response.OperationOutcome = OutcomeOf(ok);
        req.outcome = response.OperationOutcome.OperationOutcomeCode;
        return response;
      }
      case Route::kUpdate: {
        UpdateAppointmentWebhookResponse response;
        UpdateAppointmentWebhookRequest request;
        try {
          request = DecodeUpdate(req.body);
        } catch (const Error& e) {
          return decodeFailed(e, response);
        }
        bool ok = Run(req, [&](const util::Context& ctx) { callbacks.OnAppointmentUpdate(ctx, request); });
        response.OperationOutcome = OutcomeOf(ok);
        req.outcome = response.OperationOutcome.OperationOutcomeCode;
        return response;
      }
      case Route::kCancel: {
        CancelAppointmentWebhookResponse response;
        CancelAppointmentWebhookRequest request;
        try {
          request = DecodeCancel(req.body);
        } catch (const Error& e) {
          return decodeFailed(e, response);
        }
        bool ok = Run(req, [&](const util::Context& ctx) { callbacks.OnAppointmentCancel(ctx, request); });
        if (ok) response.AppointmentID = request.AppointmentID;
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
  void Log(const Request& req, MHD_RequestTerminationCode toe) {
    std::vector<logging::Attr> attrs{
        {"method", Printable(req.method)},
        {"path", Printable(req.path)},
        {"peer", Printable(req.connection != nullptr ? req.connection->peer : "")},
        {"status", req.status},
    };
    if (!req.outcome.empty()) attrs.emplace_back("outcome", req.outcome);
    attrs.emplace_back("durationMs",
                       std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - req.start).count());
    if (req.hung_up) {
      attrs.emplace_back("ended", "caller hung up");
    } else if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      attrs.emplace_back("ended", TerminationText(toe));
    }
    logging::Level level = req.status >= 500 ? logging::Level::Error
                           : req.status >= 400 || req.status == 0 ? logging::Level::Warn
                                                                  : logging::Level::Info;
    logging::Log(level, "iMedOne webhook request", std::move(attrs));
  }

  // Entry points for the HTTP layer, which is C: nothing may be thrown
  // through it.
  static MHD_Result AdmitThunk(void* cls, const sockaddr* address, socklen_t) {
    try {
      return static_cast<Impl*>(cls)->Admit(address);
    } catch (...) {
      Failed("admitting a connection");
      return MHD_NO;
    }
  }

  static MHD_Result HandleThunk(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                const char* upload, size_t* size, void** requestContext) {
    try {
      return static_cast<Impl*>(cls)->Handle(c, url, method, upload, size, requestContext);
    } catch (...) {
      Failed("handling a request");
      return MHD_NO;
    }
  }

  static void CompletedThunk(void* cls, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode toe) {
    try {
      static_cast<Impl*>(cls)->Completed(requestContext, toe);
    } catch (...) {
      Failed("ending a request");
    }
  }

  static void NotifyThunk(void* cls, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode toe) {
    try {
      auto* impl = static_cast<Impl*>(cls);
      if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
        impl->Started(c, socketContext);
      } else {
        impl->Closed(socketContext);
      }
    } catch (...) {
      Failed("tracking a connection");
    }
  }

  static void Failed(const char* step) {
    ErrorPtr err = errors::FromException(std::current_exception());
    logging::LogError("iMedOne webhook server failed", {{"step", step}, {"error", err->Text()}});
  }

  // --- Running and closing -------------------------------------------

  // Drops late callers until the context ends, then closes the server.
  void Keep() {
    try {
      while (ticker.Wait(scope.Ctx())) Sweep();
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
      // The HTTP layer must not be stopped with a connection suspended;
      // the callbacks' contexts have ended, so they return soon.
      cv.wait(lock, [&] { return suspended == 0; });
      util::WaitFor(util::Context().WithTimeout(kCloseGrace), cv, lock, [&] { return pending == 0; });
    }
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    daemon = nullptr;
    {
      std::lock_guard lock(mu);
      stop_workers = true;
      cv.notify_all();
    }
    for (auto& w : workers) w.join();
    watch.reset();
  }

  // The callbacks' context: a child of the run context that Close also
  // ends; each request's context is a child of it.
  util::CancelScope scope;
  Callbacks callbacks;
  std::optional<std::vector<util::IPPrefix>> allowed_peers;
  unsigned max_connections;
  unsigned max_per_address;
  const util::Clock& clock;
  Throttle throttle;
  std::string address;
  MHD_Daemon* daemon = nullptr;
  std::unique_ptr<HangUpWatch> watch = std::make_unique<HangUpWatch>();

  std::mutex mu;
  std::condition_variable_any cv;
  std::set<Connection*> connections;
  std::unordered_map<std::string, unsigned> per_address;
  bool closing = false;
  size_t suspended = 0;  // requests whose callbacks have not returned yet
  size_t pending = 0;    // started requests not ended yet
  std::deque<std::pair<Request*, MHD_Connection*>> jobs;
  size_t idle = 0;
  bool stop_workers = false;
  std::vector<std::jthread> workers;

  // Made with the server, so the time that connections are given runs
  // from when they can first come.
  util::Ticker ticker{clock, std::chrono::seconds(1)};
  std::jthread keeper;
};

namespace {

// The HTTP layer's own messages (a head too large, a socket error): a
// hostile caller can cause them at will, so they are throttled.
void LogThunk(void* cls, const char* format, va_list args) try {
  char buf[512];
  std::vsnprintf(buf, sizeof buf, format, args);
  std::string_view text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // Throttled by the message's form, which does not vary with the caller.
  static_cast<Throttle*>(cls)->Log("iMedOne webhook HTTP layer", format, {{"message", Printable(text)}});
} catch (...) {
  // A message of the HTTP layer is not worth a crash.
}

}  // namespace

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
  const int fd = socket.Release();
  raw->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, &Server::Impl::AdmitThunk, raw, &Server::Impl::HandleThunk,
      raw, MHD_OPTION_EXTERNAL_LOGGER, &LogThunk, &raw->throttle, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
      // A backstop behind the limits that Admit applies and logs.
      MHD_OPTION_CONNECTION_LIMIT, raw->max_connections + 16, MHD_OPTION_NOTIFY_CONNECTION, &Server::Impl::NotifyThunk, raw,
      MHD_OPTION_NOTIFY_COMPLETED, &Server::Impl::CompletedThunk, raw, MHD_OPTION_END);
  if (raw->daemon == nullptr) {
    ::close(fd);
    throw errors::Errorf("imedone webhooks: cannot start the HTTP server on {}", raw->address);
  }
  if (!raw->allowed_peers && !IsLoopback(HostOf(raw->address))) {
    logging::LogWarn(
        "iMedOne webhook server listens beyond loopback without imedone.allowed_peers: "
        "every host that reaches it may create, move and cancel appointments",
        {{"addr", raw->address}});
  }
  raw->keeper = std::jthread([raw] { raw->Keep(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace varnel::imedone::api::webhooks
