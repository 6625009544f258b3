/*
 * Sends JSON requests over HTTP and turns the outcome into a decoded value or a typed error. The
 * verbs resolve their template and hand over to requestWithRetry, which repeats temporary failures
 * inside one time window. An attempt waits for a place in the semaphore, runs the hook, sends the
 * request and classifies the status; it reports failures through Attempt, and requestWithRetry
 * chooses what to throw. Copies of a client share the semaphore and the hook's lock.
 */
#include "util/rest/client.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "util/logging/slog.h"
#include "util/rest/mask.h"

namespace varnel::util::rest {

namespace logging = util::logging;

bool IsTemporary(const Error& err) {
  return errors::As<ErrTemporary>(err) != nullptr || errors::As<ErrRetriesExceeded>(err) != nullptr;
}

void from_json(const json::Json& j, ErrorWithCodeAndMessage& e) {
  json::ReadMember(j, "code", e.code);
  json::ReadMember(j, "message", e.message);
}

void from_json(const json::Json& j, DescriptiveErrorResponse& e) { json::ReadMember(j, "errors", e.errors); }

void from_json(const json::Json& j, DescriptiveErrorResponseFullMessage& e) {
  json::ReadMember(j, "full_message", e.full_message);
  json::Json errors;
  json::ReadMember(j, "errors", errors);
  // Checked here so that parseErrorFromResponse can read the messages as strings without a further
  // test. A null value passes as no errors.
  if (!errors.is_null() && !errors.is_object()) json::detail::ThrowType(errors, "table");
  for (const auto& [field, message] : errors.items()) {
    if (!message.is_string()) json::detail::ThrowType(message, "text");
  }
  e.errors = std::move(errors);
}

namespace {

constexpr std::chrono::milliseconds defaultTimeout = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kDefaultRetryInterval = std::chrono::seconds(1);

// A counting semaphore whose waiters are served in arrival order and give up
// when their context ends.
class Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}

  // Queues a ticket and waits until it is at the front and a place is free. False means that the
  // context ended first; no Release may follow then.
  bool Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    uint64_t me = next_++;
    queue_.push_back(me);
    bool got = WaitFor(ctx, cv_, lock, [&] { return free_ > 0 && queue_.front() == me; });
    // Erased by value, as a waiter that gives up may stand anywhere in the queue.
    std::erase(queue_, me);
    if (got) --free_;
    // The next ticket may now be at the front with a place still free, and its waiter has to be
    // woken to see that.
    cv_.notify_all();
    return got;
  }

  void Release() {
    {
      std::lock_guard guard(mu_);
      ++free_;
    }
    // All are woken because just the front ticket can go on, and notify_one might pick another.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
  uint64_t next_ = 0;
  std::deque<uint64_t> queue_;
};

// The error entry of a 400 answer: code and message.
std::optional<std::pair<std::string, std::string>> parseErrorFromResponse(std::string_view body) {
  try {
    DescriptiveErrorResponse d;
    json::Decode(body, d);
    if (!d.errors.empty()) return std::make_pair(d.errors[0].code, d.errors[0].message);
  } catch (const Error&) {
  }
  try {
    DescriptiveErrorResponseFullMessage f;
    json::Decode(body, f);
    // A full_message of "Invalid" with errors {"name": "is blank"} gives "Invalid name is blank".
    // This form has no code member, so the status serves as the code.
    if (!f.full_message.empty()) {
      std::string message = f.full_message;
      for (const auto& [field, text] : f.errors.items()) {
        message += fmt::format(" {} {}", field, text.get<std::string>());
      }
      return std::make_pair(std::string("400"), message);
    }
  } catch (const Error&) {
  }
  return std::nullopt;
}

// The result points at a static sentinel, so nobody owns it. For nullptr, requestWithoutRetry
// reports a temporary failure.
const Error* StatusError(int status) {
  switch (status) {
    case 400:
      return &ErrBadRequest;
    case 401:
      return &ErrUnauthorized;
    case 403:
      return &ErrForbidden;
    case 404:
      return &ErrNotFound;
    case 422:
      return &ErrUnprocessableEntity;
    default:
      return nullptr;
  }
}

}  // namespace

