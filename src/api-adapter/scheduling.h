// Incoming scheduling messages as platform requests: an SIU message as one
// event of the bulk calendar upload, an SRM message as a reschedule
// request. Both are pure conversions of the message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api-adapter/listener_settings.h"
#include "hl7/authority/authority.h"
#include "hl7/message.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"

namespace varnel::api_adapter {

struct SIUEvent {
  // Attendant and RemoveXrefOnDelete stay empty: the attendant is encrypted
  // per receiving account from `patient`.
  trelvo::api::BulkAppointment appointment;
  // The cross-reference of every AIG, AIL and AIP segment in that order,
  // deleted ones and empty ones included.
  std::vector<std::string> resourceXrefs;
  // The patient of the PID segment; none without PID.
  std::optional<trelvo::api::DecryptedPatient> patient;
};

// The appointment of an SIU message (S12 to S15, S23): its platform id and
// cross-reference from SCH-1 and SCH-2, its start and duration from SCH-11,
// replaced by TQ1-7 and TQ1-8 when both are given (times without offset in
// the local zone), RGS-2 "A" to recreate and "D" to delete, the resources,
// name and type (SCH-8), the patient with notification data when AIS-12
// asks for it, NTE comments (the later of one key wins) and the visit
// number (PV1-19).
//
// Throws "adapter: required segment SCH is missing", "adapter: no
// appointment ID or Xref found in SCH segment", or the parse error of a
// TQ1-7 or TQ1-8 that is no timestamp.
SIUEvent SIUToEvent(const hl7::Message& message, const hl7::authority::IdentifierAuthorities& authorities);

struct RescheduleRequest {
  // What followed the first "-" of the platform appointment reference;
  // empty without one.
  std::string practiceId;
  trelvo::api::RequestRescheduleAppointmentParams params;
};

// The reschedule request of an SRM message (S02 to S05): the appointment
// from ARQ-2 (platform reference "id-practice", or the first other id as
// cross-reference, unprefixed), the requested type (ARQ-8), start (ARQ-11,
// read in the settings' zone) and duration (ARQ-9, ARQ-10), force (APR-5
// force^yes), NTE comments in order, resources, notification (AIS-12),
// attendant state (AIS-10) and the visit number (PV1-19).
//
// Throws "error parsing ARQ-2: appointment ID or reference must be
// specified", or the parse error of the start or the duration.
RescheduleRequest SRMToAppointmentRescheduleRequest(const ListenerSettings& settings, const hl7::Message& message);

}  // namespace varnel::api_adapter
