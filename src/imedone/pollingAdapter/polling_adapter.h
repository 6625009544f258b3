// Carries the platform appointments of an account's iMedOne appointment
// types to iMedOne, as a calendar handler of the account's poller: the
// patient is registered in iMedOne once (its iMedOne number stored on the
// platform patient), the appointment is created there (iMedOne's id stored
// on the platform appointment as its cross-reference), moved when its
// start, duration or comments change, and cancelled when it is destroyed.
//
// The handler keeps no state: the links between the two systems live on
// the platform records, so a restart picks up where the feed stands.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hl7/xrefPrefix/xref_prefix.h"
#include "imedone/api/records.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"
#include "trelvo/api/roles.h"
#include "trelvo/polling/polling.h"
#include "util/context.h"

namespace varnel::imedone::api {
class API;
}  // namespace varnel::imedone::api

namespace varnel::imedone::pollingAdapter {

using util::Context;

// The iMedOne operations the handler needs, as api::API offers them.
class IMedOneClient {
 public:
  virtual ~IMedOneClient() = default;
  virtual api::AppointmentResponse CreatePatientAppointment(const Context& ctx,
                                                            const api::CreateAppointmentRequest& request) = 0;
  virtual std::optional<api::AppointmentResponse> UpdatePatientAppointment(
      const Context& ctx, const api::UpdateAppointmentRequest& request) = 0;
  virtual api::AppointmentResponse CancelPatientAppointment(const Context& ctx,
                                                            const api::CancelAppointmentRequest& request) = 0;
  virtual api::RegisterPatientResponse RegisterPatient(const Context& ctx,
                                                       const api::RegisterPatientRequest& request) = 0;
};

// The iMedOne side over a hospital unit's client.
std::shared_ptr<IMedOneClient> NewIMedOneClient(std::shared_ptr<api::API> client);

class IMedOnePollingHandler final : public trelvo::polling::AppointmentUpdateHandler {
 public:
  // The platform is the account's: the handler posts bulk appointments
  // and bulk patients to it.
  IMedOnePollingHandler(std::shared_ptr<IMedOneClient> client, std::shared_ptr<trelvo::api::PlatformAPI> platform,
                        std::string externalSystemIdentifier, std::string patientIdentifierSystem,
                        std::set<std::string> appointmentTypes, hl7::xrefPrefix::XrefPrefix xrefPrefix);

  // A change of an appointment of one of the account's types with a
  // decrypted attendant is carried to iMedOne; everything else is passed
  // over. iMedOne and platform failures are thrown as they came, so the
  // item is offered again after a restart.
  void OnAuditEvent(const Context& ctx, const trelvo::polling::AuditEvent& event) override;

 private:
  // The patient's iMedOne number: its identifier of the patient identifier
  // system, else its own cross-reference without the prefix, else a new
  // registration, whose number is then stored on the platform patient.
  std::string createPatientInImedOne(const Context& ctx, const trelvo::api::DecryptedPatient& patient);
  void createAppointmentInIMedOne(const Context& ctx, const trelvo::api::DecryptedPatient& patient,
                                  const std::string& patientNumber,
                                  const trelvo::api::AuditAppointmentWithAttendant& appointment);

  std::shared_ptr<IMedOneClient> client_;
  std::shared_ptr<trelvo::api::PlatformAPI> platform_;
  std::string external_system_identifier_;
  std::string patient_identifier_system_;
  std::set<std::string> appointment_types_;
  hl7::xrefPrefix::XrefPrefix xref_prefix_;
};

// The handler of one account, as the iMedOne start-up registers it on the
// account's poller: client is the account's hospital unit's iMedOne client
// (shared by the unit's accounts), platform the account's platform,
// appointmentTypes the account's iMedOne appointment types, xrefPrefix the
// external system identifier followed by ":".
std::shared_ptr<IMedOnePollingHandler> New(std::shared_ptr<api::API> client,
                                           std::shared_ptr<trelvo::api::PlatformAPI> platform,
                                           std::string externalSystemIdentifier, std::string patientIdentifierSystem,
                                           const std::vector<std::string>& appointmentTypes,
                                           hl7::xrefPrefix::XrefPrefix xrefPrefix);

}  // namespace varnel::imedone::pollingAdapter
