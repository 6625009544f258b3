/*
 * Checks what a signed-in client sends as a ping and what it makes of the answer, with the
 * platform double on the other side. The fixture signs in and clears the request log, so the log
 * then holds the pings alone. Where a test needs an answer other than the double's own, it scripts
 * one with AddFailure before it pings. It then compares the returned interval or error with its
 * expectation, and some tests also check the logged request and the upload the double recorded.
 * RegistrationPing hands its error back in the result, while PingWithError throws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/errors.h"
#include "trelvo/api/api.h"
#include "trelvo/api/fixture.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {
namespace {

using namespace std::chrono_literals;
using testing::CatchError;
using testing::Failure;
using testing::TextOf;

class PingTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The limit of 2 decides the retry case below: a 503 scripted for two times uses it up and
    // ends as "max retries (2) exceeded".
    in_ = SignIn("Alice", "secret", "", /*maxRetries=*/2);
    Platform().ClearRequests();
  }
  SignedIn in_;
};

struct IntervalCase {
  const char* name;
  const char* answer;  // the ping's answer; nullptr: the double's own (30 s)
  std::chrono::seconds interval;
};
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.name; }

class PingIntervalTest : public PingTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(PingIntervalTest, IntervalFollowsTheAnswer) {
  if (GetParam().answer != nullptr) {
    // The answer goes in as raw text, not as a Json value, so the client parses each case exactly
    // as it is written in the table.
    Failure f = Failure::Answer("POST", "/ping$", nullptr);
    f.body_text = GetParam().answer;
    f.apply = true;  // the ping is still carried out and logged as an upload
    Platform().AddFailure(f);
  }

  PingResult result = in_.api->RegistrationPing(ctx_);

  // An interval that is zero, negative, null or absent is no error: the ping counts as done and
  // the default of 60 s applies.
  EXPECT_EQ(TextOf(result.error), "<no error>");
  EXPECT_EQ(result.interval, GetParam().interval);
  auto pings = Platform().Requests({.path = "/ping$"});
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].Line(), "POST /api/third_party_integrations/v1/4711/ping");
  // Compared as text, so the member order is fixed too. A plain ping sends its status as an empty
  // text and has no error_message.
  EXPECT_EQ(pings[0].body, R"({"access_token":")" + in_.api->AccessToken + R"(","application_status":""})");
  // This holds for scripted answers only because of apply: the double has to carry out the ping to
  // record an upload.
  auto uploads = Platform().Uploads("ping");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["token_valid"], true);
}

