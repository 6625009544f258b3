// The iMedOne client against the iMedOne double over real HTTP on loopback.
#include "imedone/api/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "imedone/imedone_double.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace varnel::imedone::api {
namespace {

using namespace std::chrono_literals;
using imedone::testing::IMedOneDouble;
using Json = IMedOneDouble::Json;
using util::Time;
using varnel::testing::CatchError;
using varnel::testing::FindAttr;
using varnel::testing::LogCapture;
using varnel::testing::TextOf;

// Every request asks for the same week, 1738886400 - 1738281600 = 604800 seconds, and only the
// type differs between tests. "MRT" is seeded with a slot inside that week, while "CT" is unknown
// to the double and is answered with NotFound.
FreeSlotsRequest SlotsOf(const std::string& type) {
  FreeSlotsRequest r;
  r.AppointmentType = type;
  r.StartDateTime.time = Time::FromUnix(1738281600);  // 2025-01-31T00:00Z
  r.EndDateTime.time = Time::FromUnix(1738886400);    // a week later
  r.ExternalSystemIdentifier = "trelvo";
  return r;
}

// One double for the whole suite, reset before every test.
class IMedOneAPITest : public imedone::testing::IMedOneDoubleTest<> {
 protected:
  // The base class prepares the double first, since a reset after the seeding would wipe the
  // seeded type and patient. The log capture starts last, so a test sees only records made after
  // the preparation.
  void SetUp() override {
    IMedOneDoubleTest::SetUp();
    SeedDouble();
    log_.emplace();
    // Pauses between attempts of a request pass at once.
    clock_.SetAutoAdvance(true);
  }
  void TearDown() override { log_.reset(); }

  // Forgets everything and knows the type MRT with one free slot at
  // 2025-01-31T08:30Z and the patient 4711.
  static void ResetDouble() {
    // The reset clears the double but not a client that already exists: such a client still holds
    // its session. Tests that go on with the same client therefore also call Auth().Reset(), or
    // build a new one.
    IMedOne().Reset();
    SeedDouble();
  }
  // What ResetDouble adds after the reset.
  static void SeedDouble() {
    // The slot is given as text in milliseconds: 1738312200000 is 08:30Z. A create at 1738312200
    // seconds therefore succeeds, and one at 1738314000, half an hour later, meets a slot that is
    // not free.
    IMedOne().Post("appointment_types",
                   Json{{"AppointmentType", "MRT"}, {"Duration", 30}, {"FreeSlots", {"1738312200000"}}});
    IMedOne().Post("patients", Json{{"Identifier", "4711"}, {"Number", "p-1"}, {"ExternalSystemIdentifier", "trelvo"}});
  }
  // Starts the log capture afresh.
  void FreshLog() {
    log_.reset();
    log_.emplace();
  }

  // The client gets the manual clock, so its session ages only as clock_ moves. The user, password
  // and unit given here are the ones the login bodies are compared with.
  API Make(const std::string& base) { return New(ctx_, "user", "secret", "HU1", base, util::logging::Nop(), clock_); }
  // The final slash matters: operations are resolved relative to the base, and without it the last
  // path segment would be replaced.
  API Make() { return Make(IMedOne().URL("/imedone/api/")); }

  std::vector<util::logging::Record> Records(const std::string& message) const { return log_->Named(message); }

