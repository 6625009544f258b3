#include "util/sentry/sentry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "testing/errors.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/wait.h"
#include "util/quote.h"
#include "util/rest/client.h"
#include "util/sentry/sentry_internal.h"
#include "util/version.h"

namespace varnel::util::sentry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestServer;
using testing::WaitUntil;

TEST(ParseDsn, PartsAndEnvelopeURL) {
  struct Case {
    std::string dsn;
    std::string url, publicKey, secretKey;
  } cases[] = {
      {"https://0123456789abcdef0123456789abcdef@errors.example.org/42", "https://errors.example.org/api/42/envelope/",
       "0123456789abcdef0123456789abcdef", ""},
      {"http://pub:sec@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/", "pub", "sec"},
      {"https://pub@errors.example.org/sub/path/7/", "https://errors.example.org/sub/path/api/7/envelope/", "pub", ""},
      {"HTTPS://pub@[::1]:443/1", "https://[::1]:443/api/1/envelope/", "pub", ""},
  };
  for (const auto& c : cases) {
    Dsn dsn = ParseDsn(c.dsn);
    EXPECT_EQ(dsn.EnvelopeURL(), c.url) << c.dsn;
    EXPECT_EQ(dsn.publicKey, c.publicKey) << c.dsn;
    EXPECT_EQ(dsn.secretKey, c.secretKey) << c.dsn;
  }
}

TEST(ParseDsn, MalformedDsnsNameTheFaultButNeverTheKeys) {
  struct Case {
    std::string dsn, error;
  } cases[] = {
      {"", "invalid DSN: no scheme"},
      {"secretkey", "invalid DSN: no scheme"},
      {"https://secretkey@host name/1", "invalid DSN: not a URL"},
      {"ftp://secretkey@host/1", "invalid DSN: scheme \"ftp\" is not http or https"},
      {"https://host/1", "invalid DSN: no public key"},
      {"https://:secretkey@host/1", "invalid DSN: no public key"},
      {"https://secretkey@/1", "invalid DSN: no host"},
      {"https://secretkey@host:99999/1", "invalid DSN: port \"99999\" is not a number from 1 to 65535"},
      {"https://secretkey@host:0/1", "invalid DSN: port \"0\" is not a number from 1 to 65535"},
      {"https://secretkey@host", "invalid DSN: no project id"},
      {"https://secretkey@host/", "invalid DSN: no project id"},
      {"https://secretkey@host/project", "invalid DSN: project id \"project\" is not a number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::ErrorText([&] { ParseDsn(c.dsn); }), c.error) << c.dsn;
    if (c.dsn.empty()) continue;  // the client takes it as "switched off"
    ClientOptions o;
    o.Dsn = c.dsn;
    EXPECT_EQ(testing::ErrorText([&] { Client client(o); }), c.error) << c.dsn;
  }
}

TEST(StripURLQueries, CutsQueryAndFragmentOfEveryURL) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET https://api.example.org/patients/by_identifier.json?system=urn%3Aoid%3A1.2&value=4711: 404 Not Found",
       "GET https://api.example.org/patients/by_identifier.json: 404 Not Found"},
      {"Get \"https://h/a?x=1&y=2\": context deadline exceeded", "Get \"https://h/a\": context deadline exceeded"},
      {"two http://a/x?1, and https://b/y#frag.", "two http://a/x, and https://b/y."},
      {"(see https://h/p?q=1)", "(see https://h/p)"},
      {"no query https://h/p/q: fine", "no query https://h/p/q: fine"},
      {"no url ?a=b and ://x?y", "no url ?a=b and ://x?y"},
      {"tab\thttps://h/?secret\nnext", "tab\thttps://h/\nnext"},
      {"x-https://h/?q", "x-https://h/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::StripURLQueries(c.in), c.out) << c.in;
}

// A reporting endpoint that records every envelope it is sent; Hold makes
// it never answer.
class ReportingEndpoint {
 public:
  struct Post {
    std::string path, auth, contentType, body;
  };

