// The visit of an incoming ADT message (PV1, PV2) as the platform's
// encounter record.
#pragma once

#include <optional>

#include "api-adapter/encounter/encounter_config.h"
#include "hl7/message.h"
#include "trelvo/api/encounter_record.h"

namespace varnel::api_adapter::encounter {

// The encounter of the first PV1 (and PV2): the visit number (PV1-19)
// always, the rest as the switches say. Nothing worth sending (no id and
// nothing extracted) gives no encounter. Dates without a zone offset are
// read in the local zone; an unreadable date is left out. Throws "required
// PV1 segment not found in ADT message" without PV1.
std::optional<trelvo::api::Encounter> FromADT(const hl7::Message& message, const EncounterConfig& config);

}  // namespace varnel::api_adapter::encounter
