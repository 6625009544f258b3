// The platform accounts behind one MLLP connection: which account owns which
// calendar resource, which accounts an incoming message is meant for (by
// its receiving facility), and the operations that act on several accounts
// at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trelvo/api/encounter_record.h"
#include "hl7/message.h"
#include "trelvo/api/api.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"
#include "trelvo/polling/polling.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logging/logger.h"

namespace varnel::trelvo::accounts {

using util::Context;

// The platform operations of one signed-in account that the multi-account
// operations call. Failures are thrown; a look-up that finds nothing
// throws api::ErrPatientNotFound or the REST client's ErrNotFound.
class AccountPlatform {
 public:
  virtual ~AccountPlatform() = default;
  virtual api::Patient GetPatientByIdentifier(const Context& ctx, const api::PatientIdentifier& identifier) = 0;
  // The patient encrypted with one of the account's writable keys.
  virtual api::Patient EncryptPatient(const Context& ctx, const api::DecryptedPatient& patient) = 0;
  virtual void PostBulkAppointment(const Context& ctx, const api::BulkAppointment& appointment) = 0;
  virtual void PingWithError(const Context& ctx, const Error& err) = 0;

  // The operations below fail with "accounts: <name> is not offered by this
  // platform" unless overridden, so that a fake need only play what its
  // test calls.
  //
  // Fills the patient's empty attributes from the stored one (in place)
  // and uploads it when something changed or the platform has none.
  virtual void UpdatePatient(const Context& ctx, api::DecryptedPatient& patient);
  // By id, then cross-reference, then identifiers; ErrPatientNotIdentified
  // when there is nothing to look up by.
  virtual api::Patient GetPatientByAnyIdentifier(const Context& ctx, const api::Identifier& id,
                                                 const std::optional<std::string>& xref,
                                                 const std::vector<api::PatientIdentifier>& identifiers);
  // The patient's attributes decrypted with the account's keys.
  virtual api::DecryptedPatient DecryptPatient(const Context& ctx, const api::Patient& patient);
  // The patient as the platform created it.
  virtual api::Patient CreatePatient(const Context& ctx, const api::DecryptedPatient& patient);
  virtual void CreatePatientInvitation(const Context& ctx, const api::PatientInvitation& invitation);
  virtual void PostMergePatient(const Context& ctx, const api::Identifier& practiceID,
                                const api::MergePatientRequest& request);
};

class EncounterAssociator {
 public:
  virtual ~EncounterAssociator() = default;
  virtual void AssociateEncounterWithAppointment(const Context& ctx, const api::Encounter& encounter,
                                                 const api::IDXref& appointment) = 0;
  virtual void AssociateEncounterWithPatient(const Context& ctx, const api::Encounter& encounter,
                                             const api::IDXref& patient) = 0;
};

// One configured, signed-in account. The platform client and the
// associator are shared with everything that acts for the account. The
// platform that `platform` points to must outlive the account; an account
// made by NewAccount owns it through `ownedPlatform` (copies share it).
struct AuthenticatedAccountAPI {
  std::string Name;  // the configured name, also its state scope
  hl7::Field Facility;  // hl7_facility; empty when not configured
  std::string practiceID;
  AccountPlatform* platform = nullptr;
  std::shared_ptr<AccountPlatform> ownedPlatform;
  std::shared_ptr<varnel::trelvo::accounts::EncounterAssociator> EncounterAssociator;
  // The signed-in client, for every operation that is not a multi-account
  // one; absent only in tests that play the platform with a fake.
  std::shared_ptr<api::AuthenticatedTrelvoAPI> client;

  const std::string& AccountName() const { return Name; }
  const std::string& GetPracticeID() const { return practiceID; }
  // The signed-in client; throws when the account has none.
  api::AuthenticatedTrelvoAPI& API() const;
};

// The account as start-up makes it: the multi-account operations and the
// encounter associator act through the signed-in client.
std::shared_ptr<AuthenticatedAccountAPI> NewAccount(std::string name, std::string practiceID, hl7::Field facility,
                                                    std::shared_ptr<api::AuthenticatedTrelvoAPI> client);

// One account as the system passes it around: the account and its poller.
struct TrelvoAPIWithPollingHandler {
  std::shared_ptr<AuthenticatedAccountAPI> account;
  polling::Polling* poller = nullptr;

  const std::string& AccountName() const { return account->Name; }
};

class Accounts {
 public:
  // An empty set with a lock of its own.
  Accounts();

  // Appends the account and records the resource cross-references as owned
  // by it (a cross-reference given twice is recorded twice).
  void AddWithResourceXrefs(TrelvoAPIWithPollingHandler account, const std::vector<std::string>& resourceXrefs);

  // The accounts in the order they were added.
  const std::vector<TrelvoAPIWithPollingHandler>& accounts() const { return pollings_; }
  // The first account; none for an empty set.
  std::optional<TrelvoAPIWithPollingHandler> FirstAccount() const;
  std::optional<TrelvoAPIWithPollingHandler> ByName(const std::string& name) const;
  // Throws "no account for practice with id %s" when no account has it.
  TrelvoAPIWithPollingHandler ByPracticeID(const std::string& practiceID) const;

  // The accounts whose facility is empty or, written as HL7 text, equals
  // the field's text; in this set's order, with the cross-references they
  // own here. The new set shares this set's lock.
  Accounts ForHl7Facility(const hl7::Field& facility) const;

  // One line per account that owns cross-references.
  void LogXrefMap(util::logging::Logger& logger) const;

  // Posts the appointment to every account that owns one of its resources,
  // each with only its own resources and the patient as found in that
  // account (looked up by the patient's identifiers) and encrypted for it.
  // The caller's appointment is left unchanged.
  void PostBulkAppointmentWithPatient(const Context& ctx, const std::vector<std::string>& resourceXrefs,
                                      const api::BulkAppointment& appointment,
                                      const std::optional<api::DecryptedPatient>& patient);

  // Updates the patient on every account in order; the record is filled in
  // place from each account's stored patient.
  void PostBulkPatients(const Context& ctx, api::DecryptedPatient& patient);

  // Creates the invitation on every account that knows the patient.
  void CreatePatientInvitation(const Context& ctx, const api::PatientInvitation& invitation);

  // Merges the duplicates into the target (ADT A40).
  void PostMergePatient(const Context& ctx, const api::DecryptedPatient& target,
                        const std::vector<api::DecryptedPatient>& duplicates);

  // Reports the error to every account; failures are ignored.
  void SendErrorMessage(const Context& ctx, const Error& err);

  // Associates the encounter with the appointments named (or, without
  // appointments, with the patient) in whichever accounts know them.
  void AssociateEncounter(const Context& ctx, const std::optional<api::Encounter>& encounter,
                          const std::vector<api::IDXref>& appointments, const std::optional<api::IDXref>& patient);

  // The resource cross-references grouped by owning account (indexes into
  // accounts()), and the unowned ones, each in the order given.
  struct XrefGroups {
    std::map<size_t, std::vector<std::string>> owned;
    std::vector<std::string> unowned;
  };
  XrefGroups forResourceXrefs(const std::vector<std::string>& resourceXrefs) const;

 private:
  explicit Accounts(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)) {}

  std::shared_ptr<std::mutex> mutex_;
  std::vector<TrelvoAPIWithPollingHandler> pollings_;
  std::map<std::string, std::vector<size_t>> resourcesMap_;
};

}  // namespace varnel::trelvo::accounts
