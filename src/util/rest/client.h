// The JSON-over-HTTPS client beneath the platform and iMedOne clients. An
// endpoint is named by a URI template and its variables; the client resolves
// it against its base URL, sends the request value as JSON, maps the HTTP
// status to success, a permanent or a temporary failure, decodes the answer,
// retries temporary failures once a second within three times the request
// time-out, limits the requests in flight, runs a before-request hook and
// logs one "request" record per attempt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/json/json.h"
#include "util/rest/http.h"
#include "util/urlutil/urlutil.h"

namespace varnel::util::rest {

// Permanent failures for these statuses, tested by identity through any
// wrapping.
inline const Error ErrBadRequest{errors::kSentinel, "BadRequest"};
inline const Error ErrUnauthorized{errors::kSentinel, "Unauthorized"};
inline const Error ErrForbidden{errors::kSentinel, "Forbidden"};
inline const Error ErrNotFound{errors::kSentinel, "NotFound"};
inline const Error ErrUnprocessableEntity{errors::kSentinel, "UnprocessableEntity"};

// A request whose retry window ended; holds the last temporary error (its
// cause).
class ErrTemporary : public TypedError<ErrTemporary> {
 public:
  explicit ErrTemporary(const Error& last)
      : TypedError(fmt::format("temporary error: {}", last.Text()), nullptr, last.Clone()) {}
  const Error& Last() const { return *Cause(); }
};

// A request whose retry limit (MaxRetries) was reached, each attempt a
// temporary failure; holds the last one (its cause).
class ErrRetriesExceeded : public TypedError<ErrRetriesExceeded> {
 public:
  ErrRetriesExceeded(int maxRetries, const Error& last)
      : TypedError(fmt::format("max retries ({}) exceeded: {}", maxRetries, last.Text()), nullptr, last.Clone()) {}
};

// Whether the failure, anywhere in its chain of wrapped errors, is one a
// later try may not meet: the platform answered with a server error (or no
// usable status) until the retries were spent, a request timed out, or the
// server could not be reached.
bool IsTemporary(const Error& err);

// Error bodies of a 400 answer.
struct ErrorWithCodeAndMessage {
  std::string code;
  std::string message;
};
struct DescriptiveErrorResponse {
  std::vector<ErrorWithCodeAndMessage> errors;
};
struct DescriptiveErrorResponseFullMessage {
  std::string full_message;
  json::Json errors;  // field name -> message
};
void from_json(const json::Json& j, ErrorWithCodeAndMessage& e);
void from_json(const json::Json& j, DescriptiveErrorResponse& e);
void from_json(const json::Json& j, DescriptiveErrorResponseFullMessage& e);

// The request value of a verb: any value with a to_json, encoded when the
// call is made (an encoding failure fails the call before anything is
// sent), or nothing.
class Body {
 public:
  Body() = default;
  Body(std::nullptr_t) {}  // NOLINT: no body
  template <class T>
  Body(const T& value) : text_(json::Encode(value)) {}  // NOLINT: any JSON value
  // A body whose JSON text the caller wrote: one that frames megabytes
  // writes them once.
  static Body Written(std::string json) {
    Body b;
    b.text_ = RequestBody(std::move(json));
    return b;
  }
  const RequestBody& Text() const { return text_; }

 private:
  RequestBody text_;
};

// Where a verb decodes the answer: a value with a from_json (members that it
// lacks are ignored), or nothing when the answer is not wanted.
class Into {
 public:
  Into() = default;
  Into(std::nullptr_t) {}  // NOLINT: answer not wanted
  template <class T>
  Into(T* out) {  // NOLINT
    if (out != nullptr) decode_ = [out](std::string_view text) { json::Decode(text, *out); };
  }
  explicit operator bool() const { return static_cast<bool>(decode_); }
  void Decode(std::string_view text) const { decode_(text); }

 private:
  std::function<void(std::string_view)> decode_;
};

class Client;

// Requests of one client that may run at once unless its options say
// otherwise; more wait for a free place.
inline constexpr int kDefaultMaxConcurrentRequests = 100;

struct ClientOptions {
  std::string BaseURL;
  bool SSLVerifyNone = false;
  std::chrono::milliseconds RequestTimeout{0};  // zero: 30 seconds
  bool LogHTTPRequests = false;
  int MaxRetries = 0;             // 0 or less: as many attempts as the window allows
  int MaxConcurrentRequests = 0;  // 0 or less: kDefaultMaxConcurrentRequests
  // For tests: the pause between attempts (zero: one second);
  // the clock of the retry window and the pauses (nullptr: the system's);
  // the largest answer body read (zero: kMaxResponseBody).
  std::chrono::milliseconds retry_interval{0};
  const util::Clock* clock = nullptr;
  size_t max_response_body = 0;

  // Throws the URL parser's error when BaseURL does not parse.
  Client New(std::string userAgent, std::string accountName) const;
};

class Client {
 public:
  // Runs before every attempt under the attempt's context; may add headers
  // to the request or send requests of its own with the HTTP client. An
  // error it throws fails the request permanently.
  using BeforeRequestHandler = std::function<void(const Context&, HTTPClient&, Request&)>;
  using Variables = urlutil::Variables;

  // Copies share the transport, the limit of concurrent requests and the
  // hook's lock; the cookie store slot and the hook belong to each copy.
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;

  void InitializeCookieJar() { client_.InitializeCookieJar(); }
  // Waits until no hook of this client or its copies runs.
  void SetBeforeRequestHandler(BeforeRequestHandler hook);

  void GetJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, Into result = {});
  void DeleteJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, Into result = {});
  void PostJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, const Body& request,
                Into result = {});
  void PutJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, const Body& request, Into result = {});
  void PatchJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, const Body& request,
                 Into result = {});

  const urlutil::URL& BaseURL() const { return baseURL_; }
  const std::string& UserAgent() const { return userAgent_; }
  // The account named in the request log.
  const std::string& AccountName() const { return accountName_; }

 private:
  friend struct ClientOptions;
  struct Shared;
  struct Attempt {
    bool permanent = false;
    ErrorPtr err;
  };

  Client(urlutil::URL baseURL, std::string userAgent, std::string accountName, const ClientOptions& options);

  void Verb(const Context& ctx, std::string_view method, std::string_view tmpl, const Variables& vars,
            const RequestBody& body, const Into& result);
  void requestWithRetry(const Context& ctx, const std::string& method, const std::string& url, const RequestBody& body,
                        const Into& result);
  Attempt requestWithoutRetry(const Context& window, const std::string& method, const std::string& url,
                              const RequestBody& body, const Into& result);

  urlutil::URL baseURL_;
  std::string userAgent_;
  HTTPClient client_;
  BeforeRequestHandler beforeRequestHandler_;
  std::string accountName_;
  bool logHTTPRequests_ = false;
  int maxRetries_ = 0;
  std::chrono::milliseconds request_timeout_;
  std::chrono::milliseconds retry_interval_;
  const util::Clock* clock_;
  std::shared_ptr<Shared> shared_;  // semaphore and hook lock
};

}  // namespace varnel::util::rest
