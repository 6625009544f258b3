// The poller of one platform account: it follows the account's calendar
// audits, medical-record changes and patient updates, loads and decrypts
// what each new item refers to and hands an event to the handlers that the
// service registered for that feed. Each feed's progress is an index in the
// account's scope of the state file, so that after a restart every feed
// resumes after the last item that all of its handlers accepted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrox/encryption.h"
#include "polling/polling.h"
#include "trelvo/api/audit.h"
#include "trelvo/api/medical_record.h"
#include "trelvo/api/patient.h"
#include "trelvo/api/roles.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/persistence/state.h"
#include "util/time.h"

namespace varnel::trelvo::polling {

using util::Context;
using ProcessResult = varnel::polling::ProcessResult;

// The interval between polls when none is configured (or a configured one
// is zero or less).
inline constexpr std::chrono::seconds defaultSyncInterval{30};

// A calendar change that is not a memo.
struct AuditEvent {
  std::string SendingFacility;                   // the account's configured name
  std::optional<api::DecryptedPatient> Patient;  // the attendant, when the appointment has one
  api::CalendarAuditDetail Audit;
};

struct PatientUpdateEvent {
  std::string SendingFacility;  // the account's configured name
  api::DecryptedPatient Patient;
};

// A medical-record change. The entry's file is not fetched yet: its
// GetDecryptedFileData fetches and decrypts it when a handler asks.
struct MedicalRecordAuditEvent {
  api::MedicalRecordAuditEntry Audit;
  std::optional<api::DecryptedMedicalRecordEntry> Entry;
  std::vector<api::AuditEntryAppointment> Appointments;
  std::optional<api::DecryptedPatient> Patient;
  std::string VirusScanResult;
};

// Handlers fail by throwing; a failure ends the item, and the handlers
// after the failing one are not called for it.
class AppointmentUpdateHandler {
 public:
  virtual ~AppointmentUpdateHandler() = default;
  virtual void OnAuditEvent(const Context& ctx, const AuditEvent& event) = 0;
};

class MedicalRecordUpdateHandler {
 public:
  virtual ~MedicalRecordUpdateHandler() = default;
  virtual void OnMedicalRecordEvent(const Context& ctx, const MedicalRecordAuditEvent& event) = 0;
};

class PatientUpdateHandler {
 public:
  virtual ~PatientUpdateHandler() = default;
  virtual void OnPatientUpdate(const PatientUpdateEvent& event) = 0;
};

// One account's poller. The account is its signed-in client (api::Accounter
// is the client's feed role). The poller stands where a decrypter or key
// loader is expected: decrypting through it decrypts with the account's key
// store and loads missing keys through the account. The account must
// outlive it.
class Polling final : public ferrox::Decrypter {
 public:
  Polling(api::Accounter& account, util::persistence::ScopedState state, const util::Clock& clock = util::System());

  // The interval between polls; absent, zero or less: defaultSyncInterval.
  std::optional<util::Clock::Duration> SyncInterval;

  // Registration happens during start-up only, before Run; the lists are
  // read without a lock.
  void AddAppointmentUpdateHandler(std::shared_ptr<AppointmentUpdateHandler> handler);
  void AddMedicalRecordUpdateHandler(std::shared_ptr<MedicalRecordUpdateHandler> handler);
  void AddPatientUpdateHandler(std::shared_ptr<PatientUpdateHandler> handler);

  // Whether any handler is registered.
  bool IsActive() const;

  // Polls the feeds that have handlers (calendar, medical records,
  // patients), each as a task of a group of its own, until the context ends
  // (returns) or a feed fails: the failure stops the other feeds and is
  // thrown. The default start time is not used: where no calendar index is
  // stored, CalendarAudits decides where the feed starts.
  void Run(const Context& ctx, const util::Time& defaultStartTime);

  // The interval that Run ticks at.
  util::Clock::Duration Interval() const;

  std::string AccountName() const { return account_.AccountName(); }

  // ferrox::Decrypter, forwarded to the account.
  ferrox::Bytes DecryptWithKeyLoading(const Context& ctx, std::string_view text, ferrox::KeyLoader& loader) override;
  ferrox::LoadedAESKey LoadAESKey(const Context& ctx, const std::string& keyID) override;
  ferrox::PrivateKeyData LoadRSAKey(const Context& ctx, const std::string& keyID) override;

  // The process steps of the three feeds (the current index is not used).
  // Calendar: next index the entry's id; a memo calls no handler.
  ProcessResult handleAppointmentAudit(const Context& ctx, const api::AuditEntry& entry, const std::string& current);
  // Medical records: next index the change's lsn, "" when it fails.
  ProcessResult handleMedicalRecordAudit(const Context& ctx, const api::MedicalRecordAuditEntry& item,
                                         const std::string& current);
  // Patients: next index the patient's lsn in decimal.
  ProcessResult handlePatientUpdate(const Context& ctx, const api::Patient& patient, const std::string& current);

 private:
  MedicalRecordAuditEvent getMedicalRecordAuditEventFromAuditChange(const Context& ctx,
                                                                    const api::MedicalRecordAuditEntry& item);

  api::Accounter& account_;
  util::persistence::ScopedState state_;
  const util::Clock& clock_;
  std::vector<std::shared_ptr<PatientUpdateHandler>> patientUpdateHandlers_;
  std::vector<std::shared_ptr<AppointmentUpdateHandler>> appointmentUpdateHandlers_;
  std::vector<std::shared_ptr<MedicalRecordUpdateHandler>> medicalRecordUpdateHandlers_;
};

}  // namespace varnel::trelvo::polling