// Held through a shared_ptr because neither the semaphore nor the mutex can be copied, while a
// Client can.
struct Client::Shared {
  explicit Shared(int slots) : semaphore(slots) {}
  Semaphore semaphore;
  std::shared_mutex beforeRequestHandlerMutex;
};

Client ClientOptions::New(std::string userAgent, std::string accountName) const {
  urlutil::URL base = urlutil::Parse(BaseURL);
  return Client(std::move(base), std::move(userAgent), std::move(accountName), *this);
}

// Values of zero or less fall back to defaults, except MaxRetries, where they mean no limit. The
// time-out is resolved twice, for the transport and for the retry window, and both must agree. A
// clock from the options is kept as a bare pointer, so it must outlive the client and its copies.
Client::Client(urlutil::URL baseURL, std::string userAgent, std::string accountName, const ClientOptions& options)
    : baseURL_(std::move(baseURL)),
      userAgent_(std::move(userAgent)),
      client_(options.SSLVerifyNone, options.RequestTimeout.count() > 0 ? options.RequestTimeout : defaultTimeout,
              options.max_response_body > 0 ? options.max_response_body : kMaxResponseBody),
      accountName_(std::move(accountName)),
      logHTTPRequests_(options.LogHTTPRequests),
      maxRetries_(options.MaxRetries),
      request_timeout_(options.RequestTimeout.count() > 0 ? options.RequestTimeout : defaultTimeout),
      retry_interval_(options.retry_interval.count() > 0 ? options.retry_interval : kDefaultRetryInterval),
      clock_(options.clock != nullptr ? options.clock : &util::System()),
      shared_(std::make_shared<Shared>(options.MaxConcurrentRequests > 0 ? options.MaxConcurrentRequests
                                                                         : kDefaultMaxConcurrentRequests)) {}

void Client::SetBeforeRequestHandler(BeforeRequestHandler hook) {
  // The exclusive lock waits for the shared locks of running hooks, so a hook must not call this
  // itself: it would wait for its own end.
  std::unique_lock lock(shared_->beforeRequestHandlerMutex);
  beforeRequestHandler_ = std::move(hook);
}

void Client::GetJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, Into result) {
  Verb(ctx, "GET", tmpl, vars, {}, result);
}
void Client::DeleteJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, Into result) {
  Verb(ctx, "DELETE", tmpl, vars, {}, result);
}
void Client::PostJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, const Body& request,
                      Into result) {
  Verb(ctx, "POST", tmpl, vars, request.Text(), result);
}
void Client::PutJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, const Body& request,
                     Into result) {
  Verb(ctx, "PUT", tmpl, vars, request.Text(), result);
}
void Client::PatchJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, const Body& request,
                       Into result) {
  Verb(ctx, "PATCH", tmpl, vars, request.Text(), result);
}

void Client::Verb(const Context& ctx, std::string_view method, std::string_view tmpl, const Variables& vars,
                  const RequestBody& body, const Into& result) {
  // Resolved once, before the retry loop: the attempts share one URL, and an error thrown here
  // reaches the caller without a retry.
  urlutil::URL url = urlutil::ResolveTemplate(baseURL_, tmpl, vars);
  requestWithRetry(ctx, std::string(method), url.String(), body, result);
}

void Client::requestWithRetry(const Context& ctx, const std::string& method, const std::string& url,
                              const RequestBody& body, const Into& result) {
  // One window spans the attempts and the pauses between them: 90 seconds for the default time-out
  // of 30.
  const Context window = clock_->WithTimeout(ctx, 3 * request_timeout_);
  ErrorPtr last;
  int failed = 0;
  // The caller's context is asked too. The system clock's window shares
  // the caller's stop token and would see the stop itself; but a clock
  // that makes the window a child with a stop source of its own (the
  // manual clock of tests) passes the stop on only through a callback on
  // the stopping thread, which a pause that the stop ended may not have
  // seen run yet.
  while (!ctx.Done() && !window.Done()) {
    if (failed > 0) {
      logging::LogInfo("retrying request", {{"error", *last}, {"retry", failed}, {"maxRetries", maxRetries_}});
    }
    Attempt attempt = requestWithoutRetry(window, method, url, body, result);
    if (!attempt.err) return;
    if (attempt.permanent) throw errors::Wrap(*attempt.err, "permanent error");
    ++failed;
    last = attempt.err;
    // The limit counts attempts, the first included: with 3, the third failure throws and no pause
    // follows.
    if (maxRetries_ > 0 && failed >= maxRetries_) {
      throw ErrRetriesExceeded(maxRetries_, *last);
    }
    // The pause ends at once when the caller stops; it does not watch the
    // window, the loop condition does.
    SleepFor(ctx, retry_interval_, *clock_);
  }
  // last is empty when a context was over before the first attempt; then there is just the
  // cancellation to report.
  if (last) throw ErrTemporary(*last);
  throw ErrTemporary(errors::Errorf("{} {}: request cancelled", method, url));
}

