// The incoming settings of one MLLP connection, as the conversions of
// incoming messages and the incoming handlers read them.
#pragma once

#include "api-adapter/encounter/encounter_config.h"
#include "hl7/authority/authority.h"
#include "util/time.h"

namespace varnel::api_adapter {

class ListenerSettings {
 public:
  virtual ~ListenerSettings() = default;

  virtual bool AutomaticDocumentSharingEnabled() const = 0;
  virtual bool AutomaticPatientClaiming() const = 0;
  virtual encounter::EncounterConfig EncounterConfiguration() const = 0;
  virtual hl7::authority::IdentifierAuthorities IdentifierAuthorities() const = 0;
  // The zone in which the requested start of a schedule request (ARQ-11) is
  // read.
  virtual util::Zone Location() const = 0;
  // Whether ADT A40 merges patients.
  virtual bool PatientMergingEnabled() const = 0;
};

}  // namespace varnel::api_adapter
