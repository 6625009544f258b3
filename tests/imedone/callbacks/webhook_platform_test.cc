// The webhook server with the callbacks over real HTTP, against the
// platform test double with two signed-in accounts of two practices.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "imedone/api/webhooks/webhooks.h"
#include "imedone/callbacks/callbacks.h"
#include "testing/platform_double.h"
#include "trelvo/api/api.h"
#include "util/clock.h"
#include "util/logging/logger.h"

namespace varnel::imedone::callbacks {
namespace webhook_platform_test {

using varnel::testing::Json;
using varnel::testing::RequestFilter;
using varnel::testing::UploadFilter;

// Practice 4711 (account alice) handles "MRT" and knows Jane (trelvo:P1);
// practice 4712 (account bob) handles "CT" and holds the appointment
// trelvo:42 of Max (trelvo:P2).
Json Seed() {
  // Max has no email, so his notification is expected to hold just the two names, while Jane's
  // city must not reach hers. The "xref" of each event type is what SetUp lists as the account's
  // type, and the accounts' passwords must match the one SignIn uses.
  return Json::parse(R"({
    "practices": [
      {"id": "4711", "uri": "practices/acme-4711",
       "event_types": [{"id": "401", "xref": "MRT", "name": "MRT"}],
       "patients": [{"ref": "jane", "xref": "trelvo:P1",
                     "attributes": {"first_name": "Jane", "last_name": "Doe", "email": "jane@example.org",
                                    "city": "Bern"}}]},
      {"id": "4712", "uri": "practices/bern-4712",
       "event_types": [{"id": "402", "xref": "CT", "name": "CT"}],
       "patients": [{"ref": "max", "xref": "trelvo:P2", "attributes": {"first_name": "Max", "last_name": "Muster"}}],
       "events": [{"ref": "e42", "name": "CT", "starts_at": "now+1d", "duration_minutes": 20, "attendant": "max",
                   "xref": "trelvo:42"}]}
    ],
    "accounts": [{"user": "alice", "password": "secret", "practice": "4711"},
                 {"user": "bob", "password": "secret", "practice": "4712"}]
  })");
}

// Each test gets its own seeded platform, two signed-in accounts and a running webhook server. A
// request travels from client_ to server_, through the callbacks to the platform double, and the
// tests check both the reply and what the double recorded.
class WebhookPlatformTest : public varnel::testing::PlatformDoubleTest {
 protected:
  void SetUp() override {
    PlatformDoubleTest::SetUp();
    // Must come before the sign-ins, which need the accounts defined in the seed.
    Platform().Seed(Seed());
    clock_.SetAutoAdvance(true);
    // Alice comes first, so she is asked first when an update or cancel searches for its
    // appointment.
    auto callbacks = New({{SignIn("alice"), {"MRT"}}, {SignIn("bob"), {"CT"}}}, "trelvo");
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    server_ = api::webhooks::Serve(run_.Ctx(), callbacks, "127.0.0.1:0", util::logging::Nop());
    const std::string& address = server_->Address();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
    client_->set_read_timeout(std::chrono::seconds(60));
    // Comes last so that the requests made by the sign-ins are not counted by the tests.
    Platform().ClearRequests();
  }

  void TearDown() override {
    // The server goes first, because its callbacks call the platform double that the base class
    // tears down next.
    server_.reset();
    PlatformDoubleTest::TearDown();
  }

  std::shared_ptr<trelvo::api::AuthenticatedTrelvoAPI> SignIn(const std::string& user) {
    // The client keeps a pointer to clock_, so the fixture's clock must outlive every API returned
    // here.
    auto api = trelvo::api::NewWithRetries(Platform().BaseURL(), {"Varnel", "1.19.0"}, std::chrono::seconds(10), 1,
                                           {user}, {&clock_, {}});
    return api.Authenticate(ctx_, user, "secret", "").api;
  }

  // The reply's body, or a note of what went wrong.
  std::string Post(const std::string& path, const std::string& body) {
    // Transport failures and other statuses become text, so a comparison with the expected body
    // fails with a readable reason instead of a crash on a missing reply.
    auto res = client_->Post(path, body, "application/json");
    if (!res) return "<no reply>";
    if (res->status != 200) return "<status " + std::to_string(res->status) + ">";
    return res->body;
  }

  // Selects by the practice that received the upload, which is how the tests tell that the right
  // account was used.
  std::vector<Json> Posted(const std::string& practice) {
    return Platform().Uploads(UploadFilter{.kind = "bulk_appointments", .practice = practice});
  }

