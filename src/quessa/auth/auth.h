// Token refresh before requests: a REST client's before-request hook that
// signs in when there is no valid token, keeps the token until the expiry
// that the sign-in named and puts it into every request.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "util/clock.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logging/slog.h"
#include "util/rest/http.h"
#include "util/time.h"

namespace varnel::quessa::auth {

// What a sign-in gives: the token and the time it stops being valid.
template <class Token>
struct Refreshed {
  Token token;
  util::Time expiresAt;
};

template <class Token>
class Auth {
 public:
  // Signs in with the REST client's HTTP client under the attempt's context;
  // the third argument is the request's user agent. Throws on failure.
  using RefreshFunc =
      std::function<Refreshed<Token>(const util::Context&, util::rest::HTTPClient&, const std::string&)>;
  // Adds the token to the outgoing request.
  using AuthFunc = std::function<void(util::rest::Request&, const Token&)>;

  // The clock decides when the token has expired; tests pass their own.
  Auth(RefreshFunc refresh, AuthFunc auth, const util::Clock& clock = util::System())
      : refresh_(std::move(refresh)), auth_(std::move(auth)), clock_(&clock) {}

  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Runs before every attempt. The lock is held through the whole sign-in,
  // so concurrent requests wait for it and then share the new token instead
  // of each signing in.
  void BeforeRequestHandler(const util::Context& ctx, util::rest::HTTPClient& client, util::rest::Request& request) {
    std::lock_guard lock(mu_);
    if (expires_at_.Before(clock_->Now())) {
      util::logging::LogInfo("refreshing token");
      try {
        Refreshed<Token> fresh = refresh_(ctx, client, request.header.Get("User-Agent").value_or(""));
        token_ = std::move(fresh.token);
        expires_at_ = fresh.expiresAt;
      } catch (...) {
        ErrorPtr cause = errors::FromException(std::current_exception());
        throw errors::Wrap(*cause, "failed to refresh OAuth2 API token");
      }
    }
    auth_(request, token_);
  }

  // Makes the next request sign in again.
  void Reset() {
    std::lock_guard lock(mu_);
    expires_at_ = util::Time();
  }

 private:
  RefreshFunc refresh_;
  AuthFunc auth_;
  const util::Clock* clock_;
  std::mutex mu_;
  Token token_{};
  util::Time expires_at_;  // the zero time: no token yet
};

}  // namespace varnel::quessa::auth
