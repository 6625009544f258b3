#include "util/sentry/sentry.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "util/json/json.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "util/rest/http.h"
#include "util/sentry/sentry_internal.h"
#include "util/urlutil/urlutil.h"
#include "util/version.h"

namespace varnel::util::sentry {

namespace internal {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

bool EndsURL(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         c == '\\' || c == 0x7f;
}

bool ClosesURL(char c) { return c == ':' || c == ',' || c == ';' || c == '.' || c == ')' || c == ']'; }

}  // namespace

std::string StripURLQueries(std::string_view text) {
  std::string out;
  size_t done = 0;  // text before this is in out
  size_t from = 0;
  while (true) {
    const size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > done && IsSchemeChar(text[start - 1])) --start;
    while (start < sep && !IsAlpha(text[start])) ++start;
    size_t end = sep + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    from = end;
    if (start == sep) continue;  // no scheme: not a URL
    const size_t cut = text.find_first_of("?#", sep + 3);
    if (cut >= end) continue;
    size_t keep = end;
    while (keep > cut + 1 && ClosesURL(text[keep - 1])) --keep;
    out.append(text.substr(done, cut - done));
    out.append(text.substr(keep, end - keep));
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace internal

namespace {

using json::Json;

// The most of one error text that a report carries, cut in the middle
// beyond it: far above any text of the service's own, it keeps a value that
// a peer chose (a facility of megabytes) from making a report of its size
// for every link of the chain.
constexpr size_t kReportedValueLimit = 16 << 10;

Error DsnError(std::string_view reason) { return errors::Errorf("invalid DSN: {}", reason); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out != nullptr ? out : name;
  std::free(out);
  return text;
}

std::string NewEventID() {
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<uint32_t>(rd()));
  return id;
}

// The frames of the current call stack, the outermost caller first (the
// order of the protocol), without the `skip` innermost ones.
Json StackFrames(int skip) {
  void* addrs[64];
  const int n = backtrace(addrs, 64);
  Json frames = Json::array();
  for (int i = n - 1; i >= skip; --i) {
    Json frame = Json::object();
    Dl_info info{};
    if (dladdr(addrs[i], &info) != 0) {
      if (info.dli_sname != nullptr) frame["function"] = Demangle(info.dli_sname);
      if (info.dli_fname != nullptr) frame["package"] = info.dli_fname;
    }
    frame["instruction_addr"] = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(addrs[i]));
    frames.push_back(std::move(frame));
  }
  return frames;
}

struct Envelope {
  std::string eventID;
  std::string body;
};

}  // namespace

std::string Dsn::EnvelopeURL() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + *port;
  return url + path + "/api/" + projectID + "/envelope/";
}

Dsn ParseDsn(std::string_view text) {
  urlutil::URL u;
  try {
    u = urlutil::Parse(text);
  } catch (const Error&) {
    throw DsnError("not a URL");
  }
  Dsn dsn;
  dsn.scheme = u.scheme;
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    throw DsnError(dsn.scheme.empty() ? std::string("no scheme")
                                      : fmt::format("scheme {} is not http or https", Quote(dsn.scheme)));
  }
  if (!u.userinfo || u.userinfo->empty()) throw DsnError("no public key");
  const std::string& userinfo = *u.userinfo;
  const size_t colon = userinfo.find(':');
  dsn.publicKey = userinfo.substr(0, colon);
  if (colon != std::string::npos) dsn.secretKey = userinfo.substr(colon + 1);
  if (dsn.publicKey.empty()) throw DsnError("no public key");
  if (u.host.empty()) throw DsnError("no host");
  dsn.host = u.host;
  if (u.port) {
    const bool valid =
        AllDigits(*u.port) && u.port->size() <= 5 && std::stoi(*u.port) >= 1 && std::stoi(*u.port) <= 65535;
    if (!valid) throw DsnError(fmt::format("port {} is not a number from 1 to 65535", Quote(*u.port)));
    dsn.port = u.port;
  }
  std::string path = u.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  dsn.projectID = slash == std::string::npos ? path : path.substr(slash + 1);
  dsn.path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (dsn.projectID.empty()) throw DsnError("no project id");
  if (!AllDigits(dsn.projectID)) throw DsnError(fmt::format("project id {} is not a number", Quote(dsn.projectID)));
  return dsn;
}

