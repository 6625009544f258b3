/*
 * Turns a merge message into one surviving patient, read from PID, and a flat list of stub
 * patients that each carry a single reference parsed from MRG-1.
 */
#include "api-adapter/adt_a40.h"

#include <utility>

#include "api-adapter/patient/pid.h"

namespace varnel::api_adapter {

MergeablePatients ADTA40ToMergeablePatients(const hl7::Message& message,
                                            const hl7::authority::IdentifierAuthorities& authorities) {
  auto target = patient::FromPID(message, authorities).patient;
  const auto mrg = message.SegmentByType("MRG");
  if (!target || !mrg) return {};
  const auto field = mrg->Get(1);
  if (!field) return {};

  // Takes in every repetition of MRG-1, so that all the repeated identifiers are sorted into their
  // three kinds by one call.
  const std::vector<hl7::Repetition> repetitions(field->begin(), field->end());
  patient::MergeIdentifiers ids = patient::ParseMergeIdentifiers(repetitions, authorities);

  MergeablePatients out;
  out.target = std::move(target);
  // Each reference gets a patient of its own: two platform ids and one cross-reference give three
  // duplicates, the ids first.
  for (auto& id : ids.PatientIds) {
    trelvo::api::DecryptedPatient p;
    p.ID = std::move(id);
    out.duplicates.push_back(std::move(p));
  }
  for (auto& xref : ids.PatientXrefs) {
    trelvo::api::DecryptedPatient p;
    p.Xref = std::move(xref);
    out.duplicates.push_back(std::move(p));
  }
  for (auto& identifier : ids.PatientIdentifiers) {
    trelvo::api::DecryptedPatient p;
    p.PatientIdentifiers.push_back(std::move(identifier));
    out.duplicates.push_back(std::move(p));
  }
  return out;
}

}  // namespace varnel::api_adapter
