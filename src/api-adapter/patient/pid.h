// The patient identification segment (PID) and the platform patient.
//
// Incoming, PID gives the patient's names, birth date, gender, address and
// contact data, and its identifiers are sorted by their assigning authority
// into the platform patient id, the patient's cross-reference in the sending
// system, identifiers of the platform's identifier systems and references to
// appointments. Outgoing, a decrypted platform patient is written as PID.
//
// Reading never fails: what is missing or malformed is left empty. Writing
// never fails either: an identifier that has no HL7 form is logged and left
// out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hl7/authority/authority.h"
#include "hl7/message.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"

namespace varnel::api_adapter::patient {

// What the identifiers of a PID (and PV1-19) name.
struct FoundIdentifiers {
  std::string PatientId;                   // the platform patient id; empty when none
  std::optional<std::string> PatientXref;  // the patient in the sending system
  std::string EncounterXref;               // PV1-19, the visit number; empty when none
  std::vector<trelvo::api::PatientIdentifier> PatientIdentifiers;
  std::vector<trelvo::api::IDXref> Appointments;  // by platform id or cross-reference

  friend bool operator==(const FoundIdentifiers&, const FoundIdentifiers&) = default;
};

// What the identifiers of MRG-1 name: the patients merged away.
struct MergeIdentifiers {
  std::vector<std::string> PatientIds;
  std::vector<std::string> PatientXrefs;
  std::vector<trelvo::api::PatientIdentifier> PatientIdentifiers;

  friend bool operator==(const MergeIdentifiers&, const MergeIdentifiers&) = default;
};

// The patient of a message's PID and its identifiers.
struct FromPIDResult {
  std::optional<trelvo::api::DecryptedPatient> patient;  // none without PID
  FoundIdentifiers identifiers;
};

// Reads the first PID: the patient with its platform id, cross-reference and
// mapped identifiers, and everything its identifiers name (PID-3, then
// PID-2; the visit number from the first PV1). A message without PID gives
// no patient and empty identifiers. Birth times without a zone offset are
// read in the local zone; the birth date is the date in the time's own zone.
FromPIDResult FromPID(const hl7::Message& message, const hl7::authority::IdentifierAuthorities& authorities);

// Sorts CX repetitions in order: the platform patient id (the last one wins),
// appointment references by the platform's and the other system's
// appointment authorities, and for any other authority the first value
// without universal id as cross-reference and the identifiers that map to a
// platform identifier system. Repetitions without value are skipped.
// EncounterXref stays empty.
FoundIdentifiers ParseIdentifiers(const std::vector<hl7::Repetition>& repetitions,
                                  const hl7::authority::IdentifierAuthorities& authorities);

// Sorts the CX repetitions of MRG-1: platform patient ids (empty ones too),
// cross-references (values without universal id) and mapped identifiers.
MergeIdentifiers ParseMergeIdentifiers(const std::vector<hl7::Repetition>& repetitions,
                                       const hl7::authority::IdentifierAuthorities& authorities);

// The PID segment of a patient. The additional repetition, when given,
// takes PID-2 and leads PID-3; otherwise PID-2 is the cross-reference as it
// is. PID-3 holds the platform id under patientIdAuthority, the patient's
// identifiers as the mapped systems write them, and the cross-reference
// (less a leading "trelvo:") as type PT. An identifier without HL7 form is
// left out after an error record.
hl7::Segment ToPID(const trelvo::api::DecryptedPatient& patient, const std::optional<hl7::Repetition>& additional,
                   const hl7::authority::AssigningAuthority& patientIdAuthority,
                   const std::vector<hl7::authority::AuthoritySystem>& mapped);

}  // namespace varnel::api_adapter::patient
