#include "util/rest/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <stop_token>

#include "util/ascii.h"
#include "util/quote.h"
#include "util/time.h"
#include "util/urlutil/urlutil.h"

namespace varnel::util::rest {

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The form of a method in transport errors: "Get", "Post".
std::string OpName(std::string_view method) {
  if (method.empty()) return "";
  return method[0] + ToLowerASCII(method.substr(1));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one exchange collects through libcurl's callbacks.
struct Exchange {
  const Context* ctx = nullptr;
  size_t maxBody = kMaxResponseBody;
  Response response;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->response.body.size() + n > x->maxBody) {
    x->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  x->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, n);
  Response& r = x->response;
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim one such as 100 Continue).
    r.head.clear();
    r.header = Headers();
    std::string_view text = TrimSpace(line);
    auto space = text.find(' ');
    r.proto = std::string(text.substr(0, space));
    r.status = space == std::string_view::npos ? "" : std::string(TrimSpace(text.substr(space + 1)));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(TrimSpace(line.substr(0, colon)));
    std::string value(TrimSpace(line.substr(colon + 1)));
    if (EqualFold(name, "Content-Length")) {
      // A body announced too large is refused before it is read; one that
      // fits is read into a buffer of its size.
      unsigned long long length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) {
        if (length > x->maxBody) {
          x->tooLarge = true;
          return 0;
        }
        r.body.reserve(static_cast<size_t>(length));
      }
    }
    r.header.Add(std::move(name), std::move(value));
  }
  r.head.append(line);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  std::string& head = static_cast<Exchange*>(user)->response.request_head;
  // libcurl may send a request again on a fresh connection; keep the last.
  if (head.ends_with("\r\n\r\n")) head.clear();
  head.append(data, size);
  return 0;
}

// The errors of a request: `Get "<url>": <reason>`, for the method and URL
// it has reached (they change as redirects are followed).
struct RequestFailure {
  const std::string& method;
  const std::string& url;

  Error operator()(std::string_view reason, const Error* kind = nullptr) const {
    std::string text = fmt::format("{} {}: {}", OpName(method), Quote(url), reason);
    return kind != nullptr ? errors::OfKind(*kind, std::move(text)) : Error(std::move(text));
  }
};

// The error of a request whose caller's context ended or whose time limit
// passed. The context's reason stays the cause, so callers can tell a
// cancelled request from one that failed.
Error Ended(const Context& ctx, const RequestFailure& fail, std::chrono::milliseconds timeout) {
  if (ctx.Done()) return errors::WithCause(fail(ctx.Reason()->Text()).Text(), *ctx.Reason());
  return errors::WithCause(fail(fmt::format("request time-out of {} exceeded", DurationText(timeout))).Text(),
                           ErrDeadlineExceeded);
}

// A URL that libcurl cannot use, or one of another scheme than http and
// https, makes a request that cannot be sent at all.
void CheckURL(const std::string& url, const RequestFailure& fail) {
  CURLU* u = curl_url();
  if (u == nullptr) throw Error("curl: cannot create a URL handle");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) throw fail(curl_url_strerror(rc), &ErrInvalidRequest);
  if (s != "http" && s != "https")
    throw fail(fmt::format("unsupported protocol scheme {}", Quote(s)), &ErrInvalidRequest);
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The request's header lines for libcurl; they stay the same across
// redirects.
struct HeaderLines {
  explicit HeaderLines(const Headers& header) {
    std::string line;
    for (const auto& [name, value] : header.All()) {
      line.assign(name);
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Expect:");
  }
  ~HeaderLines() { curl_slist_free_all(list); }
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;

  curl_slist* list = nullptr;
};

// Where the request goes next: the method and URL it was given, then those
// of each redirect followed.
struct Target {
  std::string method;
  std::string url;
  // The body is sent from where it lies; a redirect that turns the request
  // into a GET drops it.
  const std::string* body = nullptr;