  explicit ReportingEndpoint(int status = 200, bool hold = false) {
    server_.Routes().Post(R"(/.*)", [this, status, hold](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        posts_.push_back(
            {req.path, req.get_header_value("X-Sentry-Auth"), req.get_header_value("Content-Type"), req.body});
      }
      if (hold) server_.Hold();
      res.status = status;
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }

  std::string Dsn(const std::string& key = "pubkey") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(server_.Port()) + "/42";
  }
  std::vector<Post> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  size_t Count() const { return Posts().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Post> posts_;
  TestServer server_;
};

// The three lines of an envelope: its header, the item header and the
// event.
struct Parsed {
  nlohmann::json head, item, event;
  std::string eventText;
};

Parsed ParseEnvelope(const std::string& body) {
  Parsed p;
  const size_t first = body.find('\n');
  const size_t second = body.find('\n', first + 1);
  p.head = nlohmann::json::parse(body.substr(0, first));
  p.item = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  p.eventText = body.substr(second + 1);
  if (!p.eventText.empty() && p.eventText.back() == '\n') p.eventText.pop_back();
  p.event = nlohmann::json::parse(p.eventText);
  return p;
}

ClientOptions Options(const std::string& dsn) {
  ClientOptions o;
  o.Dsn = dsn;
  o.AttachStacktrace = true;
  o.Release = "varnel@1.19.0";
  o.Environment = "development";
  return o;
}

TEST(Client, OneEnvelopePerErrorWithTheChainInnermostFirstAndOnlyErrorTexts) {
  ReportingEndpoint endpoint;
  Client client(Options(endpoint.Dsn()));
  ASSERT_TRUE(client.Enabled());

  const Error cause("GET https://api.example.org/by_identifier.json?system=s&value=4711: 503 Service Unavailable");
  const rest::ErrTemporary temporary(cause);
  const Error outer =
      errors::Wrap(errors::Wrap(temporary, "accounts: error authenticating account a"), "runner shutdown");
  const std::string id = client.CaptureException(outer);
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  ASSERT_TRUE(client.Flush(10s));

  auto posts = endpoint.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/42/envelope/");
  EXPECT_EQ(posts[0].contentType, "application/x-sentry-envelope");
  EXPECT_EQ(posts[0].auth,
            std::string("Sentry sentry_version=7, sentry_client=varnel/") + kVersion + ", sentry_key=pubkey");

  Parsed p = ParseEnvelope(posts[0].body);
  EXPECT_EQ(p.head["event_id"], id);
  EXPECT_EQ(p.item["type"], "event");
  EXPECT_EQ(p.item["length"], p.eventText.size());

  const auto& e = p.event;
  std::set<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"event_id", "timestamp", "platform", "level", "release", "environment", "sdk",
                                         "exception"}));
  EXPECT_EQ(e["event_id"], id);
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["release"], "varnel@1.19.0");
  EXPECT_EQ(e["environment"], "development");

  const auto& values = e["exception"]["values"];
  ASSERT_EQ(values.size(), 4u);
  const std::string cut = "GET https://api.example.org/by_identifier.json: 503 Service Unavailable";
  EXPECT_EQ(values[0]["type"], "varnel::Error");
  EXPECT_EQ(values[0]["value"], cut);
  EXPECT_EQ(values[1]["type"], "varnel::util::rest::ErrTemporary");
  EXPECT_EQ(values[1]["value"], "temporary error: " + cut);
  EXPECT_EQ(values[2]["value"], "accounts: error authenticating account a: temporary error: " + cut);
  EXPECT_EQ(values[3]["value"], "runner shutdown: accounts: error authenticating account a: temporary error: " + cut);
  EXPECT_THAT(posts[0].body, Not(HasSubstr("4711")));

  // The frames of the place of capture, outermost caller first, on the
  // outermost error only.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(values[i].contains("stacktrace")) << i;
  const auto& frames = values[3]["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  for (const auto& f : frames) EXPECT_THAT(f["instruction_addr"].get<std::string>(), ::testing::StartsWith("0x"));
  EXPECT_THAT(frames.back()["package"].get<std::string>(), ::testing::EndsWith("util_sentry_test"));
}

