/*
 * Drives the REST client against local servers and checks what callers and logs get to see: which
 * statuses and failures are permanent or temporary, how retries, time limits and cancellation end
 * a request, and what goes out on the wire. A test adds routes to server_, starts it, builds a
 * Client with Make and picks up thrown errors with CatchError. Retry pauses run on a manual clock,
 * while attempt time limits and cancellations take real time. Handlers run on the server's
 * threads, so the counters they share with a test are atomic. The log capture collects the request
 * records that Requests reads back.
 */
#include "util/rest/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testing/errors.h"
#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/mllp.h"
#include "testing/threads.h"
#include "testing/wait.h"

namespace varnel::util::rest {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::FindAttr;
using testing::LogCapture;
using testing::TestServer;
using Clock = std::chrono::steady_clock;

// The default name shows whether an answer was decoded: if it still reads "unchanged" after a
// call, nothing was written into the target.
struct Answer {
  std::string name = "unchanged";
  int64_t n = 0;
};
void from_json(const Json& j, Answer& a) {
  json::ReadMember(j, "name", a.name);
  json::ReadMember(j, "n", a.n);
}

struct SignIn {
  std::string user;
  std::string password;
};
// Lets a SignIn be passed directly as a request body. Both fields are nested under user, so
// SignIn{"u", "p"} goes out as {"user":{"pseudonym":"u","password":"p"}}.
void to_json(Json& j, const SignIn& s) {
  j = Json::object();
  json::Put(j, "user", Json{{"pseudonym", s.user}, {"password", s.password}});
}

using testing::CatchError;
using testing::TextOf;

// Clients run on a clock of their own that moves only while they pause
// between attempts, so retry windows and pauses take no real time.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_unique<LogCapture>();
    clock_.SetAutoAdvance(true);
  }
  void TearDown() override {
    // Lets handlers parked in Hold return, so the server can stop even if a test failed before its
    // own Release.
    server_.Release();
    log_.reset();
  }

  // Fills in just what the test left open, so a test can bring its own base URL or clock. Tests
  // that use server_ start it before they call this. The agent and account names given here come
  // back in the checks of headers and log records.
  Client Make(ClientOptions o = {}) {
    if (o.BaseURL.empty()) o.BaseURL = server_.URL("/api/");
    if (o.clock == nullptr) o.clock = &clock_;
    return o.New("varnel-test/1.0", "acct");
  }
  // MaxRetries counts attempts, not repeats: Retries(1) sends a request once, Retries(2) at most
  // twice. With the default options the retry window is the limit instead.
  static ClientOptions Retries(int n) {
    ClientOptions o;
    o.MaxRetries = n;
    return o;
  }

  // The client writes one such record for an attempt, not for a call, so the number of records can
  // be compared with the hits on the server.
  std::vector<util::logging::Record> Requests() const { return log_->Named("request"); }

  std::unique_ptr<LogCapture> log_;
  util::ManualClock clock_;
  Context ctx_;
  // Declared last, so it stops before what its handlers use goes; each test
  // adds its routes and then starts it.
  TestServer server_;
};

TEST_F(ClientTest, StatusesMapToSuccessPermanentAndTemporaryFailures) {
  std::atomic<int> hits{0};
  // The route answers with the status named in its own path, so s/404 gives a 404. A 204 carries
  // no content by definition, so it gets no body.
  server_.Routes().Get(R"(/api/s/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204) res.set_content(R"({"name":"x","n":3})", "application/json");
  });
  server_.Start();
  struct Case {
    int status;
    const Error* kind;  // permanent failure of this kind
    bool success;
  };
  // 200, 201 and 202 are successes. The 4xx codes with a kind are permanent, and errors::Is finds
  // that kind. The rest, including 204, 405 and redirects without a Location, are temporary; as
  // one attempt is allowed, they end as "max retries (1) exceeded".
  const Case cases[] = {{200, nullptr, true},           {201, nullptr, true},
                        {202, nullptr, true},           {400, &ErrBadRequest, false},
                        {401, &ErrUnauthorized, false}, {403, &ErrForbidden, false},
                        {404, &ErrNotFound, false},     {422, &ErrUnprocessableEntity, false},
                        {204, nullptr, false},          {301, nullptr, false},
                        {302, nullptr, false},          {405, nullptr, false},
                        {500, nullptr, false},          {503, nullptr, false}};
  Client client = Make(Retries(1));
  for (const auto& c : cases) {
    hits = 0;
    Answer answer;
    std::string path = "s/" + std::to_string(c.status);
    std::string url = server_.URL("/api/" + path);
    ErrorPtr err = CatchError([&] { client.GetJSON(ctx_, path, {}, &answer); });
    EXPECT_EQ(hits, 1) << c.status;
    if (c.success) {
      EXPECT_EQ(err, nullptr) << c.status << ": " << TextOf(err);
      EXPECT_EQ(answer.name, "x");
      EXPECT_EQ(answer.n, 3);
    } else if (c.kind != nullptr) {
      ASSERT_NE(err, nullptr) << c.status;
      EXPECT_EQ(err->Text(), "permanent error: GET " + url + ": " + c.kind->Text());
      EXPECT_TRUE(errors::Is(*err, *c.kind)) << c.status;
      EXPECT_FALSE(IsTemporary(*err)) << c.status;
      // The failing answer has the same JSON body as a success, and it must not be decoded into
      // the caller's target.
      EXPECT_EQ(answer.name, "unchanged");
    } else {
      ASSERT_NE(err, nullptr) << c.status;
      EXPECT_EQ(err->Text(), fmt::format("max retries (1) exceeded: GET {}: {}", url, c.status));
      EXPECT_TRUE(IsTemporary(*err)) << c.status;
      // Also behind the wrapping of the callers.
      EXPECT_TRUE(IsTemporary(errors::Wrap(errors::Wrap(*err, "upload"), "accounts"))) << c.status;
    }
  }
}

