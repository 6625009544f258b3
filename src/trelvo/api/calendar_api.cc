// The calendar operations of a signed-in account: events, resources,
// availabilities, reschedule requests, attendants, the calendar feed and
// the encounter associations.
#include "trelvo/api/api.h"
#include "trelvo/api/audit.h"
#include "trelvo/api/audit_internal.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/calendar_internal.h"
#include "trelvo/api/encounter.h"
#include "trelvo/api/encounter_internal.h"

namespace varnel::trelvo::api {

namespace {

// {"event": ...}
struct AppointmentUpdateBody {
  // The body is a temporary that ends with the sending call, while the caller's parameters outlive
  // it, so a reference is enough and avoids a copy.
  const AppointmentUpdateParams& event;
};
void to_json(util::json::Json& j, const AppointmentUpdateBody& b) {
  j = util::json::Json::object();
  j["event"] = b.event;
}

}  // namespace

// The practice goes into the path as practiceURI() here, but as practiceID() in the attendant
// state update below. Each call has to keep the form that is paired with its template.
void AuthenticatedTrelvoAPI::UpdateAppointment(const Context& ctx, const std::string& eventID,
                                               const AppointmentUpdateParams& params) {
  putIgnoringAnswer(ctx, kUpdateAppointmentTemplate,
                    {{"practice", practiceURI()}, {"id", pathValue("event id", eventID)}},
                    AppointmentUpdateBody{params});
}

void AuthenticatedTrelvoAPI::UpdateAppointmentAttendantState(const Context& ctx, const std::string& eventID,
                                                             AppointmentFillerStatus status) {
  putIgnoringAnswer(ctx, kUpdateAppointmentAttendantStateTemplate,
                    {{"practice", practiceID()}, {"id", pathValue("event id", eventID)}},
                    AttendantStateUpdate{std::string(status.String())});
}

// The result is not an appointment: of the decoded answer only the attendant's cross-reference is
// kept.
std::string AuthenticatedTrelvoAPI::GetAppointmentByXref(const Context& ctx, const std::string& xref) {
  return getJSON<AppointmentByXrefResult>(ctx, kGetAppointmentByXrefTemplate,
                                          {{"practice", practiceID()}, {"xref", xref}})
      .attendant_xref;
}

BulkAppointmentResult AuthenticatedTrelvoAPI::PostBulkAppointment(const Context& ctx,
                                                                  const BulkAppointmentParams& params) {
  // Unlike the updates above, the answer matters here, so it is decoded and handed back to the
  // caller.
  return postJSON<BulkAppointmentResult>(ctx, kPostBulkAppointmentTemplate, {{"practice", practiceURI()}}, params);
}

std::vector<Resource> AuthenticatedTrelvoAPI::GetResources(const Context& ctx) {
  // The RootList wrapper serves only the decoding; callers get the bare vector inside it.
  return getJSON<RootList<Resource>>(ctx, kGetResourcesTemplate, {{"practice", practiceURI()}}).root;
}

void AuthenticatedTrelvoAPI::PostExternalAppointmentTimeReplacement(const Context& ctx,
                                                                    const std::string& eventTypeXref,
                                                                    const ExternalAppointmentSchedule& schedule) {
  // The answer is not read: the platform's answer to a replacement carries
  // nothing the service uses, not even JSON for certain.
  api_.client_.PostJSON(ctx, kPostExternalAppointmentTimeReplacementTemplate,
                        {{"practice", practiceURI()}, {"xref", pathValue("event type cross-reference", eventTypeXref)}},
                        schedule);
}

RequestRescheduleResult AuthenticatedTrelvoAPI::PostRequestReschedule(const Context& ctx,
                                                                      const RequestRescheduleParams& params) {
  // Callers can tell a slot that is gone from other failures by the error alone, without looking
  // at the REST client's text.
  try {
    return postJSON<RequestRescheduleResult>(ctx, kPostRequestRescheduleTemplate, {{"practice", practiceID()}}, params);
  } catch (const Error& e) {
    // This replaces the caught error, so the platform's own text does not reach the caller.
    if (IsEventUnavailable(e)) throw ErrEventUnavailable;
    // A bare throw passes on the original exception object; throwing e instead would copy it and
    // cut a derived error down to Error.
    throw;
  }
}

std::optional<Patient> AuthenticatedTrelvoAPI::GetPatientForAppointment(const Context& ctx, const std::string& eventID,
                                                                        const std::string& eventXref) {
  // The event id and the cross-reference both fill the template, and the attendant member of the
  // answer is returned as it was decoded, hence the optional.
  return getJSON<AttendantForAppointmentResult>(ctx, kGetPatientForAppointmentTemplate,
                                                {{"practice", practiceID()}, {"id", eventID}, {"xref", eventXref}})
      .attendant;
}

std::vector<AuditEntry> AuthenticatedTrelvoAPI::CalendarAudits(const Context& ctx, std::string_view index) {
  // The clock is the client's own and is read once per call, so the variables of one request all
  // rest on the same instant. The practice is added afterwards because the helper receives only
  // the index and the time.
  Variables vars = CalendarAuditsVariables(index, Clock().Now());
  vars.emplace("practice", practiceURI());
  return getJSON<RootList<AuditEntry>>(ctx, kCalendarAuditsTemplate, vars).root;
}

// The answer is decoded as a list although one audit is asked for; the first entry is the result
// and further ones are dropped.
CalendarAuditDetail AuthenticatedTrelvoAPI::GetCalendarAudit(const Context& ctx, const std::string& auditID) {
  auto list = getJSON<RootList<CalendarAuditDetail>>(
      ctx, kGetCalendarAuditTemplate, {{"practice", practiceURI()}, {"id", pathValue("audit id", auditID)}});
  // An empty list is not an error: the caller gets a default-constructed detail and has to
  // recognise it by its content.
  if (list.root.empty()) return {};
  // The element belongs to a local list, which is not moved from implicitly on return, so without
  // std::move it would be copied.
  return std::move(list.root.front());
}

void AuthenticatedTrelvoAPI::PostEncounterAssociation(const Context& ctx, const EncounterAssociation& association) {
  // This template names its placeholder "id", not "practice" as the others do, and it is filled
  // with the practice id.
  postIgnoringAnswer(ctx, kEncounterAssociationTemplate, {{"id", practiceID()}}, association);
}

void EncounterAPI::AssociateEncounterWithAppointment(const util::Context& ctx, const Encounter& encounter,
                                                     const IDXref& appointment) {
  // The time is read at each call, so the same encounter can be sent with another status later.
  // Admitted at 10:00, it goes out as "planned" at 09:59 and as "in_progress" at 10:00.
  api_->PostEncounterAssociation(ctx, AppointmentEncounterAssociation(encounter, appointment, api_->Clock().Now()));
}

void EncounterAPI::AssociateEncounterWithPatient(const util::Context& ctx, const Encounter& encounter,
                                                 const IDXref& patient) {
  api_->PostEncounterAssociation(ctx, PatientEncounterAssociation(encounter, patient, api_->Clock().Now()));
}

}  // namespace varnel::trelvo::api
