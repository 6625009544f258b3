/*
 * Builds an encounter from the PV1 and PV2 segments of an ADT message. FromADT reads the visit
 * number first, then the parts its config switches on, through small helpers that give an empty
 * value for absent text. Along the way it notes whether a switched part held anything, which helps
 * decide between an encounter and none.
 */
#include "api-adapter/encounter/extract.h"

#include <string>

#include "hl7/types/dtm/dtm.h"
#include "util/errors.h"

namespace varnel::api_adapter::encounter {

namespace {

using hl7::types::dtm::DTM;

// Reads the field's first repetition only; an absent value and an empty one look the same to the
// caller.
std::string Text(const hl7::Segment& s, int field, int component) {
  return s.GetString(field, 1, component, 1).value_or("");
}

// Hospitals fill these dates loosely; one that cannot be read is left out
// rather than failing the whole visit.
DTM DateOf(const std::string& text) {
  try {
    return hl7::types::dtm::ParseFromString(text);
  } catch (const Error&) {
    return DTM{};
  }
}

std::optional<trelvo::api::Location> LocationOf(const hl7::Segment& pv1) {
  const auto field = pv1.Get(3);
  if (!field) return std::nullopt;
  const auto pl = field->Get(1);
  if (!pl || pl->Length() == 0) return std::nullopt;
  const auto text = [&](int component) { return pl->GetString(component, 1).value_or(""); };
  // Component 6 is not read, so the numbering jumps from 5 to 7.
  return trelvo::api::Location{
      .PointOfCare = text(1),
      .Room = text(2),
      .Bed = text(3),
      .Facility = text(4),
      .LocationStatus = text(5),
      .Building = text(7),
      .Floor = text(8),
      .Description = text(9),
  };
}

}  // namespace

std::optional<trelvo::api::Encounter> FromADT(const hl7::Message& message, const EncounterConfig& config) {
  const auto pv1 = message.SegmentByType("PV1");
  // A missing PV1 fails the call, while a missing PV2 only leaves the planned discharge unset.
  if (!pv1) throw Error("required PV1 segment not found in ADT message");

  trelvo::api::Encounter e;
  e.EncounterID = Text(*pv1, 19, 1);
  bool extracted = false;
  if (config.ExtractPatientClass) {
    e.PatientClass = Text(*pv1, 2, 1);
    extracted = extracted || !e.PatientClass.Empty();
  }
  if (config.ExtractPatientLocation) {
    e.Location = LocationOf(*pv1);
    extracted = extracted || e.Location.has_value();
  }
  if (config.ExtractAdmissionDate) {
    e.AdmissionDate = DateOf(Text(*pv1, 44, 1));
    extracted = extracted || e.AdmissionDate.Present;
  }
  if (config.ExtractDischargeDate) {
    e.DischargeDate = DateOf(Text(*pv1, 45, 1));
    extracted = extracted || e.DischargeDate.Present;
  }
  if (config.ExtractPlannedDischargeDate) {
    if (const auto pv2 = message.SegmentByType("PV2")) {
      e.PlannedDischarge = DateOf(Text(*pv2, 9, 1));
      extracted = extracted || e.PlannedDischarge.Present;
    }
  }
  if (config.Orgacard.Enabled && config.Orgacard.ExtractVisitID) e.OrgacardID = Text(*pv1, 50, 1);

  // With PV1-19 empty and only the patient class switched on, a filled PV1-2 still gives an
  // encounter; an empty one gives none.
  if (e.OrgacardID.empty() && e.EncounterID.empty() && !extracted) return std::nullopt;
  return e;
}

}  // namespace varnel::api_adapter::encounter