  // Half an hour before the seeded slot.
  util::ManualClock clock_{Time::FromUnix(1738310400)};  // 2025-01-31T08:00Z
  util::Context ctx_;
  // Optional, so that a capture can be ended and started again within one test, as FreshLog does
  // between table cases.
  std::optional<LogCapture> log_;
};

// Follows one session from the first request to its expiry. Making the client does not sign in;
// the first operation does, and later ones send the session id it got as "SecurityID".
TEST_F(IMedOneAPITest, OneSignInServesRequestsUntilTheSessionTimeOut) {
  API api = Make();
  EXPECT_EQ(api.FreeSlots(ctx_, SlotsOf("MRT")).FreeSlotList.size(), 1u);

  auto requests = IMedOne().Requests();
  // The login and the operation that needed it. The size is asserted, not just expected, because
  // the lines below index into the list.
  ASSERT_EQ(requests.size(), 2u);
  const Json& login = requests[0];
  EXPECT_EQ(login["operation"], "LoginInAppServer");
  EXPECT_EQ(login["body"], R"({"UserName":"user","Password":"secret","HospitalUnit":"HU1"})");
  EXPECT_EQ(login["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(login["headers"]["User-Agent"], "imedone");
  const std::vector<std::string> sessions = IMedOne().Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(requests[1]["operation"], "GetFreeSlots");
  EXPECT_EQ(requests[1]["headers"]["SecurityID"], sessions[0]);
  EXPECT_EQ(requests[1]["headers"]["User-Agent"], "imedone");

  // The double names 20 minutes.
  clock_.Advance(19min + 59s);
  // At 19:59 after the login the session still counts, so this adds one request and no login.
  api.FreeSlots(ctx_, SlotsOf("MRT"));
  EXPECT_EQ(IMedOne().Operations(), (std::vector<std::string>{"LoginInAppServer", "GetFreeSlots", "GetFreeSlots"}));

  // Now 20:01 have passed since the login, more than the 20 minutes. The next call adds two
  // requests, a login at index 3 and the operation at index 4, with a new session id.
  clock_.Advance(2s);
  api.FreeSlots(ctx_, SlotsOf("MRT"));
  requests = IMedOne().Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3]["operation"], "LoginInAppServer");
  EXPECT_EQ(requests[4]["operation"], "GetFreeSlots");
  EXPECT_NE(requests[4]["headers"]["SecurityID"], sessions[0]);
  // One record per login: the first one and the renewal.
  EXPECT_EQ(Records("refreshing token").size(), 2u);

  // Copies share the session; Reset makes the next request sign in.
  API copy = api;
  // The copy was never signed in itself, yet adds just one request, the sixth, because it uses the
  // session of the original.
  copy.FreeSlots(ctx_, SlotsOf("MRT"));
  EXPECT_EQ(IMedOne().Requests().size(), 6u);
  // Reset through the copy and then a request through the original: that the original signs in
  // again, at index 6, shows that both refer to the same state.
  copy.Auth().Reset();
  api.FreeSlots(ctx_, SlotsOf("MRT"));
  EXPECT_EQ(IMedOne().Operations().back(), "GetFreeSlots");
  EXPECT_EQ(IMedOne().Operations().at(6), "LoginInAppServer");
}

// Eight requests start without a session. Those that find a login under way must wait for its
// result instead of sending their own.
TEST_F(IMedOneAPITest, ConcurrentFirstRequestsShareOneSignIn) {
  API api = Make();
  constexpr int kThreads = 8;
  // Sized before the threads start and never resized, so each thread can write to its own element
  // by reference without a lock.
  std::vector<ErrorPtr> errs(kThreads);
  {
    // The inner block ends the life of the jthreads, which joins them. Only after that are errs
    // and the double's request list read.
    std::vector<std::jthread> threads;
    for (auto& err : errs) {
      // The error is caught inside the thread, as an exception leaving a thread function would end
      // the process.
      threads.emplace_back([&] { err = CatchError([&] { api.FreeSlots(ctx_, SlotsOf("MRT")); }); });
    }
  }
  for (const auto& e : errs) EXPECT_EQ(TextOf(e), "<no error>");
  auto requests = IMedOne().Requests();
  // Eight operations and one login make nine requests.
  ASSERT_EQ(requests.size(), kThreads + 1u);
  EXPECT_EQ(requests[0]["operation"], "LoginInAppServer");
  // Starts at 1 because request 0 is the login, which has no session id to compare.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["headers"]["SecurityID"], requests[1]["headers"]["SecurityID"]);
  }
}

