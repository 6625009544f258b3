/*
 * Turns a changed or deleted platform patient into an ADT message. Both public functions only
 * choose the trigger, the structure and the timestamp; PatientADT checks the time first and then
 * assembles the segments, with the header and authorities taken from the settings.
 */
#include "api-adapter/patient_to_adt.h"

#include <optional>
#include <string>

#include "api-adapter/patient/pid.h"
#include "hl7/types/dtm/dtm.h"
#include "util/errors.h"

namespace varnel::api_adapter {

namespace {

hl7::Message PatientADT(const SenderSettings& settings, const trelvo::api::DecryptedPatient& patient,
                        const char* trigger, const char* structure, const std::optional<util::Time>& when,
                        const char* timeName) {
  // An event without its time would go out with a made-up one.
  if (!when) throw errors::Errorf("adapter: patient has no {} time", timeName);
  const hl7::authority::IdentifierAuthorities& authorities = settings.IdentifierAuthorities();

  hl7::Segment evn;
  evn.At(0).SetString("EVN");
  evn.At(1).SetString(trigger);
  // Cut to the minute but written with String, not with StringWithoutTZ as the birth date is,
  // since this is a point in time.
  evn.At(2).SetString(hl7::types::dtm::New(*when, hl7::types::dtm::PrecisionMinute).String());

  hl7::Segment pv1;
  pv1.At(0).SetString("PV1");
  pv1.At(1).SetString("1");
  // HL7 requires a patient class in PV1-2; U stands for unknown.
  pv1.At(2).SetString("U");

  return hl7::Message{
      settings.MSHFactory().MSH("ADT", trigger, structure),
      evn,
      patient::ToPID(patient, std::nullopt, authorities.TrelvoPatientIdAuthority,
                     authorities.ExternalPatientAuthoritySystems),
      pv1,
  };
}

}  // namespace

hl7::Message PatientUpdateEventToADTA08(const SenderSettings& settings, const trelvo::api::DecryptedPatient& patient) {
  return PatientADT(settings, patient, "A08", "ADT_A01", patient.UpdatedAt, "updated_at");
}

// The event time is DeletedAt, so a patient that only has an update time is refused here.
hl7::Message PatientUpdateEventToADTA29(const SenderSettings& settings, const trelvo::api::DecryptedPatient& patient) {
  return PatientADT(settings, patient, "A29", "ADT_A21", patient.DeletedAt, "deleted_at");
}

}  // namespace varnel::api_adapter
