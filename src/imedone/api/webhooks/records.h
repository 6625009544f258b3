// The JSON bodies of iMedOne's webhook calls: what iMedOne sends when it
// creates, moves or cancels an appointment, and what it gets back. Request
// keys are matched without regard to case and unknown keys are ignored;
// replies are written with their keys in the order declared here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "imedone/api/records.h"
#include "imedone/api/times.h"
#include "util/json/json.h"

namespace varnel::imedone::api::webhooks {

struct CreateAppointmentWebhookRequest {
  std::string ExternalAppointmentID;  // "externalAppointmentId": iMedOne's appointment id
  std::string AppointmentType;        // selects the platform account
  std::string AppointmentDescription;
  std::string PreparationInfo;
  IMedOneEpochMilli StartDateTime;
  IMedOneEpochMilli EndDateTime;
  std::string IMedOneExternalPatientNumber;        // "iMedOneExternalPatientNumber"
  std::string PatientPortalExternalPatientNumber;  // the platform's patient id

  // The keys read; a body's other keys are ignored, whatever they hold.
  static constexpr std::string_view kKeys[] = {
      "externalAppointmentId", "AppointmentType", "AppointmentDescription",       "PreparationInfo",
      "StartDateTime",         "EndDateTime",     "iMedOneExternalPatientNumber", "PatientPortalExternalPatientNumber"};
};
void from_json(const util::json::Json& j, CreateAppointmentWebhookRequest& r);

struct UpdateAppointmentWebhookRequest {
  int64_t AppointmentID = 0;  // iMedOne's appointment id
  IMedOneEpochMilli StartDateTime;
  int64_t AppointmentDuration = 0;  // minutes
  bool PatientConfirmationRequired = false;
  std::string PatientNumber;

  static constexpr std::string_view kKeys[] = {"AppointmentID", "StartDateTime", "AppointmentDuration",
                                               "PatientConfirmationRequired", "PatientNumber"};
};
void from_json(const util::json::Json& j, UpdateAppointmentWebhookRequest& r);

struct CancelAppointmentWebhookRequest {
  int64_t AppointmentID = 0;  // iMedOne's appointment id
  std::string Reason;

  static constexpr std::string_view kKeys[] = {"AppointmentID", "Reason"};
};
void from_json(const util::json::Json& j, CancelAppointmentWebhookRequest& r);

// "PatientPortalAppointmentID" is left out when empty.
struct CreateAppointmentWebhookResponse {
  std::string PatientPortalAppointmentID;
  api::OperationOutcome OperationOutcome;
};
void to_json(util::json::Json& j, const CreateAppointmentWebhookResponse& r);

struct UpdateAppointmentWebhookResponse {
  api::OperationOutcome OperationOutcome;
};
void to_json(util::json::Json& j, const UpdateAppointmentWebhookResponse& r);

// "AppointmentID" is always written.
struct CancelAppointmentWebhookResponse {
  int64_t AppointmentID = 0;
  api::OperationOutcome OperationOutcome;
};
void to_json(util::json::Json& j, const CancelAppointmentWebhookResponse& r);

}  // namespace varnel::imedone::api::webhooks
