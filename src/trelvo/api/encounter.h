// The association of an encounter (a hospital visit) with an appointment
// or a patient on the platform, and the encounter data sent with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "trelvo/api/calendar.h"
#include "trelvo/api/encounter_record.h"
#include "util/context.h"
#include "util/json/json.h"
#include "util/time.h"

namespace varnel::trelvo::api {

class AuthenticatedTrelvoAPI;

// Takes the practice id as "{id}"; the body is {"encounter_association": ...}.
inline constexpr std::string_view kEncounterAssociationTemplate = "api/hl7/v1/{id}/encounter_associations";

// The standard encounter fields: status and patient class left out when
// empty, the dates and the location always written ("" when empty).
struct EncounterStandardData {
  std::string status;  // "discharged", "in_progress" or "planned"
  std::string patient_class;
  std::string admitted_on;
  std::string discharged_on;
  std::string planned_discharge_on;
  std::string location_facility;
  std::string location_room;
  std::string location_bed;

  friend bool operator==(const EncounterStandardData&, const EncounterStandardData&) = default;
};

void to_json(util::json::Json& j, const EncounterStandardData& d);

struct EncounterData {
  std::optional<EncounterStandardData> standard;
  std::map<std::string, std::string> additional;  // left out when empty

  friend bool operator==(const EncounterData&, const EncounterData&) = default;
};

void to_json(util::json::Json& j, const EncounterData& d);

// Body of an encounter association; the references left out when empty,
// "encounter_xref" always written.
struct EncounterAssociation {
  std::string appointment_id;
  std::string appointment_xref;
  std::string patient_id;
  std::string patient_xref;
  std::string encounter_xref;
  std::optional<EncounterData> encounter_data;

  friend bool operator==(const EncounterAssociation&, const EncounterAssociation&) = default;
};

// {"encounter_association": {...}}: the body as it is posted.
void to_json(util::json::Json& j, const EncounterAssociation& a);

// How an account associates encounters: EncounterAPI over its client (a
// fake in tests). A reference the platform does not know throws the REST
// client's ErrNotFound.
class EncounterAssociator {
 public:
  virtual ~EncounterAssociator() = default;
  virtual void AssociateEncounterWithAppointment(const util::Context& ctx, const Encounter& encounter,
                                                 const IDXref& appointment) = 0;
  virtual void AssociateEncounterWithPatient(const util::Context& ctx, const Encounter& encounter,
                                             const IDXref& patient) = 0;
};

// The encounter associations of one account, made at account set-up. The
// encounter's status is taken at the account client's current time.
class EncounterAPI final : public EncounterAssociator {
 public:
  // The client must outlive this.
  explicit EncounterAPI(AuthenticatedTrelvoAPI& api) : api_(&api) {}

  // Sends "appointment_id" and "appointment_xref" of the appointment,
  // "encounter_xref" = the encounter's id and its encounter data.
  void AssociateEncounterWithAppointment(const util::Context& ctx, const Encounter& encounter,
                                         const IDXref& appointment) override;
  // The same with "patient_id" and "patient_xref" of the patient.
  void AssociateEncounterWithPatient(const util::Context& ctx, const Encounter& encounter,
                                     const IDXref& patient) override;

 private:
  AuthenticatedTrelvoAPI* api_;
};

}  // namespace varnel::trelvo::api
