// The switches that decide what the encounter extraction reads from the
// visit segments of an incoming ADT message, beyond the visit number, which
// is always read.
#pragma once

namespace varnel::api_adapter::encounter {

struct OrgacardEncounterConfig {
  bool Enabled = false;
  bool ExtractVisitID = false;  // PV1-50, only with Enabled

  friend bool operator==(const OrgacardEncounterConfig&, const OrgacardEncounterConfig&) = default;
};

struct EncounterConfig {
  bool ExtractPatientClass = false;          // PV1-2
  bool ExtractPatientLocation = false;       // PV1-3
  bool ExtractAdmissionDate = false;         // PV1-44
  bool ExtractDischargeDate = false;         // PV1-45
  bool ExtractPlannedDischargeDate = false;  // PV2-9
  OrgacardEncounterConfig Orgacard;

  friend bool operator==(const EncounterConfig&, const EncounterConfig&) = default;
};

}  // namespace varnel::api_adapter::encounter