Client::Attempt Client::requestWithoutRetry(const Context& window, const std::string& method, const std::string& url,
                                            const RequestBody& body, const Into& result) {
  // Waiting for a place uses up the retry window too. The failure is marked temporary, but no
  // further attempt follows, as the window is over.
  if (!shared_->semaphore.Acquire(window)) {
    const Error* reason = window.Reason();
    return {false, (reason != nullptr ? *reason : ErrDeadlineExceeded).Clone()};
  }
  // Declared before record and so destroyed after it: the place is given back once the log record
  // is written, whichever return is taken.
  struct Slot {
    Semaphore& semaphore;
    ~Slot() { semaphore.Release(); }
  } slot{shared_->semaphore};

  struct Record {
    logging::Level level = logging::Level::Info;
    std::vector<logging::Attr> attrs;
    ~Record() { logging::Log(level, "request", std::move(attrs)); }
  } record;
  record.attrs = {{"method", method}, {"url", url}, {"account", accountName_}};

  Request request{method, url, {}, body};
  request.header.Set("Content-Type", "application/json");
  request.header.Set("User-Agent", userAgent_);

  try {
    // A shared lock lets the hooks of parallel attempts run side by side. It ends with the try
    // block and is not held during the request. What the hook sends through client_ takes no
    // further place in the semaphore, so it cannot block on a full one.
    std::shared_lock lock(shared_->beforeRequestHandlerMutex);
    if (beforeRequestHandler_) beforeRequestHandler_(window, client_, request);
  } catch (...) {
    return {true, errors::FromException(std::current_exception())};
  }

  Response response;
  try {
    response = client_.Do(window, request);
  } catch (const Error& e) {
    bool permanent = errors::Is(e, ErrInvalidRequest) || errors::Is(e, ErrResponseTooLarge);
    return {permanent, e.Clone()};
  }

  const int status = response.status_code;
  record.attrs.emplace_back("status", status);
  if (status >= 400) record.level = logging::Level::Error;
  if (status >= 400 || logHTTPRequests_) {
    record.attrs.emplace_back("requestHeaders", MaskHeaders(response.request_head));
    record.attrs.emplace_back("response", MaskHeaders(response.head) + MaskJSONMembers(response.body));
    if (request.body && !request.body->empty()) {
      record.attrs.emplace_back("requestBody", MaskJSONMembers(*request.body));
    }
  }

  if (status == 200 || status == 201 || status == 202) {
    if (result && !response.body.empty()) {
      try {
        result.Decode(response.body);
      } catch (const Error& e) {
        // Permanent, because the status already reported success and a retry would send the same
        // request again.
        return {true, e.Clone()};
      }
    }
    return {};
  }
  if (status == 400) {
    // A 400 whose body fits neither form goes on to StatusError and keeps the same kind, without
    // code and message.
    if (auto entry = parseErrorFromResponse(response.body)) {
      return {true, std::make_shared<Error>(
                        errors::OfKind(ErrBadRequest, fmt::format("{} {}: {}, code: {}, message: {}", method, url,
                                                                  ErrBadRequest.Text(), entry->first, entry->second)))};
    }
  }
  if (const Error* kind = StatusError(status)) {
    return {true, std::make_shared<Error>(errors::OfKind(*kind, fmt::format("{} {}: {}", method, url, kind->Text())))};
  }
  // Reached by a status without a sentinel, such as 500 or 503: it is tried again until the window
  // or the retry limit ends it.
  return {false, std::make_shared<Error>(errors::Errorf("{} {}: {}", method, url, status))};
}

}  // namespace varnel::util::rest
