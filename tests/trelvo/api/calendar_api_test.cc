// The calendar, calendar feed and encounter operations of a signed-in
// client against the platform double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "hl7/types/dtm/dtm.h"
#include "testing/errors.h"
#include "trelvo/api/api.h"
#include "trelvo/api/api_testing.h"
#include "trelvo/api/audit.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/encounter.h"
#include "trelvo/api/fixture.h"
#include "trelvo/api/form.h"
#include "trelvo/api/medical_record.h"
#include "util/quote.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {
namespace calendar_api_test {

using testing::CatchError;
using ::testing::ElementsAre;
using testing::Failure;
using ::testing::IsEmpty;
using namespace apitest;  // NOLINT: the shared helpers of these tests

// Resources R1 and R2, event type ET1, patient jane; event e1 (attendant
// jane, block on R1, cross-reference X1) and e2 (no attendant, X2); audit
// a1 of e1 inside the 24 hours before the fixed now, a2 before them.
Json CalendarSeed() {
  // The refs such as "jane" and "e1" are names inside the seed, and the tests look up the
  // platform's ids for them through Ref. The cross-references are literal values. With now at
  // 08:30:15Z on 10 July the feed starts at 08:30:15Z on 9 July, so a1 at 09:00Z is inside and a2
  // at 08:00Z is half an hour too old.
  return Json::parse(R"({
    "practices": [{
      "id": "4711",
      "resources": [{"id": "301", "xref": "R1", "name": "Dr. One", "is_owner": true},
                    {"id": "302", "xref": "R2", "name": "Room Two", "is_owner": false}],
      "event_types": [{"id": "401", "xref": "ET1", "name": "Consultation"}],
      "patients": [{"ref": "jane", "xref": "PX1", "attributes": {"last_name": "Doe"}}],
      "events": [{"ref": "e1", "name": "Check-up", "starts_at": "2024-07-11T09:00:00+02:00", "duration_minutes": 30,
                  "attendant": "jane", "attendant_state": "planned", "blocks": [{"resource": "R1"}], "xref": "X1"},
                 {"ref": "e2", "name": "Memo", "starts_at": "2024-07-11T10:00:00+02:00", "duration_minutes": 15,
                  "xref": "X2"}],
      "audits": [{"ref": "a1", "event": "e1", "action": "create", "created_at": "2024-07-09T09:00:00Z"},
                 {"ref": "a2", "event": "e1", "action": "update", "created_at": "2024-07-09T08:00:00Z"}]
    }]
  })");
}

// Now: 2024-07-10T08:30:15Z; the local zone is central European time.
const char* const kNow = "2024-07-10T08:30:15Z";

// Gives each test a platform with the calendar seed, a client already signed in and a clock
// standing at kNow. The request log starts empty, so tests can count requests without allowing for
// the sign-in.
class CalendarAPITest : public PlatformTest {
 protected:
  // The order matters. The base set-up comes first, the clock is set before the client signs in,
  // and the log is cleared last so that the sign-in requests do not show up in a test's counts.
  void SetUp() override {
    PlatformTest::SetUp();
    clock_.Set(At(kNow));
    refs_ = Platform().Seed(CalendarSeed())["practices"]["4711"]["refs"];
    in_ = SignIn();
    Platform().ClearRequests();
  }

  std::string Ref(const char* kind, const char* ref) { return refs_[kind][ref].get<std::string>(); }
  AuthenticatedTrelvoAPI& API() { return *in_.api; }

  // Platform ids by record kind and then by seed ref, for example "events" and "e1".
  Json refs_;
  // Owns the signed-in client that API() hands out by reference, so that reference must not be
  // kept beyond the fixture.
  SignedIn in_;
};

