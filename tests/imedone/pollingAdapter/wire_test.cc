// The handler over the real iMedOne client against the iMedOne double: an
// appointment's life (register, create, move, cancel) and a refused slot.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imedone/api/api.h"
#include "imedone/imedone_double.h"
#include "imedone/pollingAdapter/polling_adapter.h"
#include "testing/fake_platform.h"
#include "util/clock.h"
#include "util/json/json.h"
#include "util/logging/logger.h"

namespace varnel::imedone::pollingAdapter {
namespace wire_test {

namespace tapi = trelvo::api;
using imedone::testing::IMedOneDouble;
using Json = IMedOneDouble::Json;
using trelvo::polling::AuditEvent;
using util::Time;

// The platform's bulk uploads, as JSON.
class PlatformLog final : public varnel::testing::FakePlatform {
 public:
  // Both callbacks write to the same list, which lets a test check the order of patient and
  // appointment uploads against each other. They capture this, so the object must stay where it
  // was built; the fixture holds it by pointer.
  PlatformLog() {
    post_bulk_appointment = [this](const Context&, const tapi::BulkAppointmentParams& p) {
      posts.push_back(util::json::Dump(util::json::Json(p)));
      return tapi::BulkAppointmentResult{true};
    };
    post_bulk_patient = [this](const Context&, const tapi::BulkPatient& b) {
      posts.push_back(util::json::Dump(util::json::Json(b)));
      return tapi::BulkPatientsResult{{}, true};
    };
  }
  std::vector<std::string> posts;
};

class IMedOneWireTest : public imedone::testing::IMedOneDoubleTest<> {
 protected:
  // The base set-up has to run first, since the next lines already talk to the double.
  void SetUp() override {
    IMedOneDoubleTest::SetUp();
    // One free MRT slot at 2025-01-31T08:30Z.
    IMedOne().Post("appointment_types",
                   Json{{"AppointmentType", "MRT"}, {"Duration", 30}, {"FreeSlots", {"1738312200000"}}});
    clock_.SetAutoAdvance(true);
    // One client serves all handlers of a test, which is why a single login covers several events.
    client_ = std::make_shared<api::API>(
        api::New(Context(), "user", "secret", "HU1", IMedOne().URL("/imedone/api/"), util::logging::Nop(), clock_));
  }

  // Each call builds a new handler, so nothing is remembered in it from one event to the next.
  // Links to iMedOne records have to arrive inside the event.
  IMedOnePollingHandler Handler() {
    return IMedOnePollingHandler(NewIMedOneClient(client_), platform_, "trelvo", "urn:imedone:patient", {"MRT"},
                                 hl7::xrefPrefix::XrefPrefix::New("trelvo"));
  }

  // A new patient's appointment e-1 at 08:30 for 30 minutes.
  static AuditEvent Event(const tapi::AuditAction& action) {
    // The event carries no patient identifier and no appointment reference; tests add them where
    // iMedOne already knows the record.
    AuditEvent e;
    tapi::DecryptedPatient p;
    p.ID = "p-1";
    p.FirstName = "Eva";
    p.LastName = "Muster";
    p.Gender = tapi::kGenderFemale;
    p.BornOn = "1980-05-17";
    e.Patient = p;
    auto& a = e.Audit.Appointment;
    a.ID = "e-1";
    a.EventTypeXref = "MRT";
    // 09:30 at +01:00 is 08:30Z, the instant of the free slot.
    a.StartsAt = Time::ParseRFC3339("2025-01-31T09:30:00+01:00");
    a.DurationInSeconds = 1800;
    a.StructuredComment = {tapi::StructuredComment({"Reason", "Knie"})};
    e.Audit.Action = action;
    // Before and After get the same start and duration, so the event describes no change until a
    // test edits one side.
    for (auto* c : {&e.Audit.Changes.Before, &e.Audit.Changes.After}) {
      c->StartsAt = a.StartsAt;
      c->duration = 1800;
    }
    return e;
  }

