// The iMedOne handler's decisions, recorded on fakes of both sides.
#include "imedone/pollingAdapter/polling_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/errors.h"
#include "testing/fake_platform.h"
#include "util/json/json.h"

namespace varnel::imedone::pollingAdapter {
namespace polling_adapter_test {

namespace tapi = trelvo::api;
using trelvo::polling::AuditEvent;
using util::Time;
using varnel::testing::CatchError;
using varnel::testing::TextOf;

// The identifier system under which the handler looks up and stores iMedOne's patient number.
// kStore spells it out again, so the two must change together.
constexpr const char* kSystem = "urn:imedone:patient";

// Each call of either side as one line; platform bodies as their JSON.
class Recorder {
 public:
  // Both fakes append to this one list, so a comparison checks the order of calls across the two
  // sides as well as their content.
  std::vector<std::string> calls;
};

// Answers with replies that a test can set beforehand. Creating and registering can be made to
// fail; updating and cancelling succeed and echo the appointment id they were given. Each call is
// recorded before its error is thrown, so a failed call still shows in the list.
class FakeIMedOne final : public IMedOneClient {
 public:
  explicit FakeIMedOne(Recorder& r) : r_(r) {}

  // The defaults are a fresh registration and a granted slot. Their numbers, 100001 and 5001,
  // recur in kStore and kLink, so a change here breaks those texts.
  api::RegisterPatientResponse registerReply{"100001", true, {}};
  std::optional<Error> registerError;
  api::AppointmentResponse createReply{5001, {}};
  std::optional<Error> createError;

  api::AppointmentResponse CreatePatientAppointment(const Context&, const api::CreateAppointmentRequest& q) override {
    // The start is written with the offset it came with, so a time that was converted on the way
    // would show as a difference.
    r_.calls.push_back(fmt::format("create type={} start={} minutes={} patient={} external={} system={} remarks={}",
                                   q.AppointmentType, q.StartDateTime.time.RFC3339(), q.AppointmentDuration,
                                   q.PatientNumber, q.ExternalAppointmentID, q.ExternalSystemIdentifier, q.Remarks));
    if (createError) throw *createError;
    return createReply;
  }
  std::optional<api::AppointmentResponse> UpdatePatientAppointment(const Context&,
                                                                   const api::UpdateAppointmentRequest& q) override {
    r_.calls.push_back(fmt::format("update id={} start={} minutes={} patient={} system={}", q.AppointmentID,
                                   q.StartDateTime.time.RFC3339(), q.AppointmentDuration, q.PatientNumber,
                                   q.ExternalSystemIdentifier));
    return api::AppointmentResponse{q.AppointmentID, {}};
  }
  api::AppointmentResponse CancelPatientAppointment(const Context&, const api::CancelAppointmentRequest& q) override {
    r_.calls.push_back(fmt::format("cancel id={} system={}", q.AppointmentID, q.ExternalSystemIdentifier));
    return api::AppointmentResponse{q.AppointmentID, {}};
  }
  api::RegisterPatientResponse RegisterPatient(const Context&, const api::RegisterPatientRequest& q) override {
    r_.calls.push_back(
        fmt::format("register number={} system={}", q.PatientDetails.Number, q.ExternalSystemIdentifier));
    if (registerError) throw *registerError;
    return registerReply;
  }

 private:
  // Held by reference: the recorder must outlive the fake.
  Recorder& r_;
};

// The platform's bulk uploads, recorded as JSON; each fails with its error
// when one is set.
class FakePlatform final : public varnel::testing::FakePlatform {
 public:
  // The functions capture this, so the object must stay where it was built; Fixture keeps it
  // behind a shared_ptr. The errors are looked up at the time of the call, so a test can set them
  // after construction.
  explicit FakePlatform(Recorder& r) : r_(r) {
    post_bulk_appointment = [this](const Context&, const tapi::BulkAppointmentParams& p) {
      r_.calls.push_back("events " + util::json::Dump(util::json::Json(p)));
      if (appointmentError) throw *appointmentError;
      return tapi::BulkAppointmentResult{true};
    };
    post_bulk_patient = [this](const Context&, const tapi::BulkPatient& b) {
      r_.calls.push_back("patients " + util::json::Dump(util::json::Json(b)));
      if (patientError) throw *patientError;
      return tapi::BulkPatientsResult{{}, true};
    };
  }

