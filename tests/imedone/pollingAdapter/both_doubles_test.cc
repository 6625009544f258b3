// The handler as the start-up makes it (New), over a signed-in platform
// account and an iMedOne client, against both test doubles.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imedone/api/api.h"
#include "imedone/imedone_double.h"
#include "imedone/pollingAdapter/polling_adapter.h"
#include "testing/platform_double.h"
#include "trelvo/api/api.h"
#include "util/clock.h"
#include "util/logging/logger.h"

namespace varnel::imedone::pollingAdapter {
namespace both_doubles_test {

namespace tapi = trelvo::api;
using Json = util::json::Json;
using trelvo::polling::AuditEvent;
using util::Time;

class BothDoublesTest : public imedone::testing::IMedOneDoubleTest<varnel::testing::PlatformDoubleTest> {
 protected:
  // The base empties iMedOne's double before each test; the exact counts of one patient and one
  // appointment below depend on that.
  void SetUp() override {
    IMedOneDoubleTest::SetUp();
    clock_.SetAutoAdvance(true);
  }

  // 2025-01-31T08:00:00Z, half an hour before the appointment that the test creates.
  util::ManualClock clock_{Time::FromUnix(1738310400)};
};

TEST_F(BothDoublesTest, CreateRegistersThePatientAndLinksBothRecords) {
  // Seeding gives back the ids behind the short names, so "jane" and "e1" can be looked up below.
  const Json refs = Platform().Seed(Json::parse(R"({
    "practices": [{
      "id": "4711", "uri": "practices/acme-4711",
      "patients": [{"ref": "jane", "attributes": {"first_name": "Jane", "last_name": "Doe",
                                                   "gender": "female", "street": "Am Alten Markt 3b"}}],
      "events": [{"ref": "e1", "name": "MRT", "starts_at": "2025-01-31T08:30:00Z", "duration_minutes": 30,
                  "attendant": "jane"}]
    }],
    "accounts": [{"user": "Alice", "password": "secret", "practice": "4711"}]
  })"));
  const std::string patientID = refs["practices"]["4711"]["refs"]["patients"]["jane"];
  const std::string eventID = refs["practices"]["4711"]["refs"]["events"]["e1"];
  // The free slot is in epoch milliseconds: 1738312200000 is 2025-01-31T08:30:00Z, the start of
  // the seeded event. Change one and the other has to follow.
  IMedOne().Post("appointment_types",
                 Json{{"AppointmentType", "MRT"}, {"Duration", 30}, {"FreeSlots", {"1738312200000"}}});

  util::Context ctx;
  std::shared_ptr<tapi::AuthenticatedTrelvoAPI> account =
      tapi::NewWithRetries(Platform().BaseURL(), {"Varnel", "1.19.0"}, std::chrono::seconds(10), 0,
                           tapi::AccountInfo{"alice-account"}, tapi::RetryTiming{&clock_, {}})
          .Authenticate(ctx, "Alice", "secret", "")
          .api;
  auto client = std::make_shared<api::API>(
      api::New(ctx, "user", "secret", "HU1", IMedOne().URL("/imedone/api/"), util::logging::Nop(), clock_));
  auto handler =
      New(client, account, "trelvo", "urn:imedone:patient", {"CT", "MRT"}, hl7::xrefPrefix::XrefPrefix::New("trelvo"));

  // The audit event is put together by hand, but around the seeded ids, because the handler's
  // uploads must find these records on the platform. Jane is seeded without identifiers or a
  // cross-reference, so the handler has to register her before it can create the appointment.
  AuditEvent e;
  e.Patient = account->GetPatient(ctx, patientID).Decrypt(ctx, *account);
  e.Audit.Action = tapi::AuditActionCreate;
  auto& a = e.Audit.Appointment;
  a.ID = eventID;
  a.EventTypeXref = "MRT";
  a.StartsAt = Time::ParseRFC3339("2025-01-31T08:30:00Z");
  a.DurationInSeconds = 1800;
  handler->OnAuditEvent(ctx, e);

  // 100001 comes from iMedOne's double; the same number must turn up in the appointment and,
  // further down, in the platform's patient record.
  const Json registered = IMedOne().Control("patients");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["Identifier"], "100001");
  const Json made = IMedOne().Control("appointments");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["PatientNumber"], "100001");
  EXPECT_EQ(made[0]["ExternalAppointmentID"], eventID);

  // Read afresh from the platform, since the copy in the audit event was taken before the handler
  // ran.
  const tapi::Patient stored = account->GetPatient(ctx, patientID);
  EXPECT_EQ(stored.PatientIdentifiers, (std::vector<tapi::PatientIdentifier>{{"urn:imedone:patient", "100001"}}));
  // Stays false both when the event is gone and when its cross-reference is another, so either
  // fails the test. 5001 is the appointment id that iMedOne's double gave.
  bool linked = false;
  for (const auto& event : Platform().Records("events")) {
    if (event["id"] == eventID) linked = event.value("xref", "") == "trelvo:5001";
  }
  EXPECT_TRUE(linked);
}

}  // namespace both_doubles_test
}  // namespace varnel::imedone::pollingAdapter
