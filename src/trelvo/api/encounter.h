// The association of an encounter (a hospital visit) with an appointment
// or a patient on the platform, and the encounter data sent with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api-adapter/encounter/model/encounter.h"
#include "trelvo/api/calendar.h"
#include "util/json/json.h"
#include "util/time.h"

namespace varnel::trelvo::api {

using api_adapter::encounter::model::Encounter;

// Takes the practice id as "{id}"; the body is {"encounter_association": ...}.
inline constexpr std::string_view kEncounterAssociationTemplate = "api/hl7/v1/{id}/encounter_associations";

// The standard encounter fields: status and patient class left out when
// empty, the dates and the location always written ("" when empty).
struct EncounterStandardData {
  std::string Status;  // "discharged", "in_progress" or "planned"
  std::string PatientClass;
  std::string AdmittedOn;
  std::string DischargedOn;
  std::string PlannedDischargeOn;
  std::string LocationFacility;
  std::string LocationRoom;
  std::string LocationBed;

  friend bool operator==(const EncounterStandardData&, const EncounterStandardData&) = default;
};

void to_json(util::json::Json& j, const EncounterStandardData& d);

struct EncounterData {
  std::optional<EncounterStandardData> Standard;
  std::map<std::string, std::string> Additional;  // left out when empty

  friend bool operator==(const EncounterData&, const EncounterData&) = default;
};

void to_json(util::json::Json& j, const EncounterData& d);

// The encounter data of an encounter at the time now: status "discharged"
// with a discharge date, else "in_progress" with an admission date not
// later than now, else "planned"; the dates as wall-clock times
// (YYYY-MM-DDTHH:MM:SSZ); facility, room and bed of the location; and the
// Orgacard id under "additional", also when it is empty.
EncounterData ToEncounterData(const Encounter& encounter, const util::Time& now);

// Body of an encounter association; the references left out when empty,
// "encounter_xref" always written.
struct EncounterAssociation {
  std::string AppointmentID;
  std::string AppointmentXref;
  std::string PatientID;
  std::string PatientXref;
  std::string EncounterXref;
  std::optional<EncounterData> Data;

  friend bool operator==(const EncounterAssociation&, const EncounterAssociation&) = default;
};

// {"encounter_association": {...}}: the body as it is posted.
void to_json(util::json::Json& j, const EncounterAssociation& a);

// The association of the encounter with an appointment or a patient, with
// "encounter_xref" the encounter's id and the data at the time now.
EncounterAssociation AppointmentEncounterAssociation(const Encounter& encounter, const IDXref& appointment,
                                                     const util::Time& now);
EncounterAssociation PatientEncounterAssociation(const Encounter& encounter, const IDXref& patient,
                                                 const util::Time& now);

}  // namespace varnel::trelvo::api