TEST_F(ClientTest, TemporaryFailuresAreRetriedUntilTheWindowEnds) {
  std::atomic<int> hits{0};
  server_.Routes().Get("/api/busy", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 503;
  });
  server_.Start();
  ClientOptions o;
  // On the client's clock: attempts at 0, 21 and 42s; the third pause ends
  // at 63s, past the window, so a fourth never starts. The time limit of an
  // attempt is real and as long as a slow machine needs for an answer.
  o.RequestTimeout = 20s;  // window 60s
  o.retry_interval = 21s;
  Client client = Make(o);
  auto start = clock_.Steady();
  ErrorPtr err = CatchError([&] { client.GetJSON(ctx_, "busy", {}); });
  auto took = clock_.Steady() - start;
  ASSERT_NE(err, nullptr);
  // When the window ends the retries, the caller gets an ErrTemporary that keeps the error of the
  // last attempt. A limit by count ends in a different error, as MaxRetriesCountsAttempts shows.
  const auto* temporary = errors::As<ErrTemporary>(*err);
  ASSERT_NE(temporary, nullptr) << err->Text();
  std::string last = "GET " + server_.URL("/api/busy") + ": 503";
  EXPECT_EQ(temporary->Last().Text(), last);
  EXPECT_EQ(err->Text(), "temporary error: " + last);
  EXPECT_TRUE(IsTemporary(*err));
  EXPECT_EQ(took, 63s);
  EXPECT_EQ(hits, 3);

  auto retries = log_->Named("retrying request");
  // A repeat is logged, a pause is not: three attempts give two records, and the third pause,
  // after which no attempt starts, gives none. The last record says retry 2, with maxRetries 0
  // because no count was set.
  ASSERT_EQ(static_cast<int>(retries.size()), hits - 1);
  const auto& r = retries.back();
  EXPECT_EQ(std::get<std::string>(*FindAttr(r, "error")), last);
  EXPECT_EQ(std::get<int64_t>(*FindAttr(r, "retry")), hits - 1);
  EXPECT_EQ(std::get<int64_t>(*FindAttr(r, "maxRetries")), 0);
  EXPECT_EQ(static_cast<int>(Requests().size()), hits.load());
}

// The pause between attempts watches the caller's context: a stop ends
// the request at once instead of after the pause.
TEST_F(ClientTest, StopDuringTheRetryPauseEndsTheRequestAtOnce) {
  std::atomic<int> hits{0};
  server_.Routes().Get("/api/busy", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 503;
  });
  server_.Start();
  util::ManualClock still;  // the pause lasts until the stop
  ClientOptions o;
  o.clock = &still;
  Client client = Make(o);
  CancelScope scope(ctx_);
  ErrorPtr err;
  std::atomic<bool> done{false};
  std::jthread caller([&] {
    err = CatchError([&] { client.GetJSON(scope.Ctx(), "busy", {}); });
    done = true;
  });
  // Returns once the client sleeps on the manual clock, so the cancel meets the pause and not the
  // request before it.
  ASSERT_TRUE(still.WaitForSleepers(1));
  scope.Cancel();
  bool ended = testing::WaitUntil([&] { return done.load(); });
  if (!ended) still.Advance(1h);  // lets the caller go, so the test can end
  // The caller's thread writes err, so it has to be joined before err is read. It also comes
  // before the assertion, which would leave the test early.
  caller.join();
  ASSERT_TRUE(ended) << "the pause outlived the stop";
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::As<ErrTemporary>(*err), nullptr);
  // The error still names the 503 of the last attempt rather than the cancellation, because the
  // stop ended a pause and not an attempt.
  EXPECT_EQ(err->Text(), "temporary error: GET " + server_.URL("/api/busy") + ": 503");
  EXPECT_EQ(hits, 1);
}

TEST_F(ClientTest, MaxRetriesCountsAttempts) {
  std::atomic<int> hits{0};
  server_.Routes().Get("/api/busy", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 503;
  });
  server_.Start();
  Client client = Make(Retries(2));
  ErrorPtr err = CatchError([&] { client.GetJSON(ctx_, "busy", {}); });
  EXPECT_EQ(TextOf(err), "max retries (2) exceeded: GET " + server_.URL("/api/busy") + ": 503");
  // Running out of attempts does not give an ErrTemporary, which is kept for the end of the window
  // or a stop. IsTemporary covers both, so callers that just want to know whether to try again
  // later should ask that.
  EXPECT_EQ(errors::As<ErrTemporary>(*err), nullptr);
  EXPECT_EQ(hits, 2);
}

TEST_F(ClientTest, SucceedsAfterTemporaryFailures) {
  std::atomic<int> hits{0};
  server_.Routes().Get("/api/flaky", [&](const httplib::Request&, httplib::Response& res) {
    // The first two attempts fail and the third, the last that Retries(3) allows, succeeds. A
    // limit counted one too low would make this call throw.
    if (++hits < 3) {
      res.status = 500;
      return;
    }
    res.set_content(R"({"name":"third"})", "application/json");
  });
  server_.Start();
  Answer answer;
  Client client = Make(Retries(3));
  client.GetJSON(ctx_, "flaky", {}, &answer);
  EXPECT_EQ(answer.name, "third");
  EXPECT_EQ(hits, 3);
}

