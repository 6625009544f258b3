/*
 * Translates between JSON and the webhook records: a from_json fills each request struct, a
 * to_json builds each reply. Reply in webhooks.cc returns its response struct as Json, which is
 * where the to_json functions come in. The functions hold no state.
 */
#include "imedone/api/webhooks/records.h"

namespace varnel::imedone::api::webhooks {

namespace json = util::json;
using json::Json;
using json::Put;
using json::PutOmitEmpty;
using json::ReadMember;

// Reads the same eight keys that the struct's kKeys lists; a key added or renamed here must change
// there too.
void from_json(const Json& j, CreateAppointmentWebhookRequest& r) {
  ReadMember(j, "externalAppointmentId", r.ExternalAppointmentID);
  ReadMember(j, "AppointmentType", r.AppointmentType);
  ReadMember(j, "AppointmentDescription", r.AppointmentDescription);
  ReadMember(j, "PreparationInfo", r.PreparationInfo);
  ReadMember(j, "StartDateTime", r.StartDateTime);
  ReadMember(j, "EndDateTime", r.EndDateTime);
  ReadMember(j, "iMedOneExternalPatientNumber", r.IMedOneExternalPatientNumber);
  ReadMember(j, "PatientPortalExternalPatientNumber", r.PatientPortalExternalPatientNumber);
}

void from_json(const Json& j, UpdateAppointmentWebhookRequest& r) {
  ReadMember(j, "AppointmentID", r.AppointmentID);
  ReadMember(j, "StartDateTime", r.StartDateTime);
  ReadMember(j, "AppointmentDuration", r.AppointmentDuration);
  ReadMember(j, "PatientConfirmationRequired", r.PatientConfirmationRequired);
  ReadMember(j, "PatientNumber", r.PatientNumber);
}

void from_json(const Json& j, CancelAppointmentWebhookRequest& r) {
  ReadMember(j, "AppointmentID", r.AppointmentID);
  ReadMember(j, "Reason", r.Reason);
}

void to_json(Json& j, const CreateAppointmentWebhookResponse& r) {
  j = Json::object();
  // Reply sets the id only after the callback succeeds, so an undecodable body or a failed
  // callback leaves this key out.
  PutOmitEmpty(j, "PatientPortalAppointmentID", r.PatientPortalAppointmentID);
  Put(j, "OperationOutcome", r.OperationOutcome);
}

void to_json(Json& j, const UpdateAppointmentWebhookResponse& r) {
  j = Json::object();
  Put(j, "OperationOutcome", r.OperationOutcome);
}

void to_json(Json& j, const CancelAppointmentWebhookResponse& r) {
  j = Json::object();
  // Stays 0 unless the callback succeeded: a failed cancel of appointment 42 is answered with 0,
  // not 42.
  Put(j, "AppointmentID", r.AppointmentID);
  Put(j, "OperationOutcome", r.OperationOutcome);
}

}  // namespace varnel::imedone::api::webhooks