// A value a peer chose can make an error text of megabytes, and every link
// of the chain repeats it: each is cut in the middle, keeping what failed
// and why.
TEST(Client, AHugeErrorTextIsReportedCutInTheMiddle) {
  ReportingEndpoint endpoint;
  Client client(Options(endpoint.Dsn()));
  const Error cause("no account for facility " + std::string(1 << 20, 'F'));
  client.CaptureException(errors::Wrap(cause, "runner shutdown"));
  ASSERT_TRUE(client.Flush(10s));
  auto posts = endpoint.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const Parsed p = ParseEnvelope(posts[0].body);
  const auto& values = p.event["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  const std::string inner = values[0]["value"], outer = values[1]["value"];
  EXPECT_EQ(inner, util::ShortenMiddle(cause.Text(), 16 << 10));
  EXPECT_THAT(inner, ::testing::StartsWith("no account for facility FFF"));
  EXPECT_THAT(outer, ::testing::StartsWith("runner shutdown: no account for facility FFF"));
  EXPECT_THAT(outer, HasSubstr("... (" + std::to_string(cause.Text().size() + 17) + " bytes) ..."));
  EXPECT_LE(outer.size(), (16u << 10) + 64);
}

TEST(Client, EveryCaptureIsSentAndWithoutStacktraceOptionNoFrames) {
  ReportingEndpoint endpoint;
  ClientOptions o = Options(endpoint.Dsn());
  o.AttachStacktrace = false;
  o.Release.clear();
  Client client(o);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(client.CaptureException(Error("failure " + std::to_string(i))));
  ASSERT_TRUE(client.Flush(10s));
  auto posts = endpoint.Posts();
  ASSERT_EQ(posts.size(), 3u);
  std::set<std::string> sent;
  for (const auto& post : posts) {
    Parsed p = ParseEnvelope(post.body);
    sent.insert(p.event["event_id"]);
    EXPECT_FALSE(p.event.contains("release"));
    EXPECT_FALSE(p.event["exception"]["values"][0].contains("stacktrace"));
  }
  EXPECT_EQ(sent, ids);
  EXPECT_EQ(ids.size(), 3u);
}

TEST(Client, AnEmptyDsnSendsNothing) {
  Client client(ClientOptions{});
  EXPECT_FALSE(client.Enabled());
  EXPECT_EQ(client.CaptureException(Error("lost")), "");
  EXPECT_TRUE(client.Flush(0ms));
}

TEST(Client, FlushGivesUpAfterItsTimeoutWhenTheEndpointNeverAnswers) {
  ReportingEndpoint endpoint(200, /*hold=*/true);
  ManualClock clock;
  ClientOptions o = Options(endpoint.Dsn());
  o.clock = &clock;
  Client client(o);
  client.CaptureException(Error("stuck"));
  ASSERT_TRUE(WaitUntil([&] { return endpoint.Count() == 1; }));

  auto flushed = std::async(std::launch::async, [&] { return client.Flush(1s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(999ms);
  EXPECT_EQ(clock.Sleepers(), 1u);  // still waiting
  clock.Advance(1ms);
  EXPECT_FALSE(flushed.get());
  // The client goes while the transfer still hangs: that ends it.
}

TEST(Client, RefusedAndUnreachableReportsAreGivenUpAndShownInDebugOutput) {
  testing::StandardErrorCapture err;
  ReportingEndpoint refusing(500);
  ClientOptions o = Options(refusing.Dsn());
  o.Debug = true;
  {
    Client client(o);
    const std::string id = client.CaptureException(Error("refused"));
    EXPECT_TRUE(client.Flush(10s));
    EXPECT_THAT(err.Text(), HasSubstr("[sentry] event " + id + " refused: 500 Internal Server Error\n"));
  }
  o.Dsn = "http://pubkey@127.0.0.1:1/42";
  {
    Client client(o);
    const std::string id = client.CaptureException(Error("unreachable"));
    EXPECT_TRUE(client.Flush(10s));
    EXPECT_THAT(err.Text(), HasSubstr("[sentry] sending event " + id + " failed: "));
  }
  EXPECT_THAT(err.Text(), HasSubstr("[sentry] reporting errors to 127.0.0.1"));
  EXPECT_THAT(err.Text(), Not(HasSubstr("pubkey")));
}

TEST(Client, WithoutDebugNothingIsWritten) {
  testing::StandardErrorCapture err;
  ReportingEndpoint refusing(500);
  Client client(Options(refusing.Dsn()));
  client.CaptureException(Error("quiet"));
  EXPECT_TRUE(client.Flush(10s));
  EXPECT_EQ(err.Text(), "");
}

TEST(Client, EventsBeyondTheQueueLimitAreDropped) {
  ReportingEndpoint endpoint(200, /*hold=*/true);
  ClientOptions o = Options(endpoint.Dsn());
  o.maxQueued = 2;
  Client client(o);
  EXPECT_NE(client.CaptureException(Error("in flight")), "");
  ASSERT_TRUE(WaitUntil([&] { return endpoint.Count() == 1; }));
  EXPECT_NE(client.CaptureException(Error("queued 1")), "");
  EXPECT_NE(client.CaptureException(Error("queued 2")), "");
  EXPECT_EQ(client.CaptureException(Error("dropped")), "");
}

TEST(Hub, CapturesGoToTheClientOfTheLastInitThatSucceeded) {
  ReportingEndpoint endpoint;
  Init(Options(endpoint.Dsn()));
  EXPECT_EQ(testing::ErrorText([] { Init(Options("https://k@host/x")); }),
            "invalid DSN: project id \"x\" is not a number");
  EXPECT_NE(CaptureException(Error("to the endpoint")), "");
  EXPECT_TRUE(Flush(10s));
  EXPECT_EQ(endpoint.Count(), 1u);

  Init(ClientOptions{});
  EXPECT_EQ(CaptureException(Error("nowhere")), "");
  EXPECT_TRUE(Flush(0ms));
  EXPECT_EQ(endpoint.Count(), 1u);
}

}  // namespace
}  // namespace varnel::util::sentry
