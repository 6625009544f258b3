// What iMedOne's webhook calls do on the platform: a created appointment
// becomes a new appointment of the account that handles its appointment
// type; a moved or cancelled one is applied to the platform appointment
// that carries iMedOne's appointment id as its cross-reference. Each call
// is one bulk calendar post at most; nothing is kept between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imedone/api/webhooks/webhooks.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"
#include "trelvo/api/roles.h"
#include "util/context.h"

namespace varnel::imedone::callbacks {

// One account of the connection (its platform: patients are looked up by
// cross-reference and decrypted, appointments looked up by cross-reference
// and posted) and the iMedOne appointment types (platform event type
// cross-references) it handles.
struct AccountAppointmentTypes {
  std::shared_ptr<trelvo::api::PlatformAPI> account;
  std::vector<std::string> appointment_types;
};

// The callbacks of the webhook server. The accounts come in the
// connection's account order: a type named for two accounts belongs to the
// first, and an iMedOne appointment id is looked up account by account in
// that order (each account once), so duplicate cross-references resolve
// the same way every time. Accounts without types are never asked.
// externalSystemIdentifier followed by ":" prefixes every cross-reference
// written or looked up. Throws for an entry without an account.
api::webhooks::Callbacks New(const std::vector<AccountAppointmentTypes>& accounts,
                             std::string_view externalSystemIdentifier);

}  // namespace varnel::imedone::callbacks
