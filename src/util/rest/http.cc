#include "util/rest/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <stop_token>

#include "util/ascii.h"
#include "util/quote.h"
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

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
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

// A URL that libcurl cannot use, or one of another scheme than http and
// https, makes a request that cannot be sent at all.
template <class Fail>
void CheckURL(const std::string& url, Fail& fail) {
  CURLU* u = curl_url();
  if (u == nullptr) throw Error("curl: cannot create a URL handle");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) throw fail(curl_url_strerror(rc), &ErrInvalidRequest);
  if (s != "http" && s != "https") throw fail(fmt::format("unsupported protocol scheme {}", Quote(s)), &ErrInvalidRequest);
}

bool IsRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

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
    : transport_(std::make_shared<Transport>(sslVerifyNone)), timeout_(timeout), max_response_body_(max_response_body) {}

void HTTPClient::InitializeCookieJar() { jar_ = std::make_shared<CookieJar>(); }

Response HTTPClient::Do(const Context& ctx, const Request& request) const {
  const Context attempt = timeout_.count() > 0 ? ctx.WithTimeout(timeout_) : ctx;
  std::string method = request.method;
  std::string url = request.url;
  // The body is sent from where it lies; a redirect that turns the request
  // into a GET drops it.
  const std::string* body = request.body ? &*request.body : nullptr;

  auto fail = [&](std::string_view reason, const Error* kind = nullptr) -> Error {
    std::string text = fmt::format("{} {}: {}", OpName(method), Quote(url), reason);
    return kind != nullptr ? errors::OfKind(*kind, std::move(text)) : Error(std::move(text));
  };
  // The context's reason stays the cause, so callers can tell a cancelled
  // request from one that failed.
  auto ended = [&]() -> Error {
    if (ctx.Done()) return errors::WithCause(fail(ctx.Reason()->Text()).Text(), *ctx.Reason());
    return errors::WithCause(fail(fmt::format("request time-out of {} exceeded", DurationText(timeout_))).Text(),
                             ErrDeadlineExceeded);
  };

  auto conn = transport_->Take();
  CURL* easy = conn->easy;
  CURLM* multi = conn->multi;
  // The handle pair goes back to the pool detached from this copy's cookie
  // store, which may be gone by the time the pair is used again, and from
  // this request's headers and body.
  struct GiveBack {
    Transport* transport;
    std::unique_ptr<Transport::Conn>& conn;
    ~GiveBack() {
      curl_easy_setopt(conn->easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
      curl_easy_setopt(conn->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_easy_setopt(conn->easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
      curl_easy_setopt(conn->easy, CURLOPT_HTTPGET, 1L);
      conn->exchange = Exchange();
      transport->Give(std::move(conn));
    }
  } giveBack{transport_.get(), conn};

  // The header lines stay the same across redirects.
  struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
  } headers;
  std::string line;
  for (const auto& [name, value] : request.header.All()) {
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  headers.list = curl_slist_append(headers.list, "Expect:");

  for (int redirects = 0;; ++redirects) {
    CheckURL(url, fail);
    if (attempt.Done()) throw ended();
    Exchange& x = conn->exchange;
    x = Exchange();
    x.ctx = &attempt;
    x.maxBody = max_response_body_;
    conn->errbuf[0] = '\0';

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, jar_ ? jar_->share : static_cast<CURLSH*>(nullptr));
    // An empty cookie file reads nothing and switches the cookie engine on
    // for the shared store.
    if (jar_) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");

    // The method from a plain GET on: what the previous exchange of the
    // handle set does not carry over.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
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

    // The transfer runs on this thread; a stop request wakes the poll so
    // that cancellation does not wait for libcurl's next progress call.
    CURLcode result = CURLE_OK;
    bool aborted = false;
    curl_multi_add_handle(multi, easy);
    {
      std::stop_callback wake(attempt.StopToken(), [multi] { curl_multi_wakeup(multi); });
      int running = 1;
      while (true) {
        curl_multi_perform(multi, &running);
        if (running == 0) break;
        if (attempt.Done()) {
          aborted = true;
          break;
        }
        int waitMs = 1000;
        if (auto left = attempt.Remaining()) {
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
          waitMs = static_cast<int>(std::clamp<long long>(ms, 0, waitMs));
        }
        curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
      }
      if (!aborted) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
        }
      }
    }
    curl_multi_remove_handle(multi, easy);
    // Drops the list of cookie files that switching the engine on left
    // behind; the shared store itself stays.
    if (jar_) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));

    if (aborted || result == CURLE_ABORTED_BY_CALLBACK) throw ended();
    if (x.tooLarge) throw fail(fmt::format("response body larger than {} bytes", max_response_body_), &ErrResponseTooLarge);
    if (result != CURLE_OK) {
      throw fail(conn->errbuf[0] != '\0' ? std::string(TrimSpace(conn->errbuf)) : curl_easy_strerror(result));
    }

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    x.response.status_code = static_cast<int>(code);

    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (!IsRedirect(code) || location == nullptr) return std::move(x.response);
    urlutil::URL from;
    urlutil::URL to;
    try {
      from = urlutil::Parse(url);
      to = urlutil::Parse(location);
    } catch (const Error&) {
      return std::move(x.response);
    }
    if (!from.SameOrigin(to)) return std::move(x.response);
    if (redirects == 10) throw fail("stopped after 10 redirects");
    url = location;
    if (code != 307 && code != 308) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body = nullptr;
    }
  }
}

}  // namespace varnel::util::rest