// Every failed sign-in fails the operation at once (one request, no retry);
// the next operation signs in afresh.
TEST_F(IMedOneAPITest, FailedSignInsFailTheOperationWithoutRetry) {
  // Longer than the 256 bytes that may be quoted, so that the cut is seen.
  const std::string longBody(1000, 'x');
  // The script is the double's answer to the login; want is the error text after the common
  // prefix. A want that ends in ": " is compared only as a beginning, since the JSON parser's own
  // wording follows it.
  struct Case {
    Json script;
    std::string want;
  } cases[] = {
      {{{"json", {{"SessionID", ""}, {"SessionTimeout", 20}}}}, "session ID is not set"},
      {{{"json", {{"SessionID", "abc"}, {"SessionTimeout", 0}}}}, "session timeout is not set"},
      {{{"json", {{"SessionID", "abc"}}}}, "session timeout is not set"},
      {{{"status", 500}, {"body", "down"}}, R"(request unsuccessful: status: 500 Internal Server Error, body: "down")"},
      // Only the first 256 bytes of the reply reach the text.
      {{{"status", 503}, {"body", longBody}},
       "request unsuccessful: status: 503 Service Unavailable, body: \"" + std::string(256, 'x') + "\""},
      {{{"status", 401}, {"body", ""}}, R"(request unsuccessful: status: 401 Unauthorized, body: "")"},
      {{{"body", "<html>"}}, R"(failed to unmarshal token response "<html>": json: )"},
  };
  API api = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    // The operations are compared as whole lists below, so each case must begin with an empty one.
    ResetDouble();
    Json script = c.script;
    script["operation"] = "LoginInAppServer";
    // Without a "count" a script answers one request, so the next login in this case gets the
    // double's normal answer.
    IMedOne().Script(script);

    ErrorPtr err = CatchError([&] { api.FreeSlots(ctx_, SlotsOf("MRT")); });
    // The "permanent error" part marks a failure that is not tried again. It is there even for
    // status 500 and 503, which an operation itself would retry.
    const std::string prefix = "permanent error: failed to refresh OAuth2 API token: ";
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(TextOf(err).starts_with(prefix + c.want)) << TextOf(err);
    } else {
      EXPECT_EQ(TextOf(err), prefix + c.want);
    }
    // Only the login was sent; without a session the operation itself never goes out.
    EXPECT_EQ(IMedOne().Operations(), std::vector<std::string>{"LoginInAppServer"});

    // The failure is not remembered: this call signs in again and then succeeds, which gives two
    // logins and one operation in all.
    api.FreeSlots(ctx_, SlotsOf("MRT"));
    EXPECT_EQ(IMedOne().Operations(),
              (std::vector<std::string>{"LoginInAppServer", "LoginInAppServer", "GetFreeSlots"}));
    // The client is shared by all cases and now holds a valid session. If it were kept, the next
    // case would not sign in and its scripted login would go unused.
    api.Auth().Reset();
  }
}

TEST_F(IMedOneAPITest, SignInErrorsDoNotCarryTheSessionID) {
  // The timeout is text where a number is needed, so the reply cannot be read although it holds a
  // session id. The error quotes the reply, and the id in it must be masked.
  IMedOne().Script(
      Json{{"operation", "LoginInAppServer"}, {"json", {{"SessionID", "s3cr3t-session"}, {"SessionTimeout", "20"}}}});
  API api = Make();
  ErrorPtr err = CatchError([&] { api.FreeSlots(ctx_, SlotsOf("MRT")); });
  EXPECT_TRUE(TextOf(err).starts_with(
      R"(permanent error: failed to refresh OAuth2 API token: failed to unmarshal token response "{\"SessionID\":\"***\",)"))
      << TextOf(err);
  // The check above covers only the beginning of the text; this one covers the rest, where the
  // reply or the parser's message could repeat the id.
  EXPECT_EQ(TextOf(err).find("s3cr3t"), std::string::npos);
}

// The two kinds of address are formed differently. The login path is appended to the base as text,
// so "/imedone/api/" gives a double slash and "/api" stays. The operations are resolved as
// relative references, so "/api" loses its last segment and GetFreeSlots goes to
// "/PlanningService.svc/GetFreeSlots".
TEST_F(IMedOneAPITest, URLsFormWithAndWithoutAFinalSlash) {
  struct Case {
    std::string basePath;
    std::string login;
    std::string freeSlots;
    std::string register_;
  } cases[] = {
      {"/imedone/api/", "/imedone/api//API/Authentication.svc/LoginInAppServer",
       "/imedone/api/PlanningService.svc/GetFreeSlots", "/imedone/api/PatientManagementService.svc/RegisterPatient"},
      {"/api", "/api/API/Authentication.svc/LoginInAppServer", "/PlanningService.svc/GetFreeSlots",
       "/PatientManagementService.svc/RegisterPatient"},
      {"", "/API/Authentication.svc/LoginInAppServer", "/PlanningService.svc/GetFreeSlots",
       "/PatientManagementService.svc/RegisterPatient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.basePath);
    ResetDouble();
    // A new client for each case, as the base is fixed when it is made. It has to sign in, which
    // gives three requests: login, free slots, registration.
    API api = Make(IMedOne().URL(c.basePath));
    api.FreeSlots(ctx_, SlotsOf("MRT"));
    RegisterPatientRequest reg;
    reg.PatientDetails.FirstName = "Ada";
    api.RegisterPatient(ctx_, reg);
    auto requests = IMedOne().Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], c.login);
    EXPECT_EQ(requests[1]["path"], c.freeSlots);
    EXPECT_EQ(requests[2]["path"], c.register_);
  }
}