// Values from outside that would form a whole path segment "", "." or ".."
// are refused before anything is sent.
TEST_F(CalendarAPITest, UnsafePathSegmentsSendNothing) {
  // Each entry passes the value under test as one argument and fixed values for the rest. With "5"
  // and "77" in the other places, a refusal can come only from the named segment. A new operation
  // that puts an outside value into a path belongs in this table.
  struct Operation {
    const char* name;
    std::function<void(AuthenticatedTrelvoAPI&, const Context&, const std::string&)> call;
  } operations[] = {
      {"UpdateAppointment",
       [](auto& api, auto& ctx, auto& v) {
         api.UpdateAppointment(ctx, v, AppointmentUpdateParams{{}, "X9"});
       }},
      {"UpdateAppointmentAttendantState",
       [](auto& api, auto& ctx, auto& v) {
         api.UpdateAppointmentAttendantState(ctx, v, AppointmentFillerStatus::complete);
       }},
      {"PostExternalAppointmentTimeReplacement",
       [](auto& api, auto& ctx, auto& v) {
         api.PostExternalAppointmentTimeReplacement(ctx, v, ExternalAppointmentSchedule{At(kNow), At(kNow), {}});
       }},
      {"GetCalendarAudit", [](auto& api, auto& ctx, auto& v) { api.GetCalendarAudit(ctx, v); }},
      {"GetMedicalRecordAudit", [](auto& api, auto& ctx, auto& v) { api.GetMedicalRecordAudit(ctx, v); }},
      {"PostMedicalRecordEntry",
       [](auto& api, auto& ctx, auto& v) { api.PostMedicalRecordEntry(ctx, v, MedicalRecordEntry{}); }},
      {"GetMedicalRecordEntryFileChunks (patient)",
       [](auto& api, auto& ctx, auto& v) { api.GetMedicalRecordEntryFileChunks(ctx, v, "77"); }},
      {"GetMedicalRecordEntryFileChunks (entry)",
       [](auto& api, auto& ctx, auto& v) { api.GetMedicalRecordEntryFileChunks(ctx, "5", v); }},
      {"GetMedicalRecordEntryFileChunk (chunk)",
       [](auto& api, auto& ctx, auto& v) { api.GetMedicalRecordEntryFileChunk(ctx, "5", "77", v); }},
      {"GetForm", [](auto& api, auto& ctx, auto& v) { api.GetForm(ctx, v); }},
      {"UpdateFormAccountingStatus",
       [](auto& api, auto& ctx, auto& v) {
         Form f;
         // Here the value arrives inside the form and not as an argument of its own, and it has to
         // be checked all the same.
         f.ID = v;
         api.UpdateFormAccountingStatus(ctx, f, "billed", "done");
       }},
  };
  for (const auto& op : operations) {
    for (const char* value : {"..", ".", ""}) {
      const ErrorPtr err = CatchError([&] { op.call(API(), ctx_, value); });
      ASSERT_NE(err, nullptr) << op.name << " with " << util::Quote(value);
      // An empty patient or entry id is the missing record it stands for.
      EXPECT_TRUE(errors::Is(*err, ErrUnsafePathValue) || errors::Is(*err, ErrEntryWithoutPatient) ||
                  errors::Is(*err, ErrEntryWithoutID))
          << op.name << ": " << err->Text();
    }
  }
  // Checked once after all the calls, so a single request sent by any operation with any of the
  // three values fails the test.
  EXPECT_THAT(Lines(), IsEmpty());
  // The message names the kind of id and quotes the refused value.
  EXPECT_EQ(testing::ErrorText([&] { API().UpdateAppointment(ctx_, "..", {}); }),
            "api: event id \"..\" names no platform record");
}

