// Calendar changes of the platform as outgoing scheduling messages (SIU):
// an appointment created (S12), rescheduled (S13), updated (S14) or
// deleted (S15).
//
// The message carries the appointment (SCH, TQ1), its comments (NTE), the
// attendant (PID, PV1), a change of the attendant's state (RGS, AIS) and the
// resources that the change removed, added or kept (RGS, AIG, AIL, AIP).
// Times are written in the zone the platform gave them in, never converted.
#pragma once

#include "api-adapter/sender_settings.h"
#include "hl7/message.h"
#include "trelvo/api/audit.h"
#include "trelvo/api/patient.h"

namespace varnel::api_adapter {

// The action code of an RGS or resource segment: one field holding one
// letter.
using SegmentActionCode = hl7::Field;

inline const SegmentActionCode SegmentActionCodeAddInsert{hl7::Repetition{hl7::Component{"A"}}};
inline const SegmentActionCode SegmentActionCodeDelete{hl7::Repetition{hl7::Component{"D"}}};
inline const SegmentActionCode SegmentActionCodeNoChange{hl7::Repetition{hl7::Component{"X"}}};
inline const SegmentActionCode SegmentActionCodeUpdate{hl7::Repetition{hl7::Component{"U"}}};

// The SIU message of one calendar change, or an empty message (no segments)
// when there is nothing to send: the appointment belongs to the other
// system (it carries a cross-reference, even an empty one), or none of its
// blocks gives a resource segment. The patient is the decrypted attendant,
// when the appointment has one. Throws "adapter: unsupported audit action
// %s" for an action other than create, reschedule, update and destroy.
hl7::Message EventToSIUS12(const SenderSettings& settings, const trelvo::api::CalendarAuditDetail& audit,
                           const trelvo::api::DecryptedPatient* patient);

}  // namespace varnel::api_adapter
