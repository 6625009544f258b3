#include "imedone/api/webhooks/webhooks.h"

#include <sys/random.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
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
constexpr std::chrono::seconds kReadTimeout{30};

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

// What the access record of the request in progress on this thread needs
// from the steps before it: the HTTP library handles each request on one
// thread from its head to its log record.
struct RequestTrace {
  const httplib::Request* request = nullptr;
  util::Clock::TimePoint start;
  std::string outcome;
};
thread_local RequestTrace tl_trace;

// An httplib server that serves on a socket listening already, so the
// webhook server binds like the MLLP listeners do (address forms, dual
// stack for ":port", error texts).
class HTTPServer final : public httplib::Server {
 public:
  // The server owns the descriptor from now on and closes it when stopped.
  void Adopt(int fd) { svr_sock_ = fd; }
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

// The announced body length, when it is a number.
std::optional<uint64_t> ContentLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

struct Server::Impl {
  Impl(const util::Context& ctx, Callbacks cbs, ServeOptions options)
      : scope(ctx),
        callbacks(std::move(cbs)),
        allowed_peers(std::move(options.allowed_peers)),
        clock(options.clock != nullptr ? *options.clock : util::System()) {}

  ~Impl() { Close(); }

  void Close() {
    watcher.reset();
    scope.Cancel();
    http.stop();
    if (thread.joinable()) thread.join();
  }

  bool PeerAllowed(std::string_view peer) const {
    if (!allowed_peers) return true;
    for (const auto& prefix : *allowed_peers) {
      if (prefix.Contains(peer)) return true;
    }
    return false;
  }

  // Runs a callback; its failure is logged (without the body) and makes the
  // reply an error.
  template <class F>
  bool Run(const RouteInfo& route, F&& call) {
    try {
      call(scope.Ctx());
      return true;
    } catch (...) {
      ErrorPtr err = errors::FromException(std::current_exception());
      logging::LogError("iMedOne webhook callback failed", {{"path", route.path}, {"error", err->Text()}});
      return false;
    }
  }

  json::Json Reply(const RouteInfo& route, std::string_view body) {
    auto decodeFailed = [&](const Error& e, auto& response) {
      tl_trace.outcome = "undecodable body";
      response.OperationOutcome = jsonParseError(e);
      return json::Json(response);
    };
    switch (route.route) {
      case Route::kCreate: {
        CreateAppointmentWebhookResponse response;
        CreateAppointmentWebhookRequest request;
        try {
          request = DecodeCreate(body);
        } catch (const Error& e) {
          return decodeFailed(e, response);
        }
        bool ok = Run(route, [&](const util::Context& ctx) { callbacks.OnAppointmentCreate(ctx, request); });
        if (ok) response.PatientPortalAppointmentID = GenerateID();
        response.OperationOutcome = OutcomeOf(ok);
        tl_trace.outcome = response.OperationOutcome.OperationOutcomeCode;
        return response;
      }
      case Route::kUpdate: {
        UpdateAppointmentWebhookResponse response;
        UpdateAppointmentWebhookRequest request;
        try {
          request = DecodeUpdate(body);
        } catch (const Error& e) {
          return decodeFailed(e, response);
        }
        bool ok = Run(route, [&](const util::Context& ctx) { callbacks.OnAppointmentUpdate(ctx, request); });
        response.OperationOutcome = OutcomeOf(ok);
        tl_trace.outcome = response.OperationOutcome.OperationOutcomeCode;
        return response;
      }
      case Route::kCancel: {
        CancelAppointmentWebhookResponse response;
        CancelAppointmentWebhookRequest request;
        try {
          request = DecodeCancel(body);
        } catch (const Error& e) {
          return decodeFailed(e, response);
        }
        bool ok = Run(route, [&](const util::Context& ctx) { callbacks.OnAppointmentCancel(ctx, request); });
        if (ok) response.AppointmentID = request.AppointmentID;
        response.OperationOutcome = OutcomeOf(ok);
        tl_trace.outcome = response.OperationOutcome.OperationOutcomeCode;
        return response;
      }
    }
    throw Error("unknown route");
  }

  // Every handler catches everything: the HTTP layer would otherwise put
  // the exception's text into a header of its 500 answer.
  void Answer(const RouteInfo& route, std::string_view body, httplib::Response& res) {
    try {
      res.set_content(ReplyText(Reply(route, body)), "application/json");
    } catch (...) {
      ErrorPtr err = errors::FromException(std::current_exception());
      logging::LogError("iMedOne webhook request failed", {{"path", route.path}, {"error", err->Text()}});
      tl_trace.outcome.clear();
      res.status = 500;
      res.body.clear();
      res.headers.clear();
    }
  }