TEST_F(CalendarAPITest, EventUpdatesReachTheEvent) {
  const std::string e1 = Ref("events", "e1");

  // Changes the cross-reference as well, which the lookup at the end of the test relies on.
  API().UpdateAppointment(ctx_, e1, AppointmentUpdateParams{{{"Orbis-Case-ID", "C7"}}, "X1-new"});
  // Booked is the platform's empty state.
  API().UpdateAppointmentAttendantState(ctx_, e1, AppointmentFillerStatus::booked);
  API().UpdateAppointmentAttendantState(ctx_, e1, AppointmentFillerStatus::noshow);

  // Requests come back in the order they were sent, so the indexes below follow the three calls
  // above.
  auto requests = Platform().Requests({.method = "PUT"});
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Line(), "PUT /practices/acme-4711/calendar/events/" + e1 + ".json");
  EXPECT_EQ(requests[0].body, R"({"event":{"structured_comment":{"Orbis-Case-ID":"C7"},"xref":"X1-new"}})");
  // The two operations address the practice differently: the event update uses "acme-4711" in its
  // path, the attendant state only the number "4711".
  EXPECT_EQ(requests[1].Line(), "PUT /api/calendar/v1/4711/events/" + e1 + "/attendant_state");
  EXPECT_EQ(requests[1].body, R"({"status":""})");
  EXPECT_EQ(requests[2].body, R"({"status":"no_show"})");

  // Beyond the requests, the stored event is checked too. The later of the two states has to win,
  // so "no_show" remains and not the empty state sent before it.
  Json events = Platform().Records("events");
  auto ev = std::find_if(events.begin(), events.end(), [&](const Json& e) { return e["id"] == e1; });
  ASSERT_NE(ev, events.end());
  EXPECT_EQ((*ev)["xref"], "X1-new");
  EXPECT_EQ((*ev)["attendant_state"], "no_show");
  // The result is the cross-reference of the attendant, jane's PX1, found through the event's new
  // cross-reference.
  EXPECT_EQ(API().GetAppointmentByXref(ctx_, "X1-new"), "PX1");
}

TEST_F(CalendarAPITest, LookupsOfAttendantsAndResources) {
  // The first argument is the event's id and the second its cross-reference. This call uses the
  // id, the next one the cross-reference.
  const std::optional<Patient> jane = API().GetPatientForAppointment(ctx_, Ref("events", "e1"), "");
  ASSERT_TRUE(jane.has_value());
  EXPECT_EQ(jane->ID.String(), Ref("patients", "jane"));
  // An event that exists but has no attendant is a normal result: an empty optional here and an
  // empty string from the lookup below. Only an unknown event is an error.
  EXPECT_FALSE(API().GetPatientForAppointment(ctx_, "", "X2").has_value());
  EXPECT_EQ(API().GetAppointmentByXref(ctx_, "X2"), "");

  const ErrorPtr missing = CatchError([&] { API().GetAppointmentByXref(ctx_, "nope"); });
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(errors::Is(*missing, util::rest::ErrNotFound)) << missing->Text();

  EXPECT_THAT(API().GetResources(ctx_),
              ElementsAre(Resource{"301", "R1", "Dr. One", true}, Resource{"302", "R2", "Room Two", false}));

  // Both query values go out, the absent one empty.
  auto looks = Platform().Requests({.path = "attendant_for_appointment$"});
  // Just the two patient lookups match this path. The three calls of GetAppointmentByXref go
  // elsewhere, or the count would be higher.
  ASSERT_EQ(looks.size(), 2u);
  EXPECT_EQ(looks[0].raw_query, "id=" + Ref("events", "e1") + "&xref=");
  EXPECT_EQ(looks[1].raw_query, "id=&xref=X2");
}