TEST_F(ClientTest, BadRequestBodiesGiveCodeAndMessage) {
  // The handler reads this by reference. The test changes it only between requests, while no
  // handler runs, so one route serves each case.
  std::string body;
  server_.Routes().Post("/api/events", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(body, "application/json");
  });
  server_.Start();
  std::string prefix = "permanent error: POST " + server_.URL("/api/events") + ": BadRequest";
  // Two shapes of error body are understood. In a list under errors the first entry gives code and
  // message, with member names in any case. A full_message takes the HTTP status 400 as its code
  // and is followed by the field name and text from errors. What fits neither, such as a numeric
  // code, an empty list, an empty full_message or HTML, leaves just the plain kind.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"errors":[{"code":"event_unavailable","message":"Event is gone"},{"code":"x","message":"y"}]})",
       prefix + ", code: event_unavailable, message: Event is gone"},
      {R"({"Errors":[{"Code":"c","Message":"m"}]})", prefix + ", code: c, message: m"},
      {R"({"full_message":"Validation failed","errors":{"name":"is missing"}})",
       prefix + ", code: 400, message: Validation failed name is missing"},
      {R"({"full_message":"Only text"})", prefix + ", code: 400, message: Only text"},
      {R"({"errors":[]})", prefix},
      {R"({"errors":[{"code":5,"message":"m"}]})", prefix},
      {R"({"full_message":"","errors":{"a":"b"}})", prefix},
      {"<html>oops</html>", prefix},
      {"", prefix},
  };
  Client client = Make();
  for (const auto& [b, want] : cases) {
    body = b;
    ErrorPtr err = CatchError([&] { client.PostJSON(ctx_, "events", {}, Json{{"a", 1}}); });
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), want) << b;
    EXPECT_TRUE(errors::Is(*err, ErrBadRequest));
  }
}

TEST_F(ClientTest, AnswerBodies) {
  std::string body;
  std::atomic<int> hits{0};
  server_.Routes().Get("/api/a", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(body, "application/json");
  });
  server_.Start();
  Client client = Make(Retries(1));
  {
    // An empty answer is a success even if the caller wants a value, and the target stays as it
    // was.
    body = "";
    Answer answer;
    client.GetJSON(ctx_, "a", {}, &answer);
    EXPECT_EQ(answer.name, "unchanged");
  }
  {
    // Reading stops after the first JSON value: the unknown member inside it and the second value
    // behind it are ignored.
    body = R"({"name":"first","extra":{"x":[1]}} {"name":"second"})";
    Answer answer;
    client.GetJSON(ctx_, "a", {}, &answer);
    EXPECT_EQ(answer.name, "first");
  }
  {
    body = "not json";
    hits = 0;
    Answer answer;
    ErrorPtr err = CatchError([&] { client.GetJSON(ctx_, "a", {}, &answer); });
    // rfind with position 0 matches at the start only, so this is a test for a prefix and leaves
    // the decoder's further wording open.
    EXPECT_EQ(TextOf(err).rfind("permanent error: json: ", 0), 0u) << TextOf(err);
    EXPECT_EQ(hits, 1);
    // Not wanted, the same answer is no failure.
    EXPECT_EQ(CatchError([&] { client.GetJSON(ctx_, "a", {}); }), nullptr);
  }
  {
    // 1.5 does not fit the integer n. The call has to fail and name the member instead of cutting
    // the value to 1.
    body = R"({"n":1.5})";
    Answer answer;
    ErrorPtr err = CatchError([&] { client.GetJSON(ctx_, "a", {}, &answer); });
    EXPECT_EQ(TextOf(err), "permanent error: json: member \"n\": cannot unmarshal number 1.5 into integer");
  }
}

TEST_F(ClientTest, EndedContextSendsNothing) {
  std::atomic<int> hits{0};
  server_.Routes().Get("/api/a", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  server_.Start();
  Client client = Make();
  // The context is checked before anything is sent, so neither the server nor the request log sees
  // the call. A cancelled context and a deadline one second in the past give the same text.
  std::string want = "temporary error: GET " + server_.URL("/api/a") + ": request cancelled";
  {
    CancelScope scope(ctx_);
    scope.Cancel();
    ErrorPtr err = CatchError([&] { client.GetJSON(scope.Ctx(), "a", {}); });
    ASSERT_NE(err, nullptr);
    EXPECT_NE(errors::As<ErrTemporary>(*err), nullptr);
    EXPECT_EQ(err->Text(), want);
  }
  {
    Context past = ctx_.WithDeadline(std::chrono::steady_clock::now() - 1s);
    EXPECT_EQ(TextOf(CatchError([&] { client.GetJSON(past, "a", {}); })), want);
  }
  EXPECT_EQ(hits, 0);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ClientTest, CancellationDuringARequestEndsItAtOnce) {
  std::atomic<int> hits{0};
  server_.Routes().Get("/api/slow", [&](const httplib::Request&, httplib::Response&) {
    ++hits;
    // Keeps the answer back until TearDown releases it, so the request can end only through the
    // cancel.
    server_.Hold();
  });
  server_.Start();
  Client client = Make();
  CancelScope scope(ctx_);
  // Lets the canceller wait until this thread sleeps. The hit alone shows that the server has the
  // request, not that the caller already waits for the reply.
  const pid_t caller = testing::ThreadId();
  std::atomic<Clock::time_point> cancelled{};
  std::jthread canceller([&] {
    // The server holds the request and the caller waits for the reply.
    EXPECT_TRUE(testing::WaitUntil([&] { return hits > 0; }));
    EXPECT_TRUE(testing::WaitUntilAsleep(caller));
    cancelled = Clock::now();
    scope.Cancel();
  });
  ErrorPtr err = CatchError([&] { client.GetJSON(scope.Ctx(), "slow", {}); });
  // From the stop on: how long the request took to get there depends on
  // the machine's load.
  auto took = Clock::now() - cancelled.load();
  canceller.join();
  ASSERT_NE(err, nullptr);
  const auto* temporary = errors::As<ErrTemporary>(*err);
  ASSERT_NE(temporary, nullptr) << err->Text();
  // Failures of the transfer itself read Get "url": cause, while an unwanted status reads GET url:
  // 503. The cause stays reachable, so errors::Is finds ErrCanceled behind the temporary error.
  EXPECT_EQ(temporary->Last().Text(), "Get \"" + server_.URL("/api/slow") + "\": context canceled");
  EXPECT_TRUE(errors::Is(*err, ErrCanceled));
  EXPECT_LT(took, 700ms);
  EXPECT_EQ(hits, 1);
}

TEST_F(ClientTest, AttemptTimeLimit) {
  server_.Routes().Get("/api/slow", [&](const httplib::Request&, httplib::Response&) { server_.Hold(); });
  server_.Start();
  ClientOptions o = Retries(1);
  // This limit runs on the real clock, not on clock_, so the test really waits 150ms. One attempt
  // is allowed, which keeps the whole call well below the 700ms checked at the end.
  o.RequestTimeout = 150ms;
  Client client = Make(o);
  auto start = Clock::now();
  ErrorPtr err = CatchError([&] { client.GetJSON(ctx_, "slow", {}); });
  EXPECT_EQ(TextOf(err),
            "max retries (1) exceeded: Get \"" + server_.URL("/api/slow") + "\": request time-out of 150ms exceeded");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTemporary(*err));
  EXPECT_LT(Clock::now() - start, 700ms);
}

