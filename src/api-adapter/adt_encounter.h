// The visit of an incoming ADT message, under the name the incoming ADT
// handling calls.
#pragma once

#include <optional>

#include "api-adapter/encounter/extract.h"

namespace varnel::api_adapter {

// See encounter::FromADT.
inline std::optional<trelvo::api::Encounter> ExtractEncounterFromADT(const hl7::Message& message,
                                                                     const encounter::EncounterConfig& config) {
  return encounter::FromADT(message, config);
}

}  // namespace varnel::api_adapter