TEST_F(CalendarAPITest, BulkBodyForOneAccountAndAvailabilities) {
  BulkAppointment a;
  a.Xref = "HIS-1";
  a.Name = "Sono";
  a.StartsAt = At("2024-07-12T08:00:00+02:00");
  a.EndsAt = At("2024-07-12T08:20:00+02:00");
  a.Resources = {BulkResource{{}, "R1", {}, {}}, BulkResource{{}, "R2", {}, {}}};

  // The appointment names R1 and R2, but the argument limits the body to R2. The upload checked
  // below therefore holds one resource, and of its fields only the cross-reference, as the others
  // are unset.
  const BulkAppointmentResult result = API().PostBulkAppointment(ctx_, a.Params({"R2"}));

  EXPECT_TRUE(result.success);
  auto bulk = Platform().Uploads("bulk_appointments");
  ASSERT_EQ(bulk.size(), 1u);
  ASSERT_EQ(bulk[0]["events"].size(), 1u);
  // HIS-1 is not among the seeded cross-references X1 and X2, so the platform creates an event
  // instead of changing one.
  EXPECT_EQ(bulk[0]["events"][0]["action"], "created");
  EXPECT_EQ(bulk[0]["body"]["events"]["event"][0]["resources"], Json::parse(R"([{"xref": "R2"}])"));

  // The members are the start, the end and the free times in between. All three go out with the
  // offset they were given, as the stored record shows.
  ExternalAppointmentSchedule schedule{
      At("2024-07-12T00:00:00+02:00"), At("2024-07-13T00:00:00+02:00"), {At("2024-07-12T09:00:00+02:00")}};
  API().PostExternalAppointmentTimeReplacement(ctx_, "ET1", schedule);
  // The record is kept under the event type's cross-reference, the same value that was passed as
  // the path segment.
  EXPECT_EQ(Platform().Records("availabilities")["ET1"],
            Json::parse(R"([{"starts_at": "2024-07-12T00:00:00+02:00", "ends_at": "2024-07-13T00:00:00+02:00",
                             "times": ["2024-07-12T09:00:00+02:00"]}])"));
  // ET1 is the only seeded event type, so the same schedule under another name must end as not
  // found.
  const ErrorPtr unknown =
      CatchError([&] { API().PostExternalAppointmentTimeReplacement(ctx_, "ET-unknown", schedule); });
  ASSERT_NE(unknown, nullptr);
  EXPECT_TRUE(errors::Is(*unknown, util::rest::ErrNotFound)) << unknown->Text();
}

TEST_F(CalendarAPITest, RescheduleRefusals) {
  RequestRescheduleParams params;
  params.appointment.Xref = "X1";
  params.appointment.StartsAt = At("2024-07-12T09:00:00+02:00");
  // Set on purpose, so that the body check below can show it being left out.
  params.appointment.AttendantState = AppointmentFillerStatus::started;

  API().PostRequestReschedule(ctx_, params);
  auto reschedules = Platform().Uploads("reschedule");
  ASSERT_EQ(reschedules.size(), 1u);
  // The attendant state never travels.
  EXPECT_EQ(reschedules[0]["body"],
            Json::parse(R"({"appointment": {"xref": "X1", "starts_at": "2024-07-12T09:00:00+02:00"}})"));

  // This reply and the next have the same status 400 and differ in the error code and message. The
  // code event_unavailable has to become an error of its own, which callers can tell from a faulty
  // request.
  Failure unavailable = Failure::Status("POST", "request_rescheduling$", 400);
  unavailable.errors = Json::parse(R"([{"code": "event_unavailable", "message": "Appointment is unavailable"}])");
  Platform().AddFailure(unavailable);
  const ErrorPtr refused = CatchError([&] { API().PostRequestReschedule(ctx_, params); });
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(errors::IsExactly(*refused, ErrEventUnavailable)) << refused->Text();
  // The text is the client's own and longer than the platform's message, which ends after
  // "unavailable".
  EXPECT_EQ(refused->Text(), "Appointment is unavailable at requested time");

  Failure other = Failure::Status("POST", "request_rescheduling$", 400);
  other.errors = Json::parse(R"([{"code": "invalid_resource", "message": "no such resource"}])");
  Platform().AddFailure(other);
  const ErrorPtr bad = CatchError([&] { API().PostRequestReschedule(ctx_, params); });
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(errors::Is(*bad, util::rest::ErrBadRequest)) << bad->Text();
  // Guards against treating each 400 as an unavailable appointment: with another code the general
  // bad request error must remain.
  EXPECT_FALSE(errors::Is(*bad, ErrEventUnavailable)) << bad->Text();

  // A plain status without an error list still has to map to the error for that status.
  Platform().AddFailure(Failure::Status("POST", "request_rescheduling$", 422));
  const ErrorPtr unprocessable = CatchError([&] { API().PostRequestReschedule(ctx_, params); });
  ASSERT_NE(unprocessable, nullptr);
  EXPECT_TRUE(errors::Is(*unprocessable, util::rest::ErrUnprocessableEntity)) << unprocessable->Text();
}