// What each operation makes of iMedOne's answers.
TEST_F(IMedOneAPITest, OutcomesPerOperation) {
  // One row is one operation against one answer. A row without a logged message demands that the
  // operation logs nothing besides "request" records.
  struct Case {
    const char* name;
    Json script;  // null: the double answers by itself
    // Runs the operation and describes its result.
    std::function<std::string(API&, const util::Context&)> run;
    std::string want;         // the result, or the error text
    std::string logged = {};  // message of one logged record
    util::logging::Level level = util::logging::Level::Info;
    std::string loggedError = {};  // its "error" attribute
  };
  // The inner lambda captures by value, because type and start are gone by the time the case is
  // run.
  auto create = [](const std::string& type, int64_t start) {
    return [=](API& api, const util::Context& ctx) {
      CreateAppointmentRequest r;
      r.AppointmentType = type;
      r.StartDateTime.time = Time::FromUnix(start);
      r.AppointmentDuration = 30;
      r.PatientNumber = "4711";
      return "id " + std::to_string(api.CreatePatientAppointment(ctx, r).AppointmentID);
    };
  };
  // An update refused with issues gives no response and a logged error instead of an exception.
  // "no response" keeps that apart from an empty body, which gives a response with id 0.
  auto update = [](API& api, const util::Context& ctx) {
    UpdateAppointmentRequest r;
    r.AppointmentID = 5001;
    r.StartDateTime.time = Time::FromUnix(1738312200);
    auto response = api.UpdatePatientAppointment(ctx, r);
    return response ? "id " + std::to_string(response->AppointmentID) : std::string("no response");
  };
  // Unlike an update, a cancellation with issues still returns its response; the issues are only
  // logged.
  auto cancel = [](API& api, const util::Context& ctx) {
    return "id " + std::to_string(api.CancelPatientAppointment(ctx, {5001, "trelvo", ""}).AppointmentID);
  };
  // The quotes in the number show that the error text escapes what it quotes.
  auto reg = [](API& api, const util::Context& ctx) {
    RegisterPatientRequest r;
    r.PatientDetails.Number = "p-\"1\"";
    r.ExternalSystemIdentifier = "trelvo";
    return "identifier " + api.RegisterPatient(ctx, r).Identifier;
  };
  auto slots = [](const std::string& type) {
    return [=](API& api, const util::Context& ctx) {
      std::string out = "slots";
      for (const auto& s : api.FreeSlots(ctx, SlotsOf(type)).FreeSlotList) out += " " + s.time.RFC3339();
      return out;
    };
  };
  // Builds a script that answers with the given issues. The optional extra holds further members
  // of the answer, such as the AppointmentID that a cancellation returns beside its issues.
  auto issues = [](Json list, Json extra = nullptr) {
    Json s{{"issues", std::move(list)}};
    if (!extra.is_null()) s["extra"] = std::move(extra);
    return s;
  };
  // The NotFound error names the full address, which depends on where the double listens.
  const std::string url = IMedOne().URL("/imedone/api/");
  using L = util::logging::Level;

  const Case cases[] = {
      {"create made", nullptr, create("MRT", 1738312200), "id 5001"},
      {"create slot taken", nullptr, create("MRT", 1738314000), "id 0", "Appointment is not available, ignoring"},
      {"create other issue", issues({{{"Code", "X"}, {"Description", "no"}}}), create("MRT", 1738312200),
       R"(error creating appointment, error: [{"Code":"X","Description":"no"}])"},
      {"create unavailable only counts first", issues({{{"Code", "X"}}, {{"Code", "REQUESTEDSLOTNOTAVAILABLE"}}}),
       create("MRT", 1738312200),
       R"(error creating appointment, error: [{"Code":"X"},{"Code":"REQUESTEDSLOTNOTAVAILABLE"}])"},
      {"create empty body", Json{{"body", ""}}, create("MRT", 1738312200), "id 0"},
      {"update with issues", issues({{{"Code", "APPOINTMENTLOCKED"}, {"Severity", 2}}}), update, "no response",
       "error updating appointment", L::Error, R"([{"Code":"APPOINTMENTLOCKED","Severity":2}])"},
      {"update unknown appointment", nullptr, update, "no response", "error updating appointment", L::Error,
       R"([{"Code":"APPOINTMENTNOTFOUND","Description":"unknown appointment id","Severity":1}])"},
      {"update empty body", Json{{"body", ""}}, update, "id 0"},
      {"update made", Json{{"json", {{"AppointmentID", 5001}, {"OperationOutcome", {{"Issues", nullptr}}}}}}, update,
       "id 5001"},
      {"cancel with issues", issues({{{"Code", "C"}}}, {{"AppointmentID", 5001}}), cancel, "id 5001",
       "error canceling appointment", L::Error, R"([{"Code":"C"}])"},
      {"cancel made", Json{{"json", {{"AppointmentID", 5001}}}}, cancel, "id 5001"},
      {"register new", nullptr, reg, "identifier 100001"},
      {"register exists", issues({{{"Code", "ExternalPatientAlreadyExists"}}}, {{"Identifier", "4711"}}), reg,
       "identifier 4711"},
      {"register refused", issues({{{"Code", "PatientInvalid"}}}, {{"Identifier", "\u00e4"}}), reg,
       R"(error registering patient "p-\"1\"": response: ["ä", false], error code: PatientInvalid)"},
      {"register outcome spelled OperationOutcome",
       Json{{"json",
             {{"Identifier", "9"},
              {"IsPatientRegistered", true},
              {"OperationOutcome", {{"Issues", {{{"Code", "N"}}}}}}}}},
       reg, R"(error registering patient "p-\"1\"": response: ["9", true], error code: N)"},
      {"register empty body", Json{{"body", ""}}, reg, "identifier "},
      {"slots", nullptr, slots("MRT"), "slots 2025-01-31T08:30:00Z"},
      {"slots milliseconds dropped", Json{{"json", {{"FreeSlotList", {"1738312200500"}}}}}, slots("MRT"),
       "slots 2025-01-31T08:30:00Z"},
      {"slots as numbers", Json{{"json", {{"FreeSlotList", {1738312200500}}}}}, slots("MRT"),
       R"(permanent error: json: member "FreeSlotList": cannot unmarshal number 1738312200500 into IMedOneEpochMilli)"},
      {"slots with issues", issues({{{"Code", "E"}, {"AdditionalText", "<&>"}}}), slots("MRT"),
       R"(error fetching free slots, error: [{"Code":"E","AdditionalText":"<&>"}])"},
      {"slots unknown type", nullptr, slots("CT"),
       "permanent error: POST " + url + "PlanningService.svc/GetFreeSlots: NotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDouble();
    API api = Make();
    // Signing in before the script is set matters: "*" matches any operation, so a login would
    // otherwise use up the scripted answer. The login and this call are the first two of the three
    // requests counted at the end.
    api.FreeSlots(ctx_, SlotsOf("MRT"));  // signs in
    if (!c.script.is_null()) {
      Json script = c.script;
      script["operation"] = "*";
      IMedOne().Script(script);
    }
    // Drops the records of the sign-in and the first call, so that only those of the operation
    // under test are counted.
    FreshLog();

    std::string got;
    ErrorPtr err = CatchError([&] { got = c.run(api, ctx_); });
    // One text covers both outcomes: the error if one was thrown, else the described result. An
    // unexpected error therefore shows its text in the failure message.
    EXPECT_EQ(err ? err->Text() : got, c.want);

    std::vector<util::logging::Record> logged;
    for (const auto& r : log_->Records()) {
      if (r.message != "request") logged.push_back(r);
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty()) << log_->AllText();
    } else {
      ASSERT_EQ(logged.size(), 1u) << log_->AllText();
      EXPECT_EQ(logged[0].message, c.logged);
      EXPECT_EQ(logged[0].level, c.level);
      // A missing "error" attribute counts as empty text, so a row with a message but no
      // loggedError, such as the taken slot, also fails if an error is attached.
      const auto* e = FindAttr(logged[0], "error");
      EXPECT_EQ(e ? util::logging::ValueText(*e) : "", c.loggedError);
    }
    // One request per operation: none of these outcomes is retried.
    EXPECT_EQ(IMedOne().Requests().size(), 3u);
  }
}