  // Declared ahead of the server, so it is destroyed after it; the signed-in clients that the
  // server's callbacks use point to this clock.
  util::ManualClock clock_;
  util::Context ctx_;
  // Built from ctx_, so it must be declared after it. The server runs under this scope's context.
  util::CancelScope run_{ctx_};
  std::unique_ptr<api::webhooks::Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WebhookPlatformTest, WebhookCallsBecomeAppointmentsOfTheRightAccount) {
  // A create of alice's type, with the start 999 ms past a whole second.
  std::string reply = Post("/CreatePatientAppointment",
                           R"({"externalAppointmentId":"7001","AppointmentType":"MRT",)"
                           R"("StartDateTime":"1700000000999","EndDateTime":"1700001800000",)"
                           R"("iMedOneExternalPatientNumber":"P1","PatientPortalExternalPatientNumber":""})");
  EXPECT_TRUE(std::regex_match(
      reply, std::regex(R"(\{"PatientPortalAppointmentID":"generated-by-varnel-[A-Za-z0-9]{16}",)"
                        R"("OperationOutcome":\{"OperationOutcomeCode":"Success","Issues":null\}\}\n)")))
      << reply;
  // The start of 1700000000999 ms is expected as 22:13:20Z, so the 999 ms are dropped and not
  // rounded up to 22:13:21. The attendant has no "id" because the portal number was empty.
  auto posted = Posted("4711");
  ASSERT_EQ(posted.size(), 1u);
  // The contact data was decrypted with alice's keys as the double encrypted it.
  EXPECT_EQ(posted[0]["body"], Json::parse(R"({"events":{"event":[{
      "attendant":{"xref":"trelvo:P1"},"xref":"trelvo:7001","event_type_xref":"MRT",
      "starts_at":"2023-11-14T22:13:20Z","ends_at":"2023-11-14T22:43:20Z",
      "notify_with":{"email":"jane@example.org","first_name":"Jane","last_name":"Doe"},
      "do_notification":true}]}})"));
  EXPECT_TRUE(Posted("4712").empty());

  // An update of bob's appointment: alice's practice answers 404 first.
  Platform().ClearRequests();
  // The request names no account and no type, only the number 42, so the owner has to be found by
  // asking.
  EXPECT_EQ(Post("/UpdatePatientAppointment",
                 R"({"AppointmentID":42,"StartDateTime":"1700000000000","AppointmentDuration":30})"),
            "{\"OperationOutcome\":{\"OperationOutcomeCode\":\"Success\",\"Issues\":null}}\n");
  auto lookups = Platform().Requests(RequestFilter{.path = "by_xref\\.json$"});
  // Exactly one look-up per account; the assertion also protects the indexed checks below.
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].account, "alice");
  EXPECT_EQ(lookups[0].status, 404);
  EXPECT_EQ(lookups[1].account, "bob");
  EXPECT_EQ(lookups[1].query["xref"], std::vector<std::string>{"trelvo:42"});
  posted = Posted("4712");
  ASSERT_EQ(posted.size(), 1u);
  // The double reports that it changed the existing event instead of adding a new one, so the
  // cross-reference did match.
  EXPECT_EQ(posted[0]["events"][0]["action"], "updated");
  // Compared as parsed JSON, so the order of the keys does not matter here. The 30 minutes replace
  // the 20 of the seeded event: 22:13:20 becomes 22:43:20.
  EXPECT_EQ(posted[0]["body"], Json::parse(R"({"events":{"event":[{"xref":"trelvo:42",
      "starts_at":"2023-11-14T22:13:20Z","ends_at":"2023-11-14T22:43:20Z",
      "notify_with":{"first_name":"Max","last_name":"Muster"},"do_notification":true}]}})"));

  // The cancel of it.
  EXPECT_EQ(Post("/CancelPatientAppointment", R"({"AppointmentID":42,"Reason":"ill"})"),
            "{\"AppointmentID\":42,\"OperationOutcome\":{\"OperationOutcomeCode\":\"Success\",\"Issues\":null}}\n");
  posted = Posted("4712");
  // The update's upload is still recorded, as nothing was cleared in between, so the cancel is the
  // second one.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1]["events"][0]["action"], "deleted");
  EXPECT_EQ(posted[1]["body"]["events"]["event"][0]["remove_xref_on_delete"], true);
}

TEST_F(WebhookPlatformTest, WhatTheAccountsDoNotKnowPostsNothing) {
  // Post returns a body only for status 200, so this expectation also says that a failed callback
  // is answered with 200 and reports its failure in the outcome code.
  const char* kErrorReply = "{\"OperationOutcome\":{\"OperationOutcomeCode\":\"Error\",\"Issues\":null}}\n";
  // A patient number the platform does not know: the call fails.
  EXPECT_EQ(Post("/CreatePatientAppointment",
                 R"({"externalAppointmentId":"7002","AppointmentType":"MRT","StartDateTime":"1700000000000",)"
                 R"("EndDateTime":"1700001800000","iMedOneExternalPatientNumber":"P9"})"),
            kErrorReply);
  // An appointment no account holds: success, nothing to do.
  EXPECT_EQ(Post("/CancelPatientAppointment", R"({"AppointmentID":43})"),
            "{\"AppointmentID\":43,\"OperationOutcome\":{\"OperationOutcomeCode\":\"Success\",\"Issues\":null}}\n");
  EXPECT_TRUE(Posted("4711").empty());
  EXPECT_TRUE(Posted("4712").empty());
  // Looks at the requests themselves, in addition to the uploads above, so that a post to the bulk
  // path would be noticed for either account.
  EXPECT_EQ(Platform().Requests(RequestFilter{.path = "bulk\\.json$"}).size(), 0u);
}

}  // namespace webhook_platform_test
}  // namespace varnel::imedone::callbacks