  void AddRoute(const RouteInfo& route) {
    // GET, HEAD and OPTIONS: the HTTP layer reads no body for them, so an
    // announced one would be taken for the next request; the connection
    // ends after the answer instead.
    auto plain = [this, &route](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Transfer-Encoding") || ContentLength(req).value_or(0) > 0) {
        res.set_header("Connection", "close");
      }
      Answer(route, req.body, res);
    };
    // The body is read in pieces up to the cap, also when it comes in
    // chunks of unannounced length.
    auto reading = [this, &route](const httplib::Request&, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      std::string body;
      bool tooLarge = false;
      bool ok = reader([&](const char* data, size_t n) {
        if (n > kMaxRequestBody - body.size()) {
          tooLarge = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (tooLarge) {
        tl_trace.outcome = "body too large";
        res.status = 413;
        res.set_header("Connection", "close");
        return;
      }
      if (!ok) {
        // The HTTP layer has set the status (400 for a body it cannot read).
        if (res.status == -1) res.status = 400;
        res.set_header("Connection", "close");
        return;
      }
      Answer(route, body, res);
    };
    http.Get(route.path, plain);
    http.Options(route.path, plain);
    http.Post(route.path, reading);
    http.Put(route.path, reading);
    http.Patch(route.path, reading);
    http.Delete(route.path, reading);
  }

  void Setup() {
    http.set_read_timeout(kReadTimeout);
    http.set_payload_max_length(kMaxRequestBody);
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      tl_trace = {&req, clock.Steady(), ""};
      if (!PeerAllowed(req.remote_addr)) {
        tl_trace.outcome = "peer not allowed";
        res.status = 403;
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Refused before a byte of the body is read.
      if (ContentLength(req).value_or(0) > kMaxRequestBody) {
        tl_trace.outcome = "body too large";
        res.status = 413;
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    for (const auto& route : kRoutes) AddRoute(route);
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.body.clear();
      res.headers.clear();
    });
    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) { Log(req, res); });
  }

  // The access record: what was asked, by whom, how it ended and how long
  // it took; never a body, which carries patient data.
  void Log(const httplib::Request& req, const httplib::Response& res) {
    RequestTrace trace = std::exchange(tl_trace, {});
    std::vector<logging::Attr> attrs{
        {"method", Printable(req.method)},
        {"path", Printable(req.path)},
        {"peer", Printable(req.remote_addr)},
        {"status", res.status},
    };
    if (!trace.outcome.empty()) attrs.emplace_back("outcome", trace.outcome);
    int64_t took = 0;
    if (trace.request == &req) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - trace.start).count();
    }
    attrs.emplace_back("durationMs", took);
    logging::Level level = res.status >= 500 ? logging::Level::Error
                           : res.status >= 400 ? logging::Level::Warn
                                               : logging::Level::Info;
    logging::Log(level, "iMedOne webhook request", std::move(attrs));
  }

  // The callbacks' context: a child of the run context that Close also
  // ends.
  util::CancelScope scope;
  Callbacks callbacks;
  std::optional<std::vector<util::IPPrefix>> allowed_peers;
  const util::Clock& clock;
  HTTPServer http;
  std::string address;
  std::jthread thread;
  std::atomic<bool> ended{false};  // the serving loop has returned
  std::optional<std::stop_callback<std::function<void()>>> watcher;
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
  impl->Setup();

  {
    hl7::mllp::ListenSocket socket(listenAddress);
    impl->address = socket.Address();
    impl->http.Adopt(socket.Release());
  }
  if (!impl->allowed_peers && !IsLoopback(HostOf(impl->address))) {
    logging::LogWarn(
        "iMedOne webhook server listens beyond loopback without imedone.allowed_peers: "
        "every host that reaches it may create, move and cancel appointments",
        {{"addr", impl->address}});
  }

  Server::Impl* raw = impl.get();
  raw->thread = std::jthread([raw] {
    try {
      raw->http.listen_after_bind();
    } catch (...) {
      ErrorPtr err = errors::FromException(std::current_exception());
      logging::LogError("iMedOne webhook server failed", {{"error", err->Text()}});
    }
    raw->ended = true;
  });
  // The server must be running before anything may stop it: a stop that
  // comes earlier would be lost.
  while (!raw->http.is_running() && !raw->ended) std::this_thread::yield();

  raw->watcher.emplace(ctx.StopToken(), [raw] { raw->http.stop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace varnel::imedone::api::webhooks