TEST_F(CalendarAPITest, CalendarFeedFromAFixedNow) {
  const std::string a1 = Ref("audits", "a1");
  const std::string a2 = Ref("audits", "a2");

  // No index yet: everything since 24 hours before now, written in the
  // local offset.
  auto first = API().CalendarAudits(ctx_, "");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id.String(), a1);
  EXPECT_EQ(first[0].action, AuditActionCreate);
  EXPECT_EQ(first[0].event_id.String(), Ref("events", "e1"));

  // With an index the feed goes by id and not by time. The entry a2 was created before a1 but
  // seeded after it, so it follows a1 here although the first call left it out as too old.
  auto next = API().CalendarAudits(ctx_, a1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].id.String(), a2);

  auto feed = Platform().Requests({.path = "/calendar/audits\\.json$"});
  ASSERT_EQ(feed.size(), 2u);
  // The first query sends id 0 together with the time, which is 08:30:15Z less a day in the local
  // +02:00 offset. Once an index is known, the id alone is sent.
  EXPECT_EQ(feed[0].query,
            (std::map<std::string, std::vector<std::string>>{{"after", {"2024-07-09T10:30:15+02:00"}}, {"id", {"0"}}}));
  EXPECT_EQ(feed[1].query, (std::map<std::string, std::vector<std::string>>{{"id", {a1}}}));

  const CalendarAuditDetail detail = API().GetCalendarAudit(ctx_, a1);
  EXPECT_EQ(detail.Action, AuditActionCreate);
  EXPECT_EQ(detail.Appointment.ID.String(), Ref("events", "e1"));
  ASSERT_TRUE(detail.Appointment.attendant.has_value());
  EXPECT_EQ(detail.Appointment.attendant->Xref, "PX1");
  // For a create, the event's only block counts as added.
  const BlockChanges blocks = detail.BlocksBeforeAfter();
  ASSERT_EQ(blocks.added.size(), 1u);
  EXPECT_EQ(blocks.added[0].ResourceXref, "R1");

  // An audit the platform no longer has is an empty detail, no error.
  EXPECT_EQ(API().GetCalendarAudit(ctx_, "999999"), CalendarAuditDetail{});
}

TEST_F(CalendarAPITest, FeedWithAnUnknownActionFailsAsAWhole) {
  // Adds an audit to the practice already seeded. Its time of 08:00Z on 10 July lies within the
  // last 24 hours, so the first feed call picks it up next to the valid a1, and the whole call
  // must fail rather than return a1 alone.
  Platform().Seed(Json::parse(R"({"practices": [{"id": "4711", "audits": [
      {"event": "e1", "action": "archive", "created_at": "2024-07-10T08:00:00Z"}]}]})"));
  const ErrorPtr err = CatchError([&] { API().CalendarAudits(ctx_, ""); });
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err->Text(), ::testing::HasSubstr("api: unexpected audit action: \"archive\""));
}

