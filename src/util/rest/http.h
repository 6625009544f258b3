// The HTTP client beneath the REST client: HTTP/1.1 through libcurl, with
// proxies from the environment, certificate checks, a time limit per
// exchange, pooled connections shared by copies, an optional cookie store
// per copy, and cancellation through the caller's context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/errors.h"

namespace varnel::util::rest {

// A request that libcurl cannot even start (a URL it cannot use).
inline const Error ErrInvalidRequest{errors::kSentinel, "invalid request"};
// An answer whose body is larger than the client's limit.
inline const Error ErrResponseTooLarge{errors::kSentinel, "response body too large"};

// The limit of answer bodies unless a client is given another.
inline constexpr size_t kMaxResponseBody = size_t{64} << 20;

// Header fields in order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of the name with one field.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<Field>& All() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The body of a request: absent, or a text that the attempts of one
// request share instead of copying it (upload bodies run to megabytes).
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::nullopt_t) {}  // NOLINT: no body
  RequestBody(std::string text)   // NOLINT: a body of its own
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  RequestBody(const char* text) : RequestBody(std::string(text)) {}  // NOLINT
  explicit RequestBody(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  bool has_value() const { return text_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  void reset() { text_.reset(); }

 private:
  std::shared_ptr<const std::string> text_;
};

struct Request {
  std::string method;
  std::string url;
  Headers header;
  RequestBody body;
};

struct Response {
  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::string proto;   // "HTTP/1.1"
  Headers header;
  std::string body;
  // Status line and header lines as received, ending in an empty line.
  std::string head;
  // Request line and header lines of the request as sent (the last one
  // when redirects were followed), cookies included.
  std::string request_head;
};

class HTTPClient {
 public:
  using Duration = std::chrono::milliseconds;

  HTTPClient(bool sslVerifyNone, Duration timeout, size_t max_response_body = kMaxResponseBody);

  // Gives this copy a new, empty in-memory cookie store. Copies made
  // afterwards share it; copies made before keep theirs.
  void InitializeCookieJar();
  bool HasCookieJar() const { return jar_ != nullptr; }

  // Sends the request and reads the whole answer. Redirects are followed
  // (at most 10) only while they stay on the same scheme, host and port, so
  // credentials and session headers never reach another host; a redirect
  // elsewhere is returned as the answer. Throws an Error of the form
  // `Get "<url>": <reason>` when no answer came: connection or TLS
  // failures, the time limit, the context ending (its reason), or a body
  // above the limit (kind ErrResponseTooLarge).
  Response Do(const Context& ctx, const Request& request) const;

 private:
  struct Transport;
  struct CookieJar;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<CookieJar> jar_;
  Duration timeout_;
  size_t max_response_body_;
};

}  // namespace varnel::util::rest