INSTANTIATE_TEST_SUITE_P(Answers, PingIntervalTest,
                         ::testing::Values(IntervalCase{"Seeded", nullptr, 30s},
                                           IntervalCase{"Thirty", R"({"ping_interval_seconds": 30})", 30s},
                                           IntervalCase{"Zero", R"({"ping_interval_seconds": 0})", 60s},
                                           IntervalCase{"Missing", R"({})", 60s},
                                           IntervalCase{"Null", R"({"ping_interval_seconds": null})", 60s},
                                           IntervalCase{"Empty", R"(null)", 60s},
                                           // A broken or hostile answer must not make the pinger spin.
                                           IntervalCase{"Negative", R"({"ping_interval_seconds": -5})", 60s},
                                           IntervalCase{"Large", R"({"ping_interval_seconds": 86400})", 86400s},
                                           // Bounded at a day before it becomes a duration: ten
                                           // billion seconds overflow the clock's nanoseconds.
                                           IntervalCase{"AboveADay", R"({"ping_interval_seconds": 86401})", 86400s},
                                           IntervalCase{"Huge", R"({"ping_interval_seconds": 10000000000})", 86400s},
                                           IntervalCase{"Largest", R"({"ping_interval_seconds": 9223372036854775807})",
                                                        86400s}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailedPingCase {
  const char* name;
  Failure failure;
  // Used as a fmt pattern for the start of the error text: a {} takes the ping's URL, and a
  // pattern without one is compared as it stands.
  const char* error;  // the error's text after "POST <url>"
};
void PrintTo(const FailedPingCase& c, std::ostream* os) { *os << c.name; }

class FailedPingTest : public PingTest, public ::testing::WithParamInterface<FailedPingCase> {};

TEST_P(FailedPingTest, GivesTheDefaultIntervalAndTheError) {
  Platform().AddFailure(GetParam().failure);

  PingResult result = in_.api->RegistrationPing(ctx_);

  // The result carries an interval even when the ping failed, so a caller can wait before the next
  // one without a special case.
  EXPECT_EQ(result.interval, 60s);
  ASSERT_TRUE(result.error);
  std::string url = Platform().BaseURL() + "api/third_party_integrations/v1/4711/ping";
  // Only the start is compared, since the JSON parser's own words follow "json: ". The pattern is
  // a test parameter, which is why fmt needs runtime() here.
  EXPECT_THAT(result.error->Text(), ::testing::StartsWith(fmt::format(fmt::runtime(GetParam().error), url)));
}

Failure NotJSON() {
  Failure f;
  f.method = "POST";
  f.path = "/ping$";
  f.mode = "nonjson";
  return f;
}

// The 503 is retried until the limit; the 401 and the unreadable answers are permanent, so one
// scripted failure is enough. An interval of 1.5 is neither rounded nor replaced by the default
// without notice: it is an error, unlike 0 or null.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailedPingTest,
    ::testing::Values(
        FailedPingCase{"Unavailable", Failure::Status("POST", "/ping$", 503, 2),
                       "max retries (2) exceeded: POST {}: 503"},
        FailedPingCase{"UnknownToken", Failure::Status("POST", "/ping$", 401),
                       "permanent error: POST {}: Unauthorized"},
        FailedPingCase{
            "IntervalAFraction", Failure::Answer("POST", "/ping$", Json::parse(R"({"ping_interval_seconds": 1.5})")),
            "permanent error: json: member \"ping_interval_seconds\": cannot unmarshal number 1.5 into integer"},
        FailedPingCase{"NotJSON", NotJSON(), "permanent error: json: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PingTest, ErrorPingSendsTheWholeTextWithItsPrefixes) {
  // Each Wrap puts its text in front, so the inner one gives "mllp: dial: connection refused" and
  // the outer one adds "error during polling: " before that.
  Error err = errors::Wrap(errors::Wrap(Error("connection refused"), "mllp: dial"), "error during polling");

  in_.api->PingWithError(ctx_, err);

  auto uploads = Platform().Uploads("ping");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["application_status"], "warning");
  EXPECT_EQ(uploads[0]["error_message"], "error during polling: mllp: dial: connection refused");
  EXPECT_EQ(uploads[0]["token_valid"], true);
  auto pings = Platform().Requests({.path = "/ping$"});
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(
      pings[0].body,
      R"({"access_token":")" + in_.api->AccessToken +
          R"(","application_status":"warning","error_message":"error during polling: mllp: dial: connection refused"})");
}

TEST_F(PingTest, ErrorPingGivesOnlyTheRequestError) {
  // The answer is read but not used: an empty one is fine, one that is not
  // JSON is not.
  Failure empty = Failure::Answer("POST", "/ping$", nullptr);
  empty.body_text = "";
  Platform().AddFailure(empty);
  EXPECT_EQ(TextOf(CatchError([&] { in_.api->PingWithError(ctx_, Error("boom")); })), "<no error>");

  Platform().AddFailure(NotJSON());
  auto err = CatchError([&] { in_.api->PingWithError(ctx_, Error("boom")); });
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::StartsWith("permanent error: json: "));

  // No failure is scripted for this step: the double itself refuses a token it does not know. The
  // token is read from the client at each ping, so the change takes effect at once.
  in_.api->AccessToken = "tok-unknown";
  err = CatchError([&] { in_.api->PingWithError(ctx_, Error("boom")); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, util::rest::ErrUnauthorized));
}

}  // namespace
}  // namespace varnel::trelvo::api