  std::optional<Error> appointmentError;
  std::optional<Error> patientError;

 private:
  Recorder& r_;
};

Time At(const char* rfc3339) { return Time::ParseRFC3339(rfc3339); }

// A patient known to iMedOne as 4711, with an appointment of type MRT at
// 08:30 for 30 minutes just created on the platform.
AuditEvent BaseEvent() {
  AuditEvent e;
  e.SendingFacility = "acc";
  tapi::DecryptedPatient p;
  p.ID = "p-1";
  p.FirstName = "Eva";
  p.LastName = "Muster";
  // The foreign identifier comes first, so a handler that took the first one instead of matching
  // the system would send x-9.
  p.PatientIdentifiers = {{"urn:other", "x-9"}, {kSystem, "4711"}};
  e.Patient = p;
  auto& a = e.Audit.Appointment;
  a.ID = "e-1";
  a.EventTypeXref = "MRT";
  a.StartsAt = At("2025-01-31T08:30:00Z");
  a.DurationInSeconds = 1800;
  e.Audit.Action = tapi::AuditActionCreate;
  // Before and After start out equal, so an update counts as a change only through what a case
  // edits in After. A create takes its start and duration from the appointment, an update takes
  // them from After.
  for (auto* c : {&e.Audit.Changes.Before, &e.Audit.Changes.After}) {
    c->StartsAt = a.StartsAt;
    c->duration = 1800;
  }
  return e;
}

// One event's surroundings: a recorder, both fakes and the handler over them. The recorder is
// declared first because the fakes are built with a reference to it, and it is destroyed after the
// fixture's own pointers to them.
struct Fixture {
  Recorder rec;
  std::shared_ptr<FakeIMedOne> imedone = std::make_shared<FakeIMedOne>(rec);
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(rec);

