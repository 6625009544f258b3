#include "trelvo/api/encounter.h"

namespace varnel::trelvo::api {

using util::json::Json;
using util::json::Put;
using util::json::PutOmitEmpty;

void to_json(Json& j, const EncounterStandardData& d) {
  j = Json::object();
  PutOmitEmpty(j, "status", d.Status);
  PutOmitEmpty(j, "patient_class", d.PatientClass);
  Put(j, "admitted_on", d.AdmittedOn);
  Put(j, "discharged_on", d.DischargedOn);
  Put(j, "planned_discharge_on", d.PlannedDischargeOn);
  Put(j, "location_facility", d.LocationFacility);
  Put(j, "location_room", d.LocationRoom);
  Put(j, "location_bed", d.LocationBed);
}

void to_json(Json& j, const EncounterData& d) {
  j = Json::object();
  PutOmitEmpty(j, "standard", d.Standard);
  PutOmitEmpty(j, "additional", d.Additional);
}

EncounterData ToEncounterData(const Encounter& e, const util::Time& now) {
  EncounterStandardData s;
  if (e.DischargeDate.Present) {
    s.Status = "discharged";
  } else if (e.AdmissionDate.Present && !e.AdmissionDate.Time.After(now)) {
    s.Status = "in_progress";
  } else {
    s.Status = "planned";
  }
  s.PatientClass = e.PatientClass.String();
  s.AdmittedOn = e.AdmissionDate.ISO8601String();
  s.DischargedOn = e.DischargeDate.ISO8601String();
  s.PlannedDischargeOn = e.PlannedDischarge.ISO8601String();
  if (e.Location) {
    s.LocationFacility = e.Location->Facility;
    s.LocationRoom = e.Location->Room;
    s.LocationBed = e.Location->Bed;
  }
  EncounterData d;
  d.Standard = std::move(s);
  d.Additional["orgacard_id"] = e.OrgacardID;
  return d;
}

void to_json(Json& j, const EncounterAssociation& a) {
  Json inner = Json::object();
  PutOmitEmpty(inner, "appointment_id", a.AppointmentID);
  PutOmitEmpty(inner, "appointment_xref", a.AppointmentXref);
  PutOmitEmpty(inner, "patient_id", a.PatientID);
  PutOmitEmpty(inner, "patient_xref", a.PatientXref);
  Put(inner, "encounter_xref", a.EncounterXref);
  PutOmitEmpty(inner, "encounter_data", a.Data);
  j = Json::object();
  j["encounter_association"] = std::move(inner);
}

EncounterAssociation AppointmentEncounterAssociation(const Encounter& encounter, const IDXref& appointment,
                                                     const util::Time& now) {
  EncounterAssociation a;
  a.AppointmentID = appointment.ID;
  a.AppointmentXref = appointment.Xref;
  a.EncounterXref = encounter.EncounterID;
  a.Data = ToEncounterData(encounter, now);
  return a;
}

EncounterAssociation PatientEncounterAssociation(const Encounter& encounter, const IDXref& patient,
                                                 const util::Time& now) {
  EncounterAssociation a;
  a.PatientID = patient.ID;
  a.PatientXref = patient.Xref;
  a.EncounterXref = encounter.EncounterID;
  a.Data = ToEncounterData(encounter, now);
  return a;
}

}  // namespace varnel::trelvo::api
