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

#include "hl7/message.h"
#include "trelvo/api/api.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/encounter.h"
#include "trelvo/api/encounter_record.h"
#include "trelvo/api/patient.h"
#include "trelvo/polling/polling.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logging/logger.h"

namespace varnel::trelvo::accounts {

using util::Context;

// One configured, signed-in account. Its platform and its encounter
// associator are shared with everything that acts for the account.
struct AuthenticatedAccountAPI {
  std::string Name;     // the configured name, also its state scope
  hl7::Field Facility;  // hl7_facility; empty when not configured
  std::string practiceID;
  // The account's platform operations: its signed-in client, or a fake in
  // tests.
  std::shared_ptr<api::PlatformAPI> platform;
  std::shared_ptr<api::EncounterAssociator> EncounterAssociator;
  // The signed-in client, for the operations that no role offers; absent
  // only in tests that play the platform with a fake.
  std::shared_ptr<api::AuthenticatedTrelvoAPI> client;

  const std::string& AccountName() const { return Name; }
  const std::string& GetPracticeID() const { return practiceID; }
  // The signed-in client; throws when the account has none.
  api::AuthenticatedTrelvoAPI& API() const;
};

// The account as start-up makes it: its platform is the signed-in client,
// its encounter associator an api::EncounterAPI over it.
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