  // Built anew for each run, so no handler state passes from one event to the next, while the
  // recorded calls add up in the fixture.
  IMedOnePollingHandler Handler() {
    return IMedOnePollingHandler(imedone, platform, "trelvo", kSystem, {"MRT", "CT"},
                                 hl7::xrefPrefix::XrefPrefix::New("trelvo"));
  }
  // The error text, or "" when the event was handled.
  std::string Run(const AuditEvent& e) {
    auto err = CatchError([&] { Handler().OnAuditEvent(Context(), e); });
    return err ? err->Text() : "";
  }
};

// What BaseEvent leads to: 1800 seconds become 30 minutes, and the platform's appointment id goes
// out as the external id.
const std::string kCreate =
    "create type=MRT start=2025-01-31T08:30:00Z minutes=30 patient=4711 external=e-1 system=trelvo remarks=";
// The link back to the platform joins the prefix and the id from iMedOne's reply: "trelvo" and
// 5001 give "trelvo:5001".
const std::string kLink = R"(events {"events":{"event":[{"id":"e-1","xref":"trelvo:5001"}]}})";
// Registration sends the platform's patient id, p-1; iMedOne's own number comes back in the reply.
const std::string kRegister = "register number=p-1 system=trelvo";
// The upload carries just the patient's id and the new identifier, not the rest of the record.
const std::string kStore =
    R"(patients {"patients":[{"id":"p-1","identifiers":[{"system":"urn:imedone:patient","value":"100001"}]}],"return_data":false})";
// The name to notify is taken from the decrypted attendant, here Eva Muster from BaseEvent.
const std::string kDelete =
    R"(events {"events":{"event":[{"id":"e-1","delete":true,"notify_with":{"first_name":"Eva","last_name":"Muster"},"do_notification":true}]}})";

// An update of the iMedOne appointment 5001.
void Linked(AuditEvent& e) {
  e.Audit.Action = tapi::AuditActionUpdate;
  // The handler reads the number after the prefix as the appointment id, hence id=5001 in the
  // update and cancel lines.
  e.Audit.Appointment.Xref = "trelvo:5001";
}
// Drops the foreign identifier as well as 4711. As BaseEvent sets no patient cross-reference, the
// handler is left with registering the patient.
void Unnumbered(AuditEvent& e) { e.Patient->PatientIdentifiers.clear(); }

// One edit of the base event or the fakes, with its outcome. The calls are the complete list in
// order, so an empty one asserts that neither side was called at all.
struct DecisionCase {
  std::string name;
  std::function<void(AuditEvent&, Fixture&)> edit;
  std::vector<std::string> calls;
  std::string error;  // "" for success
};

TEST(IMedOnePollingHandlerTest, DecisionTable) {
  const std::string update45 = "update id=5001 start=2025-01-31T08:30:00Z minutes=45 patient=4711 system=trelvo";
  const std::vector<DecisionCase> cases = {
      {"no decrypted attendant", [](AuditEvent& e, Fixture&) { e.Patient.reset(); }, {}, ""},
      {"no event type", [](AuditEvent& e, Fixture&) { e.Audit.Appointment.EventTypeXref.reset(); }, {}, ""},
      {"type not configured", [](AuditEvent& e, Fixture&) { e.Audit.Appointment.EventTypeXref = "XRAY"; }, {}, ""},
      {"create", [](AuditEvent&, Fixture&) {}, {kCreate, kLink}, ""},
      {"create of another configured type",
       [](AuditEvent& e, Fixture&) { e.Audit.Appointment.EventTypeXref = "CT"; },
       {"create type=CT start=2025-01-31T08:30:00Z minutes=30 patient=4711 external=e-1 system=trelvo remarks=", kLink},
       ""},
      {"update without iMedOne id creates",
       [](AuditEvent& e, Fixture&) { e.Audit.Action = tapi::AuditActionUpdate; },
       {kCreate, kLink},
       ""},
      {"reschedule without iMedOne id creates",
       [](AuditEvent& e, Fixture&) { e.Audit.Action = tapi::AuditActionReschedule; },
       {kCreate, kLink},
       ""},
      {"create with an empty cross-reference creates",
       [](AuditEvent& e, Fixture&) { e.Audit.Appointment.Xref = ""; },
       {kCreate, kLink},
       ""},
      {"create with a foreign cross-reference registers only",
       [](AuditEvent& e, Fixture&) {
         // With no number at hand the patient step becomes visible: it runs before the foreign
         // cross-reference rules out the create. With 4711 in place the list would be empty and
         // that order would go unseen.
         Unnumbered(e);
         e.Audit.Appointment.Xref = "hl7:SCH-77";
       },
       {kRegister, kStore},
       ""},
      {"create with iMedOne's prefix but no number creates nothing",
       [](AuditEvent& e, Fixture&) { e.Audit.Appointment.Xref = "trelvo:abc"; },
       {},
       ""},
      {"create with iMedOne id does nothing more",
       [](AuditEvent& e, Fixture&) { e.Audit.Appointment.Xref = "trelvo:5001"; },
       {},
       ""},
      {"create without start sends nothing",
       [](AuditEvent& e, Fixture&) { e.Audit.Appointment.StartsAt.reset(); },
       {},
       ""},
      {"create with deletion time", [](AuditEvent& e, Fixture&) { e.Audit.Appointment.DeletedAt = Time(); }, {}, ""},
      {"update with zero deletion time",
       [](AuditEvent& e, Fixture&) {
         // The changed duration alone would send an update, as the 45 minute case shows, so the
         // empty list here is due to the deletion time. A zero time counts too: what matters is
         // that one is set, not its value.
         Linked(e);
         e.Audit.Changes.After.duration = 2700;
         e.Audit.Appointment.DeletedAt = Time();
       },
       {},
       ""},
      {"update where only the attendant changed",
       [](AuditEvent& e, Fixture&) {
         // A change of attendant by itself isn't passed on; the cases below show that start,
         // duration and comments are.
         Linked(e);
         e.Audit.Changes.After.AttendantID = "p-2";
       },
       {},
       ""},
      {"update of the duration from 30 to 45 minutes",
       [](AuditEvent& e, Fixture&) {
         // 2700 seconds are 45 minutes. The appointment itself still says 1800, so a handler that
         // read the duration there would send 30.
         Linked(e);
         e.Audit.Changes.After.duration = 2700;
       },
       {update45},
       ""},
      {"reschedule to a new start",
       [](AuditEvent& e, Fixture&) {
         Linked(e);
         e.Audit.Action = tapi::AuditActionReschedule;
         // The offset +01:00 reaches iMedOne as it is, and the 30 minutes come from the unchanged
         // 1800 seconds in After.
         e.Audit.Changes.After.StartsAt = At("2025-02-03T10:00:00+01:00");
       },
       {"update id=5001 start=2025-02-03T10:00:00+01:00 minutes=30 patient=4711 system=trelvo"},
       ""},
      {"update of the comments",
       [](AuditEvent& e, Fixture&) {
         // The changed comment is enough to trigger the call, though start and minutes repeat the
         // old values. The fake's update line has no remarks, so their content isn't checked here.
         Linked(e);
         e.Audit.Changes.After.StructuredComment = {tapi::StructuredComment({"Reason", "x"})};
       },
       {"update id=5001 start=2025-01-31T08:30:00Z minutes=30 patient=4711 system=trelvo"},
       ""},
      {"update to below a minute",
       [](AuditEvent& e, Fixture&) {
         Linked(e);
         // 59 seconds make 0 whole minutes, and nothing is sent for that, although the duration
         // did change.
         e.Audit.Changes.After.duration = 59;
       },
       {},
       ""},
      {"update without start after",
       [](AuditEvent& e, Fixture&) {
         // The missing start differs from the one in Before, yet there is no time to send, so the
         // change is dropped without an error.
         Linked(e);
         e.Audit.Changes.After.StartsAt.reset();
       },
       {},
       ""},
      {"update with a patient to register first",
       [](AuditEvent& e, Fixture&) {
         // The number from the registration reply, 100001, must already be in the update that
         // follows, without the event being read again.
         Linked(e);
         Unnumbered(e);
         e.Audit.Changes.After.duration = 2700;
       },
       {kRegister, kStore, "update id=5001 start=2025-01-31T08:30:00Z minutes=45 patient=100001 system=trelvo"},
       ""},
      {"destroy with iMedOne id",
       [](AuditEvent& e, Fixture&) {
         // The cancel needs no more than the appointment id, and no platform call follows it.
         Linked(e);
         e.Audit.Action = tapi::AuditActionDestroy;
       },
       {"cancel id=5001 system=trelvo"},
       ""},
      {"destroy without iMedOne id",
       [](AuditEvent& e, Fixture&) { e.Audit.Action = tapi::AuditActionDestroy; },
       {},
       ""},
      {"destroy with a foreign cross-reference",
       [](AuditEvent& e, Fixture&) {
         // The number is the same as in the case above and only the prefix differs, so this shows
         // that the prefix decides whether there is something to cancel.
         e.Audit.Action = tapi::AuditActionDestroy;
         e.Audit.Appointment.Xref = "hl7:5001";
       },
       {},
       ""},
      {"unknown action", [](AuditEvent& e, Fixture&) { e.Audit.Action = tapi::AuditAction("merge"); }, {}, ""},
      {"slot refused: the platform appointment is deleted with notification",
       [](AuditEvent&, Fixture& f) {
         // Id 0 together with this issue code means that the slot is gone. The platform's
         // appointment is then deleted and the event counts as handled, so the error text is
         // empty.
         f.imedone->createReply = {0, {"", {{"REQUESTEDSLOTNOTAVAILABLE", "taken", 0, ""}}}};
       },
       {kCreate, kDelete},
       ""},
      {"slot refused and the delete fails",
       [](AuditEvent&, Fixture& f) {
         // Here the handler puts its own context in front of the platform's error, unlike the link
         // failure further down, which passes through as it came. The issue has no text this time,
         // so the code alone selects the delete.
         f.imedone->createReply = {0, {"", {{"REQUESTEDSLOTNOTAVAILABLE", "", 0, ""}}}};
         f.platform->appointmentError = Error("platform down");
       },
       {kCreate, kDelete},
       "deleting platform appointment e-1 whose slot iMedOne refused: platform down"},
      {"empty reply is an error, nothing deleted",
       [](AuditEvent&, Fixture& f) { f.imedone->createReply = {}; },
       {kCreate},
       R"(iMedOne gave no appointment id for platform appointment e-1, reply: {"AppointmentID":0,"OperationOutcome":{"Issues":null}})"},
      {"id-less reply with another issue is an error",
       [](AuditEvent&, Fixture& f) {
         // Without the code for a refused slot, id 0 is an error, and the platform's appointment
         // must stay: deleting it would tell the patient of a refusal that iMedOne never gave.
         f.imedone->createReply = {0, {"Warning", {{"SOMETHINGELSE", "", 0, ""}}}};
       },
       {kCreate},
       R"(iMedOne gave no appointment id for platform appointment e-1, reply: {"AppointmentID":0,"OperationOutcome":{"OperationOutcomeCode":"Warning","Issues":[{"Code":"SOMETHINGELSE"}]}})"},
      {"create failure is returned unchanged",
       [](AuditEvent&, Fixture& f) { f.imedone->createError = Error("error creating appointment, error: []"); },
       {kCreate},
       "error creating appointment, error: []"},
      {"link failure is returned unchanged",
       [](AuditEvent&, Fixture& f) { f.platform->appointmentError = Error("bulk failed"); },
       {kCreate, kLink},
       "bulk failed"},
  };
  // A new fixture and event for each case keep scripted replies, errors and recorded calls from
  // leaking into the next one; the trace names the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    AuditEvent e = BaseEvent();
    c.edit(e, f);
    EXPECT_EQ(f.Run(e), c.error);
    EXPECT_EQ(f.rec.calls, c.calls);
  }
}

// The ways to a patient number. An empty number stands for a failure before the create, so the
// list then ends with the calls given here.
struct NumberCase {
  std::string name;
  std::vector<tapi::PatientIdentifier> identifiers;
  std::optional<std::string> xref;
  std::function<void(Fixture&)> script;
  std::vector<std::string> calls;  // before the create
  std::string number;              // sent with the create; "" when it fails
  std::string error;
};

// The order is: the first identifier of the configured system, then a patient cross-reference with
// the prefix, then registration. With 4711 and 4712 under the same system, 4711 is sent. An
// identifier of the system ends the search even when it is empty, so the handler registers the
// patient instead of falling back to trelvo:123.
TEST(IMedOnePollingHandlerTest, PatientNumberFallBackChain) {
  const auto none = [](Fixture&) {};
  const std::vector<NumberCase> cases = {
      {"identifier of the system",
       {{"urn:other", "9"}, {kSystem, "4711"}, {kSystem, "4712"}},
       "trelvo:123",
       none,
       {},
       "4711",
       ""},
      {"cross-reference with the prefix", {{"urn:other", "9"}}, "trelvo:123", none, {}, "123", ""},
      {"empty identifier of the system passes over the cross-reference",
       {{kSystem, ""}},
       "trelvo:123",
       none,
       {kRegister, kStore},
       "100001",
       ""},
      {"foreign cross-reference registers", {}, "hl7:123", none, {kRegister, kStore}, "100001", ""},
      {"prefix alone registers", {}, "trelvo:", none, {kRegister, kStore}, "100001", ""},
      {"nothing registers", {}, std::nullopt, none, {kRegister, kStore}, "100001", ""},
      {"already registered: its number is stored",
       {},
       std::nullopt,
       [](Fixture& f) {
         // The reply says false for a new registration but does carry a number, and the number is
         // what counts: it is stored and used like a new one.
         f.imedone->registerReply = {"100001", false, {{{"ExternalPatientAlreadyExists"}}}};
       },
       {kRegister, kStore},
       "100001",
       ""},
      {"already registered without number is an error",
       {},
       std::nullopt,
       [](Fixture& f) {
         // The same issue without a number leaves nothing to send, so the handler stops before
         // storing or creating anything.
         f.imedone->registerReply = {"", false, {{{"ExternalPatientAlreadyExists"}}}};
       },
       {kRegister},
       "",
       R"(iMedOne gave no patient number for platform patient p-1, reply: {"Identifier":"","IsPatientRegistered":false,"OperationOutCome":{"Issues":[{"Code":"ExternalPatientAlreadyExists"}]}})"},
      {"registration failure is returned",
       {},
       std::nullopt,
       [](Fixture& f) { f.imedone->registerError = Error("error registering patient"); },
       {kRegister},
       "",
       "error registering patient"},
      {"storing failure is returned",
       {},
       std::nullopt,
       [](Fixture& f) { f.platform->patientError = Error("bulk patient failed"); },
       {kRegister, kStore},
       "",
       "bulk patient failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(f);
    AuditEvent e = BaseEvent();
    // Replaces the base event's identifiers altogether; otherwise 4711 would answer every case.
    e.Patient->PatientIdentifiers = c.identifiers;
    e.Patient->Xref = c.xref;
    EXPECT_EQ(f.Run(e), c.error);
    std::vector<std::string> want = c.calls;
    // A case with a number must go on to the create and the link, so these two lines are added
    // here instead of in each row.
    if (!c.number.empty()) {
      want.push_back(fmt::format(
          "create type=MRT start=2025-01-31T08:30:00Z minutes=30 patient={} external=e-1 system=trelvo remarks=",
          c.number));
      want.push_back(kLink);
    }
    EXPECT_EQ(f.rec.calls, want);
  }
}

TEST(IMedOnePollingHandlerTest, CreateSendsTheRemarksAndWholeMinutes) {
  Fixture f;
  AuditEvent e = BaseEvent();
  // One second short of 30 minutes: 1799 / 60 gives 29, so the minutes are cut off and not
  // rounded.
  e.Audit.Appointment.DurationInSeconds = 1799;
  // The comment titled "_default" is sent as bare text, any other as title and text; a line break
  // joins them into "a\nReason: x".
  e.Audit.Appointment.StructuredComment = {tapi::StructuredComment({"_default", "a"}),
                                           tapi::StructuredComment({"Reason", "x"})};
  EXPECT_EQ(f.Run(e), "");
  ASSERT_EQ(f.rec.calls.size(), 2u);
  EXPECT_EQ(f.rec.calls[0],
            "create type=MRT start=2025-01-31T08:30:00Z minutes=29 patient=4711 external=e-1 system=trelvo "
            "remarks=a\nReason: x");
}

TEST(IMedOnePollingHandlerTest, TheRegisteredPatientRecord) {
  Fixture f;
  AuditEvent e = BaseEvent();
  // Needed to get to the registration at all: with 4711 in the record the handler would go
  // straight to the create.
  Unnumbered(e);
  auto& p = *e.Patient;
  p.Title = "Dr.";
  p.Gender = tapi::kGenderFemale;
  p.BornOn = "1980-05-17";
  // Sent as two fields: the street name "Am Alten Markt" and the house number "3b". The expected
  // text also has "W" for the female gender and the country "DE", which the event doesn't set.
  p.Street = "Am Alten Markt 3b";
  p.Zip = "10115";
  p.City = "Berlin";
  p.Mobile = trelvo::filteredstring::NewSimpleAscii("0170 1");
  p.Phone = trelvo::filteredstring::NewSimpleAscii("030 2");
  p.Email = "eva@example.org";

  api::RegisterPatientRequest sent;
  // Keeps the whole registration request, of which FakeIMedOne records only the number and the
  // system.
  class Capture final : public IMedOneClient {
   public:
    // Writes to a variable of the test, which is declared before the handler and so outlives it.
    explicit Capture(api::RegisterPatientRequest& out) : out_(out) {}
    api::AppointmentResponse CreatePatientAppointment(const Context&, const api::CreateAppointmentRequest&) override {
      // The create follows the registration in the same call. Its id must not be 0, or the handler
      // would throw and the test would end before the comparison.
      return {5001, {}};
    }
    std::optional<api::AppointmentResponse> UpdatePatientAppointment(const Context&,
                                                                     const api::UpdateAppointmentRequest&) override {
      return std::nullopt;
    }
    api::AppointmentResponse CancelPatientAppointment(const Context&, const api::CancelAppointmentRequest&) override {
      return {};
    }
    api::RegisterPatientResponse RegisterPatient(const Context&, const api::RegisterPatientRequest& q) override {
      out_ = q;
      return {"100001", true, {}};
    }

   private:
    api::RegisterPatientRequest& out_;
  };
  // The platform fake is still needed, since the new number and the link are uploaded to it; those
  // calls aren't checked here.
  IMedOnePollingHandler handler(std::make_shared<Capture>(sent), f.platform, "trelvo", kSystem, {"MRT"},
                                hl7::xrefPrefix::XrefPrefix::New("trelvo"));
  handler.OnAuditEvent(Context(), e);
  // Compares the request's complete JSON text, so an extra, missing or reordered field fails the
  // test too.
  EXPECT_EQ(util::json::Dump(util::json::Json(sent)),
            R"({"PatientDetails":{"FirstName":"Eva","LastName":"Muster","Title":"Dr.","Gender":"W","Number":"p-1",)"
            R"("StreetName":"Am Alten Markt","HouseNumber":"3b","ZipCode":"10115","City":"Berlin","Country":"DE",)"
            R"("BirthDate":"1980-05-17","Mobile":"0170 1","Telephone":"030 2","Email":"eva@example.org"},)"
            R"("ExternalSystemIdentifier":"trelvo"})");
}

}  // namespace polling_adapter_test
}  // namespace varnel::imedone::pollingAdapter