  // 2025-01-31T08:00Z, half an hour before the free slot.
  util::ManualClock clock_{Time::FromUnix(1738310400)};
  std::shared_ptr<api::API> client_;
  std::shared_ptr<PlatformLog> platform_ = std::make_shared<PlatformLog>();
};

TEST_F(IMedOneWireTest, AppointmentIsCreatedMovedAndCancelled) {
  // The patient has no iMedOne identifier yet, so registration comes before the booking, and the
  // uploads follow in that order: first the patient number, then the appointment's reference.
  Handler().OnAuditEvent(Context(), Event(tapi::AuditActionCreate));
  EXPECT_EQ(
      platform_->posts,
      (std::vector<std::string>{
          R"({"patients":[{"id":"p-1","identifiers":[{"system":"urn:imedone:patient","value":"100001"}]}],"return_data":false})",
          R"({"events":{"event":[{"id":"e-1","xref":"trelvo:5001"}]}})"}));
  Json made = IMedOne().Control("appointments");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["AppointmentType"], "MRT");
  // iMedOne takes the start as Unix milliseconds in a string and the duration in minutes: 08:30Z
  // is 1738312200 seconds, and 1800 seconds become 30.
  EXPECT_EQ(made[0]["StartDateTime"], "1738312200000");
  EXPECT_EQ(made[0]["AppointmentDuration"], 30);
  EXPECT_EQ(made[0]["PatientNumber"], "100001");
  EXPECT_EQ(made[0]["ExternalAppointmentID"], "e-1");
  EXPECT_EQ(made[0]["ExternalSystemIdentifier"], "trelvo");
  EXPECT_EQ(made[0]["Remarks"], "Reason: Knie");

  // The platform now carries both links.
  AuditEvent moved = Event(tapi::AuditActionReschedule);
  moved.Patient->PatientIdentifiers = {{"urn:imedone:patient", "100001"}};
  moved.Audit.Appointment.Xref = "trelvo:5001";
  // Only the After side moves; the appointment's own StartsAt stays at 08:30. The update to 10:00Z
  // therefore shows that a reschedule takes its values from the changes.
  moved.Audit.Changes.After.StartsAt = Time::ParseRFC3339("2025-01-31T10:00:00Z");
  moved.Audit.Changes.After.duration = 2700;
  Handler().OnAuditEvent(Context(), moved);
  made = IMedOne().Control("appointments");
  EXPECT_EQ(made[0]["StartDateTime"], "1738317600000");
  EXPECT_EQ(made[0]["AppointmentDuration"], 45);
  EXPECT_EQ(made[0]["Cancelled"], false);

  // The copy keeps the reference "trelvo:5001", which ties the event to the booking that is to be
  // cancelled.
  AuditEvent destroyed = moved;
  destroyed.Audit.Action = tapi::AuditActionDestroy;
  Handler().OnAuditEvent(Context(), destroyed);
  EXPECT_EQ(IMedOne().Control("appointments")[0]["Cancelled"], true);

  // The exact list also rules out a second login and a second registration of the patient.
  EXPECT_EQ(IMedOne().Operations(),
            (std::vector<std::string>{"LoginInAppServer", "RegisterPatient", "CreatePatientAppointment",
                                      "UpdatePatientAppointment", "CancelPatientAppointment"}));
  // Both uploads stem from the creation; moving and cancelling send nothing back to the platform.
  EXPECT_EQ(platform_->posts.size(), 2u);
}

// A slot that iMedOne refuses is answered by deleting the appointment on the platform, with the
// patient's details sent along for a notification.
TEST_F(IMedOneWireTest, RefusedSlotDeletesThePlatformAppointment) {
  // The patient is known on both sides, so no registration upload precedes the deletion.
  IMedOne().Post("patients", Json{{"Identifier", "4711"}, {"Number", "p-1"}, {"ExternalSystemIdentifier", "trelvo"}});
  AuditEvent e = Event(tapi::AuditActionCreate);
  e.Patient->PatientIdentifiers = {{"urn:imedone:patient", "4711"}};
  // The changes still say 08:30, where a slot is free. The refusal thus shows that a create books
  // the appointment's own start.
  e.Audit.Appointment.StartsAt = Time::ParseRFC3339("2025-01-31T11:00:00Z");  // no free slot
  Handler().OnAuditEvent(Context(), e);
  EXPECT_EQ(
      platform_->posts,
      (std::vector<std::string>{
          R"({"events":{"event":[{"id":"e-1","delete":true,"notify_with":{"gender":"female","first_name":"Eva","last_name":"Muster","born_on":"1980-05-17"},"do_notification":true}]}})"}));
  EXPECT_TRUE(IMedOne().Control("appointments").empty());
}

}  // namespace wire_test
}  // namespace varnel::imedone::pollingAdapter
