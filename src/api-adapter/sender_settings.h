// The outgoing settings of one account, as every outgoing message builder
// reads them: the header factory, the identifier authorities and the kinds
// of the calendar resources.
#pragma once

#include "hl7/authority/authority.h"
#include "hl7/msh/msh.h"
#include "hl7/resource/resource.h"
#include "util/time.h"

namespace varnel::api_adapter {

// Implemented by the service's configuration of an account on its
// connection; the values live as long as the settings object.
class SenderSettings {
 public:
  virtual ~SenderSettings() = default;

  // The authorities of SCH-2, SCH-24 and PID.
  virtual const hl7::authority::IdentifierAuthorities& IdentifierAuthorities() const = 0;
  virtual util::Zone Location() const = 0;
  // Whether a document goes out only with an encounter.
  virtual bool MDMOutRequiresEncounter() const = 0;
  // The MSH of every outgoing message; safe for concurrent use.
  virtual const hl7::msh::Factory& MSHFactory() const = 0;
  // Resource cross-reference to "general", "location" or "person".
  virtual const hl7::resource::ResourceTypeMapping& ResourceTypesMapping() const = 0;
  virtual bool UsePublicAppointmentId() const = 0;
};

}  // namespace varnel::api_adapter