TEST_F(ClientTest, NoAnswerIsTemporary) {
  // A bound socket that does not listen refuses connections.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the system picked a free one, and this reads back which. The socket
  // stays open until the call is over, so that no other process can take the port and answer.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ClientOptions o = Retries(2);
  o.BaseURL = fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port));
  Client client = Make(o);
  ErrorPtr err = CatchError([&] { client.PostJSON(ctx_, "x", {}, nullptr); });
  close(fd);
  std::string prefix = "max retries (2) exceeded: Post \"" + o.BaseURL + "x\": ";
  EXPECT_EQ(TextOf(err).rfind(prefix, 0), 0u) << TextOf(err);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTemporary(*err));
  auto records = Requests();
  // Attempts without an answer are logged as well, one record for each of the two. They have no
  // status attribute, since no status ever arrived.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, util::logging::Level::Info);
  EXPECT_EQ(FindAttr(records[0], "status"), nullptr);
}

TEST_F(ClientTest, ConcurrencyIsLimitedAcrossCopies) {
  std::atomic<int> inflight{0};
  std::atomic<int> most{0};
  std::atomic<int> hits{0};
  server_.Routes().Get("/api/work", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    int now = ++inflight;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, so
    // the loop ends once this thread has stored its count or another has stored one at least as
    // high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    server_.Hold();
    --inflight;
    res.set_content("{}", "application/json");
  });
  server_.Start();
  ClientOptions o;
  o.MaxConcurrentRequests = 2;
  Client first = Make(o);
  // Copies share the slots of the client they were made from. Six threads spread over three copies
  // would all get through if each copy had its own limit of 2, so a separate limit would show as
  // more than two hits.
  std::vector<Client> copies{first, first, first};
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  // Holds each caller's thread id, and 0 until that thread has started. The size is fixed up
  // front, because a vector of atomics cannot grow: atomics can be neither copied nor moved.
  std::vector<std::atomic<pid_t>> callers(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      callers[static_cast<size_t>(i)] = testing::ThreadId();
      if (CatchError([&] { copies[static_cast<size_t>(i % 3)].GetJSON(ctx_, "work", {}); })) ++failures;
    });
  }
  // Two requests reach the server and are held there; the other four wait
  // for a slot, whichever copy they use.
  ASSERT_TRUE(testing::WaitUntil([&] { return inflight == 2; }));
  // hits says something only when the six callers are asleep: two wait for their answers and four
  // for a slot. Read earlier, a count of 2 could just mean that the others had not got that far
  // yet.
  for (const auto& caller : callers) {
    ASSERT_TRUE(testing::WaitUntil([&] { return caller != 0; }));
    ASSERT_TRUE(testing::WaitUntilAsleep(caller));
  }
  EXPECT_EQ(hits, 2);
  // The four waiting requests reach Hold as well once they get a slot, and the test relies on this
  // one call to let them pass too.
  server_.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(hits, 6);
  // Checked again at the end, when the freed slots have been handed on: the limit holds during the
  // handover as well.
  EXPECT_EQ(most, 2);
}

// A clock that counts the retry windows that requests open on it: from its
// window on, a request ends alike wherever a cancel meets it.
class WindowCountingClock final : public util::Clock {
 public:
  explicit WindowCountingClock(const util::Clock& inner) : inner_(inner) {}
  Time Now() const override { return inner_.Now(); }
  TimePoint Steady() const override { return inner_.Steady(); }
  bool SleepUntil(const Context& ctx, TimePoint at) const override { return inner_.SleepUntil(ctx, at); }
  // Counts only after the inner window exists, so whoever sees the new number knows that the
  // window is open. The interface makes this method const, hence the mutable counter, and requests
  // on several threads share it, hence the atomic.
  Context WithDeadline(const Context& ctx, TimePoint deadline) const override {
    Context window = inner_.WithDeadline(ctx, deadline);
    ++windows_;
    return window;
  }
  int Windows() const { return windows_; }

 private:
  // Held by reference, so the wrapped clock has to outlive this one.
  const util::Clock& inner_;
  mutable std::atomic<int> windows_{0};
};