struct Client::Impl {
  explicit Impl(ClientOptions o)
      : options(std::move(o)),
        clock(options.clock != nullptr ? *options.clock : System()),
        http(false, options.sendTimeout.count() > 0 ? options.sendTimeout : std::chrono::seconds(30)),
        maxQueued(options.maxQueued > 0 ? options.maxQueued : 30) {
    if (!options.Dsn.empty()) {
      dsn = ParseDsn(options.Dsn);
      url = dsn->EnvelopeURL();
      auth = fmt::format("Sentry sentry_version=7, sentry_client=varnel/{}, sentry_key={}", kVersion, dsn->publicKey);
      if (!dsn->secretKey.empty()) auth += ", sentry_secret=" + dsn->secretKey;
      Debugf("reporting errors to {} (release {}, environment {})", dsn->host, Quote(options.Release),
             Quote(options.Environment));
      sender = std::jthread([this](std::stop_token stop) { Run(stop); });
    } else {
      Debugf("no DSN: error reports are switched off");
    }
  }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (!options.Debug) return;
    logging::WriteStandardError("[sentry] " + fmt::format(format, std::forward<Args>(args)...) + "\n");
  }

  std::string Event(const std::string& id, const Error& err, const Json* frames) const {
    std::vector<const Error*> chain;
    for (const Error* e = &err; e != nullptr && chain.size() < 100; e = e->Cause().get()) chain.push_back(e);
    Json values = Json::array();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Json value = Json::object();
      value["type"] = Demangle(typeid(**it).name());
      value["value"] = util::ShortenMiddle(internal::StripURLQueries((*it)->Text()), kReportedValueLimit);
      values.push_back(std::move(value));
    }
    if (frames != nullptr && !frames->empty()) values.back()["stacktrace"] = Json{{"frames", *frames}};

    Json event = Json::object();
    event["event_id"] = id;
    event["timestamp"] = clock.Now().UTC().RFC3339();
    event["platform"] = "native";
    event["level"] = "error";
    if (!options.Release.empty()) event["release"] = options.Release;
    if (!options.Environment.empty()) event["environment"] = options.Environment;
    event["sdk"] = Json{{"name", "varnel.sentry"}, {"version", kVersion}};
    event["exception"] = Json{{"values", std::move(values)}};
    return json::Dump(event);
  }

  std::string EnvelopeBody(const std::string& id, const std::string& event) const {
    Json head = Json::object();
    head["event_id"] = id;
    head["sent_at"] = clock.Now().UTC().RFC3339();
    Json item = Json::object();
    item["type"] = "event";
    item["length"] = event.size();
    return json::Dump(head) + "\n" + json::Dump(item) + "\n" + event + "\n";
  }

  bool Idle() const { return queue.empty() && !sending; }

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, stop, [&] { return !queue.empty(); });
      if (stop.stop_requested()) return;
      Envelope next = std::move(queue.front());
      queue.pop_front();
      sending = true;
      lock.unlock();
      Send(Context(stop), next);
      lock.lock();
      sending = false;
      if (queue.empty()) {
        auto waiting = std::move(flushers);
        flushers.clear();
        lock.unlock();
        for (auto& f : waiting) f->Cancel();
        lock.lock();
      }
    }
  }

  void Send(const Context& ctx, const Envelope& envelope) const {
    rest::Request request;
    request.method = "POST";
    request.url = url;
    request.header.Set("Content-Type", "application/x-sentry-envelope");
    request.header.Set("User-Agent", fmt::format("varnel/{}", kVersion));
    request.header.Set("X-Sentry-Auth", auth);
    request.body = envelope.body;
    try {
      Debugf("sending event {} to {}", envelope.eventID, dsn->host);
      rest::Response response = http.Do(ctx, request);
      if (response.status_code >= 200 && response.status_code < 300) {
        Debugf("event {} sent", envelope.eventID);
      } else {
        Debugf("event {} refused: {}", envelope.eventID, response.status);
      }
    } catch (const std::exception& e) {
      Debugf("sending event {} failed: {}", envelope.eventID, e.what());
    }
  }

  const ClientOptions options;
  const Clock& clock;
  std::optional<Dsn> dsn;
  std::string url;
  std::string auth;
  const rest::HTTPClient http;
  const size_t maxQueued;

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Envelope> queue;
  bool sending = false;
  std::vector<std::shared_ptr<CancelScope>> flushers;
  // Last, so that it stops before the rest goes.
  std::jthread sender;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

bool Client::Enabled() const { return impl_->dsn.has_value(); }

std::string Client::CaptureException(const Error& err) {
  if (!impl_->dsn) return "";
  std::optional<Json> frames;
  if (impl_->options.AttachStacktrace) frames = StackFrames(1);
  const std::string id = NewEventID();
  Envelope envelope{id, impl_->EnvelopeBody(id, impl_->Event(id, err, frames ? &*frames : nullptr))};
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->queue.size() >= impl_->maxQueued) {
      impl_->Debugf("event {} dropped: {} events wait to be sent", id, impl_->queue.size());
      return "";
    }
    impl_->queue.push_back(std::move(envelope));
  }
  impl_->cv.notify_one();
  impl_->Debugf("event {} captured", id);
  return id;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  auto drained = std::make_shared<CancelScope>(Context());
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->Idle()) return true;
    impl_->flushers.push_back(drained);
  }
  impl_->clock.SleepFor(drained->Ctx(), timeout);
  std::lock_guard lock(impl_->mu);
  std::erase(impl_->flushers, drained);
  const bool idle = impl_->Idle();
  if (!idle) impl_->Debugf("flush gave up with {} events unsent", impl_->queue.size() + (impl_->sending ? 1 : 0));
  return idle;
}

namespace {

struct Hub {
  std::mutex mu;
  std::shared_ptr<Client> client;
};

// Never destroyed: the process may end while the sender still runs.
Hub& TheHub() {
  static Hub* hub = new Hub();
  return *hub;
}

std::shared_ptr<Client> Current() {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mu);
  return hub.client;
}

}  // namespace

void Init(ClientOptions options) {
  auto client = std::make_shared<Client>(std::move(options));
  Hub& hub = TheHub();
  std::unique_lock lock(hub.mu);
  std::swap(hub.client, client);
  lock.unlock();
  // The previous client, if any, goes here, outside the lock.
}

std::string CaptureException(const Error& err) {
  auto client = Current();
  return client ? client->CaptureException(err) : std::string();
}

bool Flush(std::chrono::milliseconds timeout) {
  auto client = Current();
  return client ? client->Flush(timeout) : true;
}

}  // namespace varnel::util::sentry