TEST_F(CalendarAPITest, EncounterAssociations) {
  namespace dtm = hl7::types::dtm;
  Encounter encounter;
  encounter.EncounterID = "V1";
  encounter.OrgacardID = "O1";
  // Admitted an hour before the client's now: in progress.
  encounter.AdmissionDate = dtm::New(At("2024-07-10T09:30:15+02:00"), dtm::PrecisionMinute);
  EncounterAPI encounters(API());

  // An IDXref holds the id first and the cross-reference second. This call fills only the
  // cross-reference and the next only the id, so both ways of naming a record are covered.
  encounters.AssociateEncounterWithAppointment(ctx_, encounter, IDXref{"", "X1"});
  encounters.AssociateEncounterWithPatient(ctx_, encounter, IDXref{Ref("patients", "jane"), ""});

  auto uploads = Platform().Uploads("encounter_association");
  ASSERT_EQ(uploads.size(), 2u);
  // The request carried only X1, so the event id recorded here shows that the platform matched it
  // to e1.
  EXPECT_EQ(uploads[0]["event"], Ref("events", "e1"));
  EXPECT_EQ(uploads[0]["body"]["encounter_association"]["appointment_xref"], "X1");
  EXPECT_EQ(uploads[0]["body"]["encounter_association"]["encounter_xref"], "V1");
  // The status is worked out from the admission time and the client's clock, which is why the
  // fixture has to fix now before the sign-in.
  EXPECT_EQ(uploads[0]["body"]["encounter_association"]["encounter_data"]["standard"]["status"], "in_progress");
  EXPECT_EQ(uploads[1]["patient"], Ref("patients", "jane"));
  // Appointment and patient associations share one endpoint, and the body tells them apart.
  EXPECT_EQ(Lines({.method = "POST"}), std::vector<std::string>(2, "POST /api/hl7/v1/4711/encounter_associations"));

  const ErrorPtr missing = CatchError([&] {
    encounters.AssociateEncounterWithAppointment(ctx_, encounter, IDXref{"", "X-none"});
  });
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(errors::Is(*missing, util::rest::ErrNotFound)) << missing->Text();
}

// The attendant state's endpoint replaces the base URL's path; every other
// one lies under it.
TEST(CalendarAPIBasePathTest, AttendantStateFromTheRoot) {
  // Uses a platform of its own because the base path is given at construction. With a base at the
  // root, both kinds of address would look alike.
  testing::PlatformDouble platform({.base_path = "/platform/"});
  platform.Seed(BasicSeed());
  // The calendar seed has no account to sign in with, so the basic seed goes in before it.
  const std::string e1 = platform.Seed(CalendarSeed())["practices"]["4711"]["refs"]["events"]["e1"].get<std::string>();
  // Declared before the client, which gets a pointer to it, so that the clock is destroyed after
  // the client.
  util::ManualClock clock;
  clock.SetAutoAdvance(true);
  util::Context ctx;
  SignedIn in = NewWithRetries(platform.BaseURL(), kApplication, std::chrono::seconds(10), 0,
                               AccountInfo{"alice-account"}, RetryTiming{&clock, {}})
                    .Authenticate(ctx, "Alice", "secret", "");
  // The comparison below covers the complete list of requests, so those of the sign-in must be
  // gone.
  platform.ClearRequests();

  in.api->UpdateAppointmentAttendantState(ctx, e1, AppointmentFillerStatus::waitlist);
  in.api->UpdateAppointment(ctx, e1, AppointmentUpdateParams{{}, "X1-b"});

  std::vector<std::string> lines;
  // A request that got no status shows as 0 and so fails the comparison with 200.
  for (const auto& r : platform.Requests()) lines.push_back(r.Line() + " " + std::to_string(r.status.value_or(0)));
  EXPECT_THAT(lines, ElementsAre("PUT /api/calendar/v1/4711/events/" + e1 + "/attendant_state 200",
                                 "PUT /platform/practices/acme-4711/calendar/events/" + e1 + ".json 200"));
  EXPECT_THAT(platform.Problems(), IsEmpty());
}

}  // namespace calendar_api_test
}  // namespace varnel::trelvo::api