TEST_F(ClientTest, WaitForASlotEndsWithTheContext) {
  std::atomic<int> held{0};
  std::atomic<int> other{0};
  server_.Routes().Get("/api/hold", [&](const httplib::Request&, httplib::Response&) {
    ++held;
    server_.Hold();
  });
  server_.Routes().Get("/api/other", [&](const httplib::Request&, httplib::Response&) { ++other; });
  server_.Start();
  WindowCountingClock clock(clock_);
  ClientOptions o;
  o.MaxConcurrentRequests = 1;
  o.clock = &clock;
  Client client = Make(o);
  // Takes the only slot and keeps it while the server holds the answer, so the calls below cannot
  // get past the wait.
  std::jthread holder([&] { CatchError([&] { client.GetJSON(ctx_, "hold", {}); }); });
  ASSERT_TRUE(testing::WaitUntil([&] { return held > 0; }));

  Context deadline = ctx_.WithTimeout(150ms);
  ErrorPtr err = CatchError([&] { client.GetJSON(deadline, "other", {}); });
  // No attempt started, so the error carries just the text of the context, without a method or
  // URL.
  EXPECT_EQ(TextOf(err), "temporary error: context deadline exceeded");

  CancelScope scope(ctx_);
  const pid_t caller = testing::ThreadId();
  // Taken before the second call, so the canceller waits for the window which that call opens and
  // not for those of the holder or the first call.
  const int windows = clock.Windows();
  std::jthread canceller([&] {
    // The cancel comes once the caller waits for the slot.
    EXPECT_TRUE(testing::WaitUntil([&] { return clock.Windows() > windows; }));
    EXPECT_TRUE(testing::WaitUntilAsleep(caller));
    scope.Cancel();
  });
  auto start = Clock::now();
  err = CatchError([&] { client.GetJSON(scope.Ctx(), "other", {}); });
  canceller.join();
  EXPECT_EQ(TextOf(err), "temporary error: context canceled");
  EXPECT_LT(Clock::now() - start, 700ms);

  server_.Release();
  holder.join();
  // Checked after the slot came free: a request that gave up waiting must not be sent later.
  EXPECT_EQ(other, 0);
  EXPECT_EQ(Requests().size(), 1u);  // only the attempt that got a slot
}

TEST_F(ClientTest, CookieStoreBelongsToEachCopy) {
  server_.Routes().Post("/api/login", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=abc; Path=/");
    res.set_content("{}", "application/json");
  });
  server_.Routes().Get("/api/echo", [&](const httplib::Request& req, httplib::Response& res) {
    // Sends the Cookie header back as name, so the test reads from the answer what the client
    // sent. Without a cookie the name is empty.
    res.set_content(Json{{"name", req.get_header_value("Cookie")}}.dump(), "application/json");
  });
  server_.Start();
  auto cookie = [&](Client& c) {
    Answer a;
    c.GetJSON(ctx_, "echo", {}, &a);
    return a.name;
  };
  Client original = Make();
  original.PostJSON(ctx_, "login", {}, nullptr);  // no store: nothing kept
  EXPECT_EQ(cookie(original), "");

  Client signedIn = original;
  // Gives this copy a store of its own. The original, which it was copied from, still sends no
  // cookie after the sign-in.
  signedIn.InitializeCookieJar();
  signedIn.PostJSON(ctx_, "login", {}, nullptr);
  EXPECT_EQ(cookie(signedIn), "sid=abc");
  EXPECT_EQ(cookie(original), "");

  Client later = signedIn;  // a copy made afterwards shares the store
  EXPECT_EQ(cookie(later), "sid=abc");
  // A second call replaces the shared store with a new, empty one for this copy alone; signedIn
  // keeps its cookie.
  later.InitializeCookieJar();
  EXPECT_EQ(cookie(later), "");
  EXPECT_EQ(cookie(signedIn), "sid=abc");
}

TEST_F(ClientTest, RequestsCarryMethodHeadersAndBody) {
  struct Seen {
    std::string method, body, contentType, userAgent, expect, securityID;
  };
  std::mutex mu;
  Seen seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(mu);
    seen = {req.method,
            req.body,
            req.get_header_value("Content-Type"),
            req.get_header_value("User-Agent"),
            req.get_header_value("Expect"),
            req.get_header_value("SecurityID")};
    res.set_content("{}", "application/json");
  };
  server_.Routes().Get("/api/r", record);
  server_.Routes().Post("/api/r", record);
  server_.Routes().Put("/api/r", record);
  server_.Routes().Patch("/api/r", record);
  server_.Routes().Delete("/api/r", record);
  server_.Start();

  Client client = Make();
  std::string big(5000, 'x');
  Json payload{{"data", big}};
  client.GetJSON(ctx_, "r", {});
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  // The content type is sent even with a GET that has no body.
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.userAgent, "varnel-test/1.0");
  client.DeleteJSON(ctx_, "r", {});
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.body, "");
  client.PostJSON(ctx_, "r", {}, payload);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, json::Dump(payload));
  // With Expect: 100-continue a client first waits for the server's go-ahead before it sends a
  // large body. The 5000 bytes have to go out at once.
  EXPECT_EQ(seen.expect, "");
  client.PutJSON(ctx_, "r", {}, payload);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, json::Dump(payload));
  client.PatchJSON(ctx_, "r", {}, SignIn{"u", "p"});
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.body, R"({"user":{"pseudonym":"u","password":"p"}})");
  EXPECT_EQ(seen.contentType, "application/json");
}

