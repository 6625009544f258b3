// Platform patient changes as outgoing patient administration messages:
// ADT A08 (patient updated) and ADT A29 (patient deleted), each of MSH,
// EVN, PID and PV1.
#pragma once

#include "api-adapter/sender_settings.h"
#include "hl7/message.h"
#include "trelvo/api/patient.h"

namespace varnel::api_adapter {

// ADT^A08^ADT_A01 with the update time in EVN-2. Throws "adapter: patient
// has no updated_at time" when the patient has none.
hl7::Message PatientUpdateEventToADTA08(const SenderSettings& settings, const trelvo::api::DecryptedPatient& patient);

// ADT^A29^ADT_A21 with the deletion time in EVN-2. Throws "adapter: patient
// has no deleted_at time" when the patient has none.
hl7::Message PatientUpdateEventToADTA29(const SenderSettings& settings, const trelvo::api::DecryptedPatient& patient);

}  // namespace varnel::api_adapter
