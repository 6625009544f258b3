/*
 * Checks how a signed-in token is obtained, reused and renewed for outgoing requests. Each request
 * passes through BeforeRequestHandler, which signs in if there is no valid token and then lets a
 * callback write the token into the header. Tokens are numbered by sign-in attempt and expire on a
 * manual clock, so a token's name tells which attempt produced it.
 */
#include "quessa/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/errors.h"
#include "testing/log_capture.h"

namespace varnel::quessa::auth {
namespace {

using namespace std::chrono_literals;
using util::Time;

inline const Error ErrSignInRefused{errors::kSentinel, "refused"};

// A refresher whose sign-in hands out "t1", "t2", … valid for ten minutes
// of the manual clock, or fails while `fail` is set.
class AuthTest : public ::testing::Test {
 protected:
  // The callbacks capture this, so the result must not outlive the fixture.
  Auth<std::string> Make() {
    return Auth<std::string>(
        [this](const util::Context&, util::rest::HTTPClient&, const std::string& userAgent) {
          // Counted before the possible failure, so failed attempts use up a number too.
          ++refreshes_;
          user_agent_ = userAgent;
          if (fail_) throw errors::Wrap(ErrSignInRefused, "sign-in");
          return Refreshed<std::string>{"t" + std::to_string(refreshes_), clock_.Now().Add(10min)};
        },
        [](util::rest::Request& r, const std::string& token) { r.header.Set("Token", token); }, clock_);
  }

  // The token that one request got.
  std::string Send(Auth<std::string>& auth) {
    util::rest::Request request{"POST", "http://127.0.0.1/", {}, std::nullopt};
    request.header.Set("User-Agent", "agent/1");
    auth.BeforeRequestHandler(ctx_, http_, request);
    return request.header.Get("Token").value_or("(none)");
  }

  util::ManualClock clock_{Time::FromUnix(1738310400)};
  util::rest::HTTPClient http_{false, 1s};
  util::Context ctx_;
  // Atomic, because the concurrent test sends from several threads.
  std::atomic<int> refreshes_{0};
  std::string user_agent_;
  bool fail_ = false;
  testing::LogCapture log_;
};

TEST_F(AuthTest, SignsInOnceAndAgainOnlyAfterTheExpiry) {
  auto auth = Make();
  EXPECT_EQ(Send(auth), "t1");
  EXPECT_EQ(user_agent_, "agent/1");
  clock_.Advance(10min);  // the expiry itself is still valid
  EXPECT_EQ(Send(auth), "t1");
  clock_.Advance(1ns);
  EXPECT_EQ(Send(auth), "t2");
  EXPECT_EQ(Send(auth), "t2");
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(log_.Named("refreshing token").size(), 2u);

  // The clock has not moved since t2 was issued, so only the reset can explain a new token.
  auth.Reset();
  EXPECT_EQ(Send(auth), "t3");
}

TEST_F(AuthTest, AFailedSignInFailsTheRequestAndTheNextOneTriesAgain) {
  auto auth = Make();
  fail_ = true;
  // The failure is not remembered: the second request signs in again. These attempts take numbers
  // 1 and 2, so the first success is t3.
  for (int i = 0; i < 2; ++i) {
    ErrorPtr err = testing::CatchError([&] { Send(auth); });
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), "failed to refresh OAuth2 API token: sign-in: refused");
    EXPECT_TRUE(errors::Is(*err, ErrSignInRefused));
  }
  fail_ = false;
  EXPECT_EQ(Send(auth), "t3");
  EXPECT_EQ(refreshes_, 3);
}

TEST_F(AuthTest, ConcurrentRequestsShareOneSignIn) {
  auto auth = Make();
  std::vector<std::string> tokens(16);
  {
    // The threads join at the end of this block, so the checks below see finished results. Each
    // thread writes only its own element of a vector that is no longer resized.
    std::vector<std::jthread> threads;
    for (auto& token : tokens) threads.emplace_back([&] { token = Send(auth); });
  }
  EXPECT_EQ(refreshes_, 1);
  for (const auto& token : tokens) EXPECT_EQ(token, "t1");
}

}  // namespace
}  // namespace varnel::quessa::auth