// Requests one after the other reuse one configured transfer handle: what
// one request set (a body, a method, no answer body for HEAD) never
// reaches the next.
TEST_F(ClientTest, NothingCarriesOverToTheNextRequest) {
  struct Seen {
    std::string method, body, length;
  };
  std::mutex mu;
  Seen seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(mu);
    seen = {req.method, req.body, req.get_header_value("Content-Length")};
    res.set_content(R"({"name":"answer"})", "application/json");
  };
  server_.Routes().Get("/api/r", record);  // HEAD too
  server_.Routes().Post("/api/r", record);
  server_.Routes().Put("/api/r", record);
  server_.Routes().Patch("/api/r", record);
  server_.Routes().Delete("/api/r", record);
  server_.Start();

  const Json payload{{"data", std::string(3000, 'x')}};
  const std::string body = json::Dump(payload);
  // The order of the steps is the test. GET follows a POST with a body, DELETE a PUT and HEAD a
  // PATCH, so a leftover body or length would show; the last GET follows HEAD, whose missing
  // answer body must not stick. A POST without a body announces a length of 0, while GET and
  // DELETE announce none.
  struct Step {
    std::string method;
    bool withBody;
    std::string length;  // of the request as the server saw it
  } steps[] = {
      {"POST", true, std::to_string(body.size())},
      {"GET", false, ""},
      {"PUT", true, std::to_string(body.size())},
      {"DELETE", false, ""},
      {"POST", false, "0"},
      {"PATCH", true, std::to_string(body.size())},
      {"HEAD", false, ""},
      {"GET", false, ""},
  };
  Client client = Make();
  HTTPClient http(false, std::chrono::seconds(10));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method + (step.withBody ? " with a body" : ""));
    Answer answer;
    if (step.method == "HEAD") {
      Response r = http.Do(ctx_, Request{"HEAD", server_.URL("/api/r"), {}, {}});
      EXPECT_EQ(r.status_code, 200);
      EXPECT_EQ(r.body, "");
      // The record route has run, but there is no answer body to decode, so the checks below do
      // not apply to HEAD.
      continue;
    }
    if (step.method == "GET") {
      // Plain GETs go through the same kind of handle as the verbs.
      Response r = http.Do(ctx_, Request{"GET", server_.URL("/api/r"), {}, {}});
      EXPECT_EQ(r.body, R"({"name":"answer"})");
      // Runs after the plain GET, so seen and answer below belong to the client's own request.
      client.GetJSON(ctx_, "r", {}, &answer);
    } else if (step.method == "DELETE") {
      client.DeleteJSON(ctx_, "r", {}, &answer);
    } else {
      const Body b = step.withBody ? Body(payload) : Body(nullptr);
      if (step.method == "POST") client.PostJSON(ctx_, "r", {}, b, &answer);
      if (step.method == "PUT") client.PutJSON(ctx_, "r", {}, b, &answer);
      if (step.method == "PATCH") client.PatchJSON(ctx_, "r", {}, b, &answer);
    }
    std::lock_guard guard(mu);
    EXPECT_EQ(seen.method, step.method);
    EXPECT_EQ(seen.body, step.withBody ? body : "");
    EXPECT_EQ(seen.length, step.length);
    EXPECT_EQ(answer.name, "answer");
  }
}

TEST_F(ClientTest, BeforeRequestHandler) {
  std::atomic<int> logins{0};
  std::atomic<int> hits{0};
  server_.Routes().Post("/auth", [&](const httplib::Request& req, httplib::Response& res) {
    ++logins;
    res.set_content(Json{{"SessionID", "sess-" + req.get_header_value("User-Agent")}}.dump(), "application/json");
  });
  server_.Routes().Get("/api/echo", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    res.set_content(Json{{"name", req.get_header_value("SecurityID")}}.dump(), "application/json");
  });
  server_.Start();
  Client client = Make(Retries(1));
  // The hook works on the request about to be sent and can make calls of its own with the
  // HTTPClient it is given. Here it signs in first and puts the session into SecurityID, which the
  // echo route returns as name.
  client.SetBeforeRequestHandler([&](const Context& ctx, HTTPClient& http, Request& req) {
    Request login{"POST", server_.URL("/auth"), {}, R"({"UserName":"u"})"};
    // The client's User-Agent is already set when the hook runs, and the lookup finds it whatever
    // the case of the name. The value dereferenced here would be missing otherwise.
    login.header.Set("User-Agent", *req.header.Get("user-agent"));
    Response res = http.Do(ctx, login);
    Json j = json::Parse(res.body);
    req.header.Set("SecurityID", j["SessionID"].get<std::string>());
  });
  Answer answer;
  client.GetJSON(ctx_, "echo", {}, &answer);
  EXPECT_EQ(answer.name, "sess-varnel-test/1.0");
  EXPECT_EQ(logins, 1);

  Client copy = client;
  // An exception from the hook ends the call as a permanent error before the request goes out, so
  // hits stays at 1.
  copy.SetBeforeRequestHandler([](const Context&, HTTPClient&, Request&) { throw Error("failed to refresh"); });
  EXPECT_EQ(TextOf(CatchError([&] { copy.GetJSON(ctx_, "echo", {}); })), "permanent error: failed to refresh");
  EXPECT_EQ(hits, 1);
  // The original keeps its own hook.
  client.GetJSON(ctx_, "echo", {}, &answer);
  EXPECT_EQ(hits, 2);
}

TEST_F(ClientTest, RedirectsStayOnTheSameHost) {
  std::atomic<int> elsewhereHits{0};
  TestServer elsewhere;
  elsewhere.Routes().Post("/api/target", [&](const httplib::Request&, httplib::Response&) { ++elsewhereHits; });
  elsewhere.Start();
  std::string method, body;
  std::atomic<int> loops{0};
  server_.Routes().Post("/api/r302", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server_.URL("/api/target"), 302);
  });
  server_.Routes().Post("/api/r307",
                        [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("target", 307); });
  server_.Routes().Post("/api/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.URL("/api/target"), 307);
  });
  server_.Routes().Post("/api/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++loops;
    res.set_redirect("/api/loop", 307);
  });
  auto target = [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    body = req.body;
    res.set_content(R"({"name":"target"})", "application/json");
  };
  server_.Routes().Get("/api/target", target);
  server_.Routes().Post("/api/target", target);
  server_.Start();

  Client client = Make(Retries(1));
  client.InitializeCookieJar();
  Answer answer;
  // After a 302 the client turns the POST into a GET and drops the body, as browsers do.
  client.PostJSON(ctx_, "r302", {}, Json{{"a", 1}}, &answer);
  EXPECT_EQ(answer.name, "target");
  EXPECT_EQ(method, "GET");
  EXPECT_EQ(body, "");
  // A 307 keeps both method and body. Its Location is the relative "target", which resolves
  // against /api/r307 to /api/target.
  client.PostJSON(ctx_, "r307", {}, Json{{"a", 1}}, &answer);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(body, R"({"a":1})");

  // The redirect names another server, so it is not followed and the 307 itself becomes the
  // failure. Following it would send the password in this body to that server.
  ErrorPtr err = CatchError([&] { client.PostJSON(ctx_, "away", {}, SignIn{"u", "secret"}); });
  EXPECT_EQ(TextOf(err), "max retries (1) exceeded: POST " + server_.URL("/api/away") + ": 307");
  EXPECT_EQ(elsewhereHits, 0);

  err = CatchError([&] { client.PostJSON(ctx_, "loop", {}, nullptr); });
  EXPECT_EQ(TextOf(err),
            "max retries (1) exceeded: Post \"" + server_.URL("/api/loop") + "\": stopped after 10 redirects");
  // The first request and ten followed redirects make 11 hits; the eleventh redirect is the one
  // refused.
  EXPECT_EQ(loops, 11);
}