// The error is marked permanent on its way up, yet errors::Is must still find ErrNotFound in it,
// so that callers can tell this case without comparing texts.
TEST_F(IMedOneAPITest, NotFoundIsPermanentAndKeepsItsIdentity) {
  API api = Make();
  ErrorPtr err = CatchError([&] { api.FreeSlots(ctx_, SlotsOf("CT")); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, util::rest::ErrNotFound));
}

TEST_F(IMedOneAPITest, ServerSideFailuresAreRetried) {
  // Two answers with status 500, then the normal one: three attempts and two retries. The session
  // is kept, so there is only one login.
  IMedOne().Script(Json{{"operation", "GetFreeSlots"}, {"status", 500}, {"body", "down"}, {"count", 2}});
  API api = Make();
  EXPECT_EQ(api.FreeSlots(ctx_, SlotsOf("MRT")).FreeSlotList.size(), 1u);
  EXPECT_EQ(IMedOne().Operations(),
            (std::vector<std::string>{"LoginInAppServer", "GetFreeSlots", "GetFreeSlots", "GetFreeSlots"}));
  EXPECT_EQ(Records("retrying request").size(), 2u);
}

// A session that iMedOne ends early fails requests until the expiry that
// the login named has passed; only then is there a new login.
TEST_F(IMedOneAPITest, ASessionEndedEarlyFailsRequestsUntilItsExpiry) {
  API api = Make();
  api.FreeSlots(ctx_, SlotsOf("MRT"));
  const std::string session = IMedOne().Sessions().at(0);
  // Ends the sessions in the double only; the client is not told and goes on sending the old id.
  IMedOne().Post("expire_sessions", Json::object());

  // Twice, to show that the first refusal does not make the client drop its session: each call
  // sends one request and gets Unauthorized, with no retry and no login.
  for (int i = 0; i < 2; ++i) {
    ErrorPtr err = CatchError([&] { api.FreeSlots(ctx_, SlotsOf("MRT")); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(*err, util::rest::ErrUnauthorized)) << err->Text();
  }
  EXPECT_EQ(IMedOne().Operations(),
            (std::vector<std::string>{"LoginInAppServer", "GetFreeSlots", "GetFreeSlots", "GetFreeSlots"}));

  // The failed requests were logged with their headers, the session masked.
  auto requests = Records("request");
  ASSERT_FALSE(requests.empty());
  const auto* head = FindAttr(requests.back(), "requestHeaders");
  ASSERT_NE(head, nullptr);
  EXPECT_NE(util::logging::ValueText(*head).find("SecurityID: ***"), std::string::npos);
  // Searches the whole log, not just the headers, for the real id.
  EXPECT_EQ(log_->AllText().find(session), std::string::npos);

  // Past the 20 minutes named at login. The call adds a login at index 4 and the operation at
  // index 5, six in all.
  clock_.Advance(21min);
  api.FreeSlots(ctx_, SlotsOf("MRT"));
  EXPECT_EQ(IMedOne().Operations().size(), 6u);
  EXPECT_EQ(IMedOne().Operations().at(4), "LoginInAppServer");
}

// The password and the session id never leave for another host: a
// redirect elsewhere is not followed, neither by the login nor by a request
// that carries "SecurityID".
TEST_F(IMedOneAPITest, RedirectsToAnotherHostAreNotFollowed) {
  // A second double on its own address. That its request list stays empty shows that nothing was
  // sent there.
  IMedOneDouble elsewhere;
  // The status is 307, which asks the client to repeat the same method and body, so following it
  // would send the password along.
  IMedOne().Script(
      Json{{"operation", "LoginInAppServer"}, {"redirect", elsewhere.URL("/API/Authentication.svc/LoginInAppServer")}});
  API api = Make();
  ErrorPtr err = CatchError([&] { api.FreeSlots(ctx_, SlotsOf("MRT")); });
  EXPECT_EQ(
      TextOf(err),
      R"(permanent error: failed to refresh OAuth2 API token: request unsuccessful: status: 307 Temporary Redirect, body: "")");

  // An operation redirected elsewhere counts as a failed attempt; the retry
  // goes to iMedOne again.
  IMedOne().Script(
      Json{{"operation", "GetFreeSlots"}, {"redirect", elsewhere.URL("/PlanningService.svc/GetFreeSlots")}});
  // The client has no session after the failed login, so this call signs in, is redirected, and
  // tries again with success.
  api.FreeSlots(ctx_, SlotsOf("MRT"));
  EXPECT_EQ(IMedOne().Operations(),
            (std::vector<std::string>{"LoginInAppServer", "LoginInAppServer", "GetFreeSlots", "GetFreeSlots"}));
  EXPECT_TRUE(elsewhere.Requests().empty());

  // A redirect within iMedOne is followed.
  ResetDouble();
  IMedOne().Script(Json{{"operation", "LoginInAppServer"},
                        {"redirect", IMedOne().URL("/moved/API/Authentication.svc/LoginInAppServer")}});
  // The session from before the reset is still held; without this no login would be sent and the
  // script would not be used.
  api.Auth().Reset();
  api.FreeSlots(ctx_, SlotsOf("MRT"));
  auto requests = IMedOne().Requests();
  // The redirected login, the same login at its new path, and the operation.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["path"], "/moved/API/Authentication.svc/LoginInAppServer");
  EXPECT_EQ(requests[1]["body"], R"({"UserName":"user","Password":"secret","HospitalUnit":"HU1"})");
}

TEST_F(IMedOneAPITest, MakingAClientSendsNothingAndWarnsAboutPlainHTTPElsewhere) {
  struct Case {
    const char* base;
    bool warns;
  } cases[] = {
      {"http://imedone.example.org/api/", true},
      {"HTTP://10.1.2.3:8080/", true},
      {"https://imedone.example.org/api/", false},
      {"http://127.0.0.1:1/", false},
      {"http://127.9.9.9/", false},
      {"http://localhost:8080/", false},
      {"http://[::1]:8080/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    FreshLog();
    // The client is made and dropped. Nothing has to listen at these addresses, since making it
    // opens no session.
    Make(c.base);
    auto warnings = Records("iMedOne base address uses plain http: the password and session id travel unencrypted");
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << log_->AllText();
    if (c.warns) {
      EXPECT_EQ(warnings[0].level, util::logging::Level::Warn);
    }
  }
  EXPECT_TRUE(IMedOne().Requests().empty());

  // The bracket is never closed, so the address cannot be parsed. The error comes when the client
  // is made, not with its first request.
  ErrorPtr err = CatchError([&] { Make("http://[::1"); });
  EXPECT_TRUE(TextOf(err).starts_with(R"(parse "http://[::1": )")) << TextOf(err);
}

}  // namespace
}  // namespace varnel::imedone::api
