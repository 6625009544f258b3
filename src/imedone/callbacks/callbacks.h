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
#include "trelvo/accounts/accounts.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"
#include "util/context.h"

namespace varnel::imedone::callbacks {

// The platform operations the callbacks use, of one account. Failures are
// thrown: a patient look-up that finds nothing throws
// trelvo::api::ErrPatientNotFound, an appointment look-up the REST
// client's ErrNotFound (the platform answers 404).
class TrelvoAPI {
 public:
  virtual ~TrelvoAPI() = default;
  virtual trelvo::api::Patient GetPatientByXref(const util::Context& ctx, const std::string& xref) = 0;
  // The patient's attributes, decrypted with the account's keys.
  virtual trelvo::api::DecryptedPatient DecryptPatient(const util::Context& ctx,
                                                       const trelvo::api::Patient& patient) = 0;
  // The attendant's cross-reference of the appointment with this
  // cross-reference ("" when it has no attendant).
  virtual std::string GetAppointmentByXref(const util::Context& ctx, const std::string& xref) = 0;
  // The platform's answer carries nothing the callbacks use.
  virtual void PostBulkAppointment(const util::Context& ctx, const trelvo::api::BulkAppointmentParams& params) = 0;
};

// The platform side of a signed-in account, through its client (API()).
std::shared_ptr<TrelvoAPI> AccountAPI(std::shared_ptr<trelvo::accounts::AuthenticatedAccountAPI> account);

// One account of the connection and the iMedOne appointment types (platform
// event type cross-references) it handles.
struct AccountAppointmentTypes {
  std::shared_ptr<TrelvoAPI> account;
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