TEST_F(ClientTest, AnswerBodyIsLimited) {
  // Announced by its length, and sent in chunks without one.
  const size_t limit = size_t{1} << 20;
  server_.Routes().Get("/api/huge", [&](const httplib::Request&, httplib::Response& res) {
    // One byte over the limit, the smallest body that has to be refused.
    res.set_content(std::string(limit + 1, ' '), "application/json");
  });
  server_.Routes().Get("/api/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(1 << 16, ' ');
      // offset counts the bytes sent so far. After sixteen chunks of 65536 it equals the limit of
      // 1048576, which is not yet past it, so a seventeenth chunk goes out and carries the body
      // over.
      if (offset > limit) {
        sink.done();
        return true;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server_.Start();
  ClientOptions o;
  o.max_response_body = limit;
  Client client = Make(o);
  for (const char* path : {"huge", "chunked"}) {
    ErrorPtr err = CatchError([&] { client.GetJSON(ctx_, path, {}); });
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), fmt::format("permanent error: Get \"{}\": response body larger than 1048576 bytes",
                                       server_.URL(std::string("/api/") + path)));
    EXPECT_TRUE(errors::Is(*err, ErrResponseTooLarge));
  }
}

// Without a limit of its own a client reads at most 64 MiB: an answer that
// announces more is refused before its body is read.
TEST_F(ClientTest, DefaultAnswerLimitIs64MiB) {
  testing::ScriptedPeer peer([](testing::PeerConn& conn, int) {
    std::string request;
    char buf[4096];
    // One read may bring just a part of the request, so the pieces are collected until the blank
    // line that ends the header. A read of 0 means that the client has closed the connection.
    while (request.find("\r\n\r\n") == std::string::npos) {
      size_t n = conn.Read(buf, sizeof buf);
      if (n == 0) return;
      request.append(buf, n);
    }
    // The announced length is 64 * 1048576 = 67108864, plus one. A single byte of body follows, so
    // the client can learn of the excess from the header alone.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 67108865\r\n\r\n{");
    // Keeps the connection open until the client closes it, so the error cannot come from an
    // answer that broke off.
    while (conn.Read(buf, sizeof buf) > 0) {
    }
  });
  ClientOptions o;
  o.BaseURL = "http://" + peer.Address() + "/api/";
  Client client = Make(o);
  ErrorPtr err = CatchError([&] { client.GetJSON(ctx_, "huge", {}); });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "permanent error: Get \"http://" + peer.Address() +
                             "/api/huge\": response body larger than 67108864 bytes");
  EXPECT_TRUE(errors::Is(*err, ErrResponseTooLarge));
}

TEST_F(ClientTest, URLErrorsSendNothing) {
  std::atomic<int> hits{0};
  server_.Routes().Get(R"(/api/.*)", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  server_.Start();
  Client client = Make();
  // Each of these would climb out of the path it is put into: the id ".." gives forms/.. in the
  // first, and the + form leaves slashes as they are, so ../../admin would come through whole.
  const struct {
    const char* tmpl;
    urlutil::Variables vars;
  } escapes[] = {
      {"forms/{id}", {{"id", ".."}}},
      {"patients{/id}/notes", {{"id", ".."}}},
      {"{+practice}/patients.json", {{"practice", "../../admin"}}},
  };
  ErrorPtr err;
  for (const auto& c : escapes) {
    err = CatchError([&] { client.GetJSON(ctx_, c.tmpl, c.vars); });
    ASSERT_NE(err, nullptr) << c.tmpl;
    EXPECT_TRUE(errors::Is(*err, urlutil::internal::uritemplates::ErrUnsafeSegment)) << err->Text();
  }
  // With the + form a whole URL could take the place of the base address. The wording is left open
  // here; what counts is that the call fails and nothing is sent.
  err = CatchError([&] { client.GetJSON(ctx_, "{+practice}/x", {{"practice", "http://elsewhere.example"}}); });
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(hits, 0);

  ClientOptions relative;
  relative.BaseURL = "relative/";
  // A relative base URL parses, so New accepts it and the failure comes with the first request.
  // The base URL with a space in its host below does not parse, and there New itself throws.
  Client unusable = relative.New("ua", "acct");
  err = CatchError([&] { unusable.GetJSON(ctx_, "x", {}); });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text().rfind("permanent error: Get \"relative/x\": ", 0), 0u) << err->Text();
  EXPECT_TRUE(errors::Is(*err, ErrInvalidRequest));

  ClientOptions bad;
  bad.BaseURL = "http://a b/";
  EXPECT_EQ(TextOf(CatchError([&] { bad.New("ua", "acct"); })),
            "parse \"http://a b/\": invalid character \" \" in host name");
}

