/*
 * Checks which parts of an ADT message end up in an encounter: what each switch of EncounterConfig
 * lets through, how locations and dates are read, and when there is no encounter. Each case
 * appends its visit segments to a common head, parses the message, runs FromADT and compares the
 * result as one line of text. The fixture pins the local time zone, because a date without an
 * offset takes the local one and the expected lines spell it out.
 */
#include "api-adapter/encounter/extract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hl7/parser/parser.h"
#include "testing/errors.h"
#include "testing/pinned_zone.h"

namespace varnel::api_adapter::encounter {
namespace {

// Messages are written with one segment a line.
hl7::Message ParseLines(std::string text) {
  // HL7 ends a segment with a carriage return, while the test texts use newlines to stay readable.
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  return hl7::parser::ParseMessage(text);
}

std::string Date(const hl7::types::dtm::DTM& d) { return d.Present ? d.String() : "-"; }

// Every field of the encounter, one line; "none" for no encounter.
std::string Describe(const std::optional<trelvo::api::Encounter>& e) {
  if (!e) return "none";
  std::string out = "id=" + e->EncounterID + " orgacard=" + e->OrgacardID + " class=" + e->PatientClass.String() +
                    " patient=" + e->PatientID + "/" + e->PatientXref;
  // Printed only when set, so that a missing location differs in the text from one whose
  // components are empty.
  if (e->Location) {
    const trelvo::api::Location& l = *e->Location;
    out += " location=" + l.PointOfCare + "," + l.Room + "," + l.Bed + "," + l.Facility + "," + l.LocationStatus + "," +
           l.Building + "," + l.Floor + "," + l.Description;
  }
  return out + " admitted=" + Date(e->AdmissionDate) + " discharged=" + Date(e->DischargeDate) +
         " planned=" + Date(e->PlannedDischarge);
}

// Ends with a newline, so a case can start directly with its PV1.
const std::string kHead =
    "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305101500+0100||ADT^A01^ADT_A01|1|P|2.5\n"
    "PID|1||4711^^^HOSP^PI\n";

// The values go by position: five switches of the encounter itself, then the two of Orgacard.
EncounterConfig AllOn() { return EncounterConfig{true, true, true, true, true, OrgacardEncounterConfig{true, true}}; }

class FromADTTest : public varnel::testing::PinnedZoneTest {};

TEST_F(FromADTTest, Extraction) {
  // PV1-44 and PV1-45 at the positions a hospital sends them.
  const std::string to44 = std::string(42, '|');
  // In "PV1|1|I" the class is field 2, so the 42 bars of to44 lead to field 44 and one more bar to
  // field 45. The 48 bars of the Orgacard cases lead to field 50 in the same way.
  struct Case {
    std::string name;
    std::string visit;  // the segments after PID
    // Cases name only the switches they turn on; the others stay at their defaults, which the
    // expected lines rely on being off.
    EncounterConfig config;
    std::string want;
  } cases[] = {
      {"only the visit number, whatever the switches", "PV1|1||||||||||||||||||V-1", AllOn(),
       "id=V-1 orgacard= class= patient=/ admitted=- discharged=- planned=-"},
      {"the visit number with every switch off",
       "PV1|1|I|ward^101||||||||||||||||V-1",
       {},
       "id=V-1 orgacard= class= patient=/ admitted=- discharged=- planned=-"},
      {"nothing with every switch off is no encounter", "PV1|1|I|ward^101", {}, "none"},
      {"a date that is no timestamp is not extracted, and then there is nothing", "PV1|1|I" + to44 + "gestern",
       EncounterConfig{.ExtractAdmissionDate = true}, "none"},
      {"the patient class alone", "PV1|1|I", EncounterConfig{.ExtractPatientClass = true},
       "id= orgacard= class=I patient=/ admitted=- discharged=- planned=-"},
      {"a location of four components; the facility is its namespace", "PV1|1||ward^101^2^HOSP&1.2.3&ISO~other",
       EncounterConfig{.ExtractPatientLocation = true},
       "id= orgacard= class= patient=/ location=ward,101,2,HOSP,,,, admitted=- discharged=- planned=-"},
      {"a location of nine components; the sixth is not read", "PV1|1||ward^101^2^HOSP^A^B^house 3^4^window side",
       EncounterConfig{.ExtractPatientLocation = true},
       "id= orgacard= class= patient=/ location=ward,101,2,HOSP,A,house 3,4,window side admitted=- discharged=- "
       "planned=-"},
      {"an empty location is none", "PV1|1|I|||||||||||||||||V-2", EncounterConfig{.ExtractPatientLocation = true},
       "id=V-2 orgacard= class= patient=/ admitted=- discharged=- planned=-"},
      {"dates: local without offset, with offset kept, the planned discharge from PV2",
       "PV1|1|I" + to44 + "202403051015|20240310+0200\nPV2|||||||||202403091200-0500",
       EncounterConfig{.ExtractAdmissionDate = true, .ExtractDischargeDate = true, .ExtractPlannedDischargeDate = true},
       "id= orgacard= class= patient=/ admitted=202403051015+0100 discharged=20240310+0200 "
       "planned=202403091200-0500"},
      {"dates are read only when switched on", "PV1|1|I" + to44 + "202403051015|20240310\nPV2|||||||||20240309",
       EncounterConfig{.ExtractDischargeDate = true},
       "id= orgacard= class= patient=/ admitted=- discharged=20240310+0100 planned=-"},
      {"no PV2: no planned discharge", "PV1|1|I" + to44 + "|", EncounterConfig{.ExtractPlannedDischargeDate = true},
       "none"},
      {"the visit id of Orgacard needs both switches", "PV1|1|I" + std::string(48, '|') + "ORGA-1",
       EncounterConfig{.Orgacard = {.Enabled = false, .ExtractVisitID = true}}, "none"},
      {"the visit id of Orgacard", "PV1|1|I" + std::string(48, '|') + "ORGA-1",
       EncounterConfig{.Orgacard = {.Enabled = true, .ExtractVisitID = true}},
       "id= orgacard=ORGA-1 class= patient=/ admitted=- discharged=- planned=-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the case with three dates, 202403051015 gains +0100 from the pinned zone, while
    // 20240310+0200 and 202403091200-0500 keep what they carry. A failed case doesn't stop the
    // ones after it.
    EXPECT_EQ(Describe(FromADT(ParseLines(kHead + c.visit), c.config)), c.want);
  }
}

// A missing PV1 is an error, unlike a PV1 from which nothing is extracted, which gives no
// encounter in the test above.
TEST_F(FromADTTest, MissingPV1FailsWhateverTheSwitches) {
  // The two extremes: with every switch off nothing would be read from PV1, and still it is
  // required.
  for (const EncounterConfig& config : {EncounterConfig{}, AllOn()}) {
    // The PV2 holds a planned discharge date, which shows that it can't stand in for the PV1.
    EXPECT_EQ(varnel::testing::ErrorText([&] { FromADT(ParseLines(kHead + "PV2|||||||||20240309"), config); }),
              "required PV1 segment not found in ADT message");
  }
}

}  // namespace
}  // namespace varnel::api_adapter::encounter
