// The patient of an incoming ADT message, under the name the incoming ADT
// handling calls.
#pragma once

#include "api-adapter/patient/pid.h"

namespace varnel::api_adapter {

// The patient of the message's PID and its identifiers; see
// patient::FromPID.
inline patient::FromPIDResult ADTA01ToPatient(const hl7::Message& message,
                                              const hl7::authority::IdentifierAuthorities& authorities) {
  return patient::FromPID(message, authorities);
}

}  // namespace varnel::api_adapter