TEST_F(ClientTest, RequestRecords) {
  server_.Routes().Get("/api/ok", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name":"fine"})", "application/json");
  });
  server_.Routes().Post("/api/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"no such thing"})", "application/json");
  });
  server_.Start();
  using util::logging::Level;
  {
    Client client = Make();
    client.GetJSON(ctx_, "ok", {});
    auto records = Requests();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.level, Level::Info);
    // Without LogHTTPRequests a success is logged with these four attributes in this order, and
    // with no headers or bodies.
    ASSERT_EQ(r.attrs.size(), 4u);
    EXPECT_EQ(r.attrs[0].key, "method");
    EXPECT_EQ(std::get<std::string>(r.attrs[0].value), "GET");
    EXPECT_EQ(r.attrs[1].key, "url");
    EXPECT_EQ(std::get<std::string>(r.attrs[1].value), server_.URL("/api/ok"));
    EXPECT_EQ(r.attrs[2].key, "account");
    EXPECT_EQ(std::get<std::string>(r.attrs[2].value), "acct");
    EXPECT_EQ(r.attrs[3].key, "status");
    EXPECT_EQ(std::get<int64_t>(r.attrs[3].value), 200);
  }
  {
    ClientOptions o;
    o.LogHTTPRequests = true;
    Client client = Make(o);
    client.GetJSON(ctx_, "ok", {});
    // log_ collects over the whole test, so the last record is the one of this block.
    const auto r = Requests().back();
    EXPECT_EQ(r.level, Level::Info);
    ASSERT_NE(FindAttr(r, "requestHeaders"), nullptr);
    EXPECT_EQ(std::get<std::string>(*FindAttr(r, "requestHeaders")).rfind("GET /api/ok HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(std::get<std::string>(*FindAttr(r, "response")).find(R"({"name":"fine"})"), std::string::npos);
    EXPECT_EQ(FindAttr(r, "requestBody"), nullptr);  // no body
  }
  {
    Client client = Make();
    EXPECT_NE(CatchError([&] { client.PostJSON(ctx_, "missing", {}, Json{{"q", "v"}}); }), nullptr);
    const auto r = Requests().back();
    // A 404 is logged as an error and with headers and bodies, although LogHTTPRequests is off for
    // this client.
    EXPECT_EQ(r.level, Level::Error);
    EXPECT_EQ(std::get<int64_t>(*FindAttr(r, "status")), 404);
    std::string head = std::get<std::string>(*FindAttr(r, "requestHeaders"));
    EXPECT_EQ(head.rfind("POST /api/missing HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("User-Agent: varnel-test/1.0\r\n"), std::string::npos);
    std::string response = std::get<std::string>(*FindAttr(r, "response"));
    EXPECT_EQ(response.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\n{\"error\":\"no such thing\"}")) << response;
    EXPECT_EQ(std::get<std::string>(*FindAttr(r, "requestBody")), R"({"q":"v"})");
  }
}

// A failed sign-in must not leave the password, the token, the session
// cookie or the session header in any log output.
TEST_F(ClientTest, FailedSignInLogsNoSecrets) {
  server_.Routes().Post("/api/cookie", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=cookie-s3cret; Path=/");
    res.set_content("{}", "application/json");
  });
  server_.Routes().Post("/api/sign_in", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("set-cookie", "session=cookie-s3cret2; Path=/");
    res.set_content(R"({"access_token":"token-s3cret","user":{"Password":"pw-s3cret2"},)"
                    R"("list":[{"sessionid":"sess-s3cret"}]})",
                    "application/json");
  });
  // An answer cut off inside the token: the decoder's error must not quote it.
  server_.Routes().Post("/api/sign_in_cut", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"token-s3cret3)", "application/json");
  });
  server_.Start();
  ClientOptions o;
  // With full logging even the successful calls record headers and bodies, so there is as much as
  // possible that has to be masked.
  o.LogHTTPRequests = true;
  Client client = Make(o);
  client.InitializeCookieJar();
  client.SetBeforeRequestHandler(
      [](const Context&, HTTPClient&, Request& req) { req.header.Set("SecurityID", "securityid-s3cret"); });
  // Fills the cookie store, so the sign-in requests below carry a Cookie header whose value must
  // not be logged.
  client.PostJSON(ctx_, "cookie", {}, nullptr);
  struct Body {
    std::string password = "pw-s3cret";
    std::string token = "token-s3cret0";
  };
  Json body{{"user", {{"pseudonym", "doctor"}, {"password", "pw-s3cret"}}}, {"access_token", "token-s3cret0"}};
  ErrorPtr err = CatchError([&] { client.PostJSON(ctx_, "sign_in", {}, body); });
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(*err, ErrUnauthorized));

  // A target makes the client decode the cut-off answer; without one the broken JSON would go
  // unnoticed and there would be no decoder error to check.
  Json token;
  ErrorPtr cut = CatchError([&] { client.PostJSON(ctx_, "sign_in_cut", {}, body, &token); });
  ASSERT_NE(cut, nullptr);

  auto records = Requests();
  // One record each for cookie, sign_in and sign_in_cut, in the order of the calls, so index 1 is
  // the refused sign-in.
  ASSERT_EQ(records.size(), 3u);
  const auto& failed = records[1];
  EXPECT_EQ(failed.level, util::logging::Level::Error);
  std::string head = std::get<std::string>(*FindAttr(failed, "requestHeaders"));
  EXPECT_NE(head.find("Cookie: ***\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("SecurityID: ***\r\n"), std::string::npos) << head;
  // Masking replaces the value and keeps the member name, also for a password nested inside user,
  // so the record still shows what was sent.
  EXPECT_NE(std::get<std::string>(*FindAttr(failed, "requestBody")).find(R"("password":"***")"), std::string::npos);
  EXPECT_NE(std::get<std::string>(*FindAttr(failed, "response")).find("set-cookie: ***"), std::string::npos);

  // The secrets share the text s3cret, so one search covers them all, including those nested in
  // the answers and spelled in another case such as Password. The error texts are searched too,
  // because callers may log them.
  std::string all = log_->AllText() + err->Text() + cut->Text();
  EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  EXPECT_NE(all.find("doctor"), std::string::npos);  // the rest is still there
}

}  // namespace
}  // namespace varnel::util::rest