  // 307 and 308 repeat the request at the location; the other redirects
  // fetch it with a GET (a HEAD stays one) and without the body.
  void Follow(std::string location, int code) {
    url = std::move(location);
    if (code != 307 && code != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body = nullptr;
    }
  }
};

// The location of an answer that redirects to the same origin, which the
// request follows; none for an answer to keep (not a redirect, or one
// elsewhere or unreadable).
std::optional<std::string> SameOriginRedirect(int code, const char* location, const std::string& from) {
  if (!IsRedirect(code) || location == nullptr) return std::nullopt;
  try {
    if (!urlutil::Parse(from).SameOrigin(urlutil::Parse(location))) return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
  return std::string(location);
}

}  // namespace

struct HTTPClient::Transport {
  // An easy handle configured once with everything that every exchange
  // shares (protocols, callbacks, certificate checks); an exchange sets
  // only its URL, method, body, headers and cookie store. The multi handle
  // lets a stop request wake the transfer at once.
  struct Conn {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    Exchange exchange;  // what the callbacks fill; reset for each exchange
    char errbuf[CURL_ERROR_SIZE] = {0};

    explicit Conn(bool verifyNone) : multi(curl_multi_init()), easy(curl_easy_init()) {
      if (multi == nullptr || easy == nullptr) return;
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
      curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
      curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &OnDebug);
      curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &exchange);
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verifyNone ? 0L : 1L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verifyNone ? 0L : 2L);
    }
    ~Conn() {
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Sets up one exchange with the target: its URL, cookie store, method,
    // body and headers, and a fresh record of what comes back.
    void Prepare(const Context& attempt, size_t maxBody, const Target& target, const HeaderLines& headers,
                 CURLSH* cookies) {
      exchange = Exchange();
      exchange.ctx = &attempt;
      exchange.maxBody = maxBody;
      errbuf[0] = '\0';

      curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
      curl_easy_setopt(easy, CURLOPT_SHARE, cookies);
      // An empty cookie file reads nothing and switches the cookie engine on
      // for the shared store.
      if (cookies != nullptr) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");

      // The method from a plain GET on: what the previous exchange of the
      // handle set does not carry over.
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
      const std::string& method = target.method;
      const std::string* body = target.body;
      if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (method != "GET") {
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body != nullptr || method == "POST") {
          curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
          curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
        }
      }
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    }

    // What a transfer came to: aborted when the attempt's context ended
    // first, else libcurl's result.
    struct Outcome {
      bool aborted = false;
      CURLcode result = CURLE_OK;
    };

    // Runs the prepared exchange on this thread; a stop request wakes the
    // poll so that cancellation does not wait for libcurl's next progress
    // call.
    Outcome Perform(const Context& attempt, bool cookies) {
      Outcome outcome;
      curl_multi_add_handle(multi, easy);
      {
        std::stop_callback wake(attempt.StopToken(), [m = multi] { curl_multi_wakeup(m); });
        int running = 1;
        while (true) {
          curl_multi_perform(multi, &running);
          if (running == 0) break;
          if (attempt.Done()) {
            outcome.aborted = true;
            break;
          }
          int waitMs = 1000;
          if (auto left = attempt.Remaining()) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
            waitMs = static_cast<int>(std::clamp<long long>(ms, 0, waitMs));
          }
          curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        }
        if (!outcome.aborted) {
          int left = 0;
          while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) outcome.result = msg->data.result;
          }
        }
      }
      curl_multi_remove_handle(multi, easy);
      // Drops the list of cookie files that switching the engine on left
      // behind; the shared store itself stays.
      if (cookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
      return outcome;
    }

    // The status code of the answer, and where it redirects to (none when
    // it does not).
    int StatusCode() const {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      return static_cast<int>(code);
    }
    const char* RedirectURL() const {
      char* location = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
      return location;
    }

    // An exchange that brought no whole answer fails the request: the
    // caller's context or the time limit ended it, the body was too large,
    // or libcurl failed.
    void ThrowUnlessAnswered(const Outcome& outcome, const Context& ctx, const RequestFailure& fail,
                             std::chrono::milliseconds timeout) const {
      if (outcome.aborted || outcome.result == CURLE_ABORTED_BY_CALLBACK) throw Ended(ctx, fail, timeout);
      if (exchange.tooLarge) {
        throw fail(fmt::format("response body larger than {} bytes", exchange.maxBody), &ErrResponseTooLarge);
      }
      if (outcome.result != CURLE_OK) {
        throw fail(errbuf[0] != '\0' ? std::string(TrimSpace(errbuf)) : curl_easy_strerror(outcome.result));
      }
    }
  };

  // A handle pair taken from the pool for one request. It goes back
  // detached from the request's cookie store, which may be gone by the time
  // the pair is used again, and from its headers and body.
  class Lease {
   public:
    explicit Lease(Transport& transport) : transport_(transport), conn_(transport.Take()) {}
    ~Lease() {
      curl_easy_setopt(conn_->easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
      curl_easy_setopt(conn_->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_easy_setopt(conn_->easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
      curl_easy_setopt(conn_->easy, CURLOPT_HTTPGET, 1L);
      conn_->exchange = Exchange();
      transport_.Give(std::move(conn_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    Transport& transport_;
    std::unique_ptr<Conn> conn_;
  };

  explicit Transport(bool verifyNone) : sslVerifyNone(verifyNone) { GlobalInit(); }

  // Each handle pair keeps the connections it opened, so taking a pair from
  // the pool reuses them.
  std::unique_ptr<Conn> Take() {
    {
      std::lock_guard guard(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>(sslVerifyNone);
    if (c->multi == nullptr || c->easy == nullptr) throw Error("curl: cannot create a handle");
    return c;
  }

  void Give(std::unique_ptr<Conn> c) {
    std::lock_guard guard(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }

  static constexpr size_t kMaxIdle = 100;
  const bool sslVerifyNone;
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
};

struct HTTPClient::CookieJar {
  CookieJar() {
    GlobalInit();
    share = curl_share_init();
    if (share == nullptr) throw Error("curl: cannot create a cookie store");
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CookieJar::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CookieJar::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieJar() { curl_share_cleanup(share); }
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CookieJar*>(user)->locks[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CookieJar*>(user)->locks[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> locks;
};

HTTPClient::HTTPClient(bool sslVerifyNone, Duration timeout, size_t max_response_body)
    : transport_(std::make_shared<Transport>(sslVerifyNone)),
      timeout_(timeout),
      max_response_body_(max_response_body) {}

void HTTPClient::InitializeCookieJar() { jar_ = std::make_shared<CookieJar>(); }

Response HTTPClient::Do(const Context& ctx, const Request& request) const {
  const Context attempt = timeout_.count() > 0 ? ctx.WithTimeout(timeout_) : ctx;
  Target target{request.method, request.url, request.body ? &*request.body : nullptr};
  const RequestFailure fail{target.method, target.url};
  Transport::Lease conn(*transport_);
  const HeaderLines headers(request.header);
  CURLSH* cookies = jar_ ? jar_->share : nullptr;

  for (int redirects = 0;; ++redirects) {
    CheckURL(target.url, fail);
    if (attempt.Done()) throw Ended(ctx, fail, timeout_);
    conn->Prepare(attempt, max_response_body_, target, headers, cookies);
    conn->ThrowUnlessAnswered(conn->Perform(attempt, cookies != nullptr), ctx, fail, timeout_);

    Response& response = conn->exchange.response;
    response.status_code = conn->StatusCode();
    auto next = SameOriginRedirect(response.status_code, conn->RedirectURL(), target.url);
    if (!next) return std::move(response);
    if (redirects == 10) throw fail("stopped after 10 redirects");
    target.Follow(std::move(*next), response.status_code);
  }
}

}  // namespace varnel::util::rest
