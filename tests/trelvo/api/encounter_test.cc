#include "trelvo/api/encounter.h"
#include "trelvo/api/encounter_internal.h"

#include <gtest/gtest.h>

#include <chrono>

#include "hl7/types/dtm/dtm.h"
#include "trelvo/api/api_testing.h"
#include "util/json/json.h"

namespace varnel::trelvo::api {
// Helpers named per file: the test files of a module may share one unit.
namespace encounter_test {

using hl7::types::dtm::DTM;
using util::json::Encode;
using namespace apitest;  // NOLINT: the shared helpers of these tests

namespace dtm = hl7::types::dtm;

const util::Time kNow = At("2024-03-05T12:00:00+01:00");

DTM In(std::chrono::minutes fromNow) { return dtm::New(kNow.Add(fromNow), dtm::PrecisionMinute); }

TEST(EncounterDataTest, StatusAtAFixedNow) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    const char* name;
    DTM admission;
    DTM discharge;
    const char* want;
  } cases[] = {
      {"discharge date and admission tomorrow", In(hours(24)), In(hours(48)), "discharged"},
      {"discharge date only", DTM{}, In(-hours(1)), "discharged"},
      {"admission tomorrow only", In(hours(24)), DTM{}, "planned"},
      {"admission an hour ago", In(-hours(1)), DTM{}, "in_progress"},
      {"admission now", In(minutes(0)), DTM{}, "in_progress"},
      {"admission a minute ahead", In(minutes(1)), DTM{}, "planned"},
      {"no dates", DTM{}, DTM{}, "planned"},
  };
  for (const auto& c : cases) {
    Encounter e;
    e.AdmissionDate = c.admission;
    e.DischargeDate = c.discharge;
    EXPECT_EQ(ToEncounterData(e, kNow).standard->status, c.want) << c.name;
  }
}

TEST(EncounterDataTest, AssociationBodies) {
  Encounter e;
  e.EncounterID = "V1";
  e.OrgacardID = "O1";
  e.PatientClass = "I";
  // Wall-clock times in the zone the dates carry, whatever the precision.
  e.AdmissionDate = dtm::New(At("2024-03-04T08:15:00+01:00"), dtm::PrecisionMinute);
  e.PlannedDischarge = dtm::New(At("2024-03-09T00:00:00+01:00"), dtm::PrecisionDay);
  e.Location = Location{"ward", "101", "2", "HOSP", "", "B", "3", "D"};
  EXPECT_EQ(Encode(AppointmentEncounterAssociation(e, IDXref{"7", "A7"}, kNow)),
            R"({"encounter_association":{"appointment_id":"7","appointment_xref":"A7","encounter_xref":"V1",)"
            R"("encounter_data":{"standard":{"status":"in_progress","patient_class":"I",)"
            R"("admitted_on":"2024-03-04T08:15:00Z","discharged_on":"",)"
            R"("planned_discharge_on":"2024-03-09T00:00:00Z","location_facility":"HOSP","location_room":"101",)"
            R"("location_bed":"2"},"additional":{"orgacard_id":"O1"}}}})");

  // Nothing but the id: the dates and the location are written empty, the
  // patient class is left out, the Orgacard id is sent empty.
  Encounter bare;
  bare.EncounterID = "V2";
  EXPECT_EQ(Encode(PatientEncounterAssociation(bare, IDXref{"", "PX"}, kNow)),
            R"({"encounter_association":{"patient_xref":"PX","encounter_xref":"V2",)"
            R"("encounter_data":{"standard":{"status":"planned","admitted_on":"","discharged_on":"",)"
            R"("planned_discharge_on":"","location_facility":"","location_room":"","location_bed":""},)"
            R"("additional":{"orgacard_id":""}}}})");
  EXPECT_EQ(Encode(EncounterAssociation{}), R"({"encounter_association":{"encounter_xref":""}})");
}

}  // namespace encounter_test
}  // namespace varnel::trelvo::api
