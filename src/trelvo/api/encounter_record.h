// The encounter (visit) record that the ADT translation fills from PV1 and
// PV2 and that the platform client uploads with an encounter association.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "hl7/types/dtm/dtm.h"

namespace varnel::trelvo::api {

// The patient class of a visit (PV1-2), as the hospital writes it.
class PatientClass {
 public:
  PatientClass() = default;
  PatientClass(std::string text) : text_(std::move(text)) {}  // NOLINT: a class is its text
  PatientClass(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }

  friend bool operator==(const PatientClass&, const PatientClass&) = default;

 private:
  std::string text_;
};

// Where the patient is (PV1-3, an HL7 PL).
struct Location {
  std::string PointOfCare;
  std::string Room;
  std::string Bed;
  std::string Facility;
  std::string LocationStatus;
  std::string Building;
  std::string Floor;
  std::string Description;

  friend bool operator==(const Location&, const Location&) = default;
};

struct Encounter {
  std::string PatientID;
  std::string PatientXref;
  std::string OrgacardID;
  std::string EncounterID;
  api::PatientClass PatientClass;
  std::optional<api::Location> Location;
  // Each with its present flag; an absent date is not sent.
  hl7::types::dtm::DTM AdmissionDate;
  hl7::types::dtm::DTM DischargeDate;
  hl7::types::dtm::DTM PlannedDischarge;

  friend bool operator==(const Encounter&, const Encounter&) = default;
};

}  // namespace varnel::trelvo::api
