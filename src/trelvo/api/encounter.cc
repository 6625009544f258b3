/*
 * Turns an encounter record into the JSON body that links it to an appointment or a patient. The
 * two association builders copy the reference and the encounter id, then have ToEncounterData
 * derive the status and flatten dates and location into strings. The serialisers run afterwards,
 * from the outer wrapper down to the standard fields. The current time is passed in, so the result
 * depends on the arguments alone.
 */
#include "trelvo/api/encounter.h"
#include "trelvo/api/encounter_internal.h"

namespace varnel::trelvo::api {

using util::json::Json;
using util::json::Put;
using util::json::PutOmitEmpty;

void to_json(Json& j, const EncounterStandardData& d) {
  j = Json::object();
  PutOmitEmpty(j, "status", d.status);
  PutOmitEmpty(j, "patient_class", d.patient_class);
  Put(j, "admitted_on", d.admitted_on);
  Put(j, "discharged_on", d.discharged_on);
  Put(j, "planned_discharge_on", d.planned_discharge_on);
  Put(j, "location_facility", d.location_facility);
  Put(j, "location_room", d.location_room);
  Put(j, "location_bed", d.location_bed);
}

void to_json(Json& j, const EncounterData& d) {
  j = Json::object();
  PutOmitEmpty(j, "standard", d.standard);
  PutOmitEmpty(j, "additional", d.additional);
}

EncounterData ToEncounterData(const Encounter& e, const util::Time& now) {
  EncounterStandardData s;
  // The order decides: a discharge date that is present wins without being compared with now, even
  // over an admission date still to come.
  if (e.DischargeDate.Present) {
    s.status = "discharged";
  } else if (e.AdmissionDate.Present && !e.AdmissionDate.Time.After(now)) {
    // An admission at exactly now already counts as in progress, because only a later one is
    // excluded.
    s.status = "in_progress";
  } else {
    s.status = "planned";
  }
  s.patient_class = e.PatientClass.String();
  s.admitted_on = e.AdmissionDate.ISO8601String();
  s.discharged_on = e.DischargeDate.ISO8601String();
  s.planned_discharge_on = e.PlannedDischarge.ISO8601String();
  // Without a location the three fields stay empty strings, and the serialiser still writes their
  // keys.
  if (e.Location) {
    s.location_facility = e.Location->Facility;
    s.location_room = e.Location->Room;
    s.location_bed = e.Location->Bed;
  }
  EncounterData d;
  d.standard = std::move(s);
  // The entry is set even for an empty id, so "additional" is not an empty map here and its key
  // reaches the body.
  d.additional["orgacard_id"] = e.OrgacardID;
  return d;
}

void to_json(Json& j, const EncounterAssociation& a) {
  Json inner = Json::object();
  PutOmitEmpty(inner, "appointment_id", a.appointment_id);
  PutOmitEmpty(inner, "appointment_xref", a.appointment_xref);
  PutOmitEmpty(inner, "patient_id", a.patient_id);
  PutOmitEmpty(inner, "patient_xref", a.patient_xref);
  Put(inner, "encounter_xref", a.encounter_xref);
  PutOmitEmpty(inner, "encounter_data", a.encounter_data);
  j = Json::object();
  j["encounter_association"] = std::move(inner);
}

// The patient references stay empty and therefore drop out of the JSON, which leaves the
// appointment as the only target named in the body.
EncounterAssociation AppointmentEncounterAssociation(const Encounter& encounter, const IDXref& appointment,
                                                     const util::Time& now) {
  EncounterAssociation a;
  a.appointment_id = appointment.ID;
  a.appointment_xref = appointment.Xref;
  a.encounter_xref = encounter.EncounterID;
  a.encounter_data = ToEncounterData(encounter, now);
  return a;
}

EncounterAssociation PatientEncounterAssociation(const Encounter& encounter, const IDXref& patient,
                                                 const util::Time& now) {
  EncounterAssociation a;
  a.patient_id = patient.ID;
  a.patient_xref = patient.Xref;
  a.encounter_xref = encounter.EncounterID;
  a.encounter_data = ToEncounterData(encounter, now);
  return a;
}

}  // namespace varnel::trelvo::api
