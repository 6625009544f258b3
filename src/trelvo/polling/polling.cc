/*
 * Runs up to three independent polling loops for one account and turns what they fetch into
 * handler calls. Run spawns a task for each feed that has handlers, and RunFeed joins that feed's
 * stored index, its fetch call on the account and its handle method to a ticker. The handle
 * methods load and decrypt, call the handlers in order and return exceptions from that work as
 * failed results. Decryption gets this object as its decrypter, which forwards to the account.
 * Handlers and SyncInterval have to be set before Run starts.
 */
#include "trelvo/polling/polling.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "util/quote.h"
#include "util/taskgroup.h"

namespace varnel::trelvo::polling {
namespace {

// Works only inside a catch block, where std::current_exception() is not null; its callers all
// call it there.
ErrorPtr CurrentError() { return errors::FromException(std::current_exception()); }

// Counterpart of Done: here the flag is false and the error is set, there the flag is true and the
// error null.
ProcessResult Failed(std::string next, ErrorPtr error) {
  return ProcessResult{std::move(next), false, std::move(error)};
}

ProcessResult Done(std::string next) { return ProcessResult{std::move(next), true, nullptr}; }

// Builds a new Error and leaves the cause as it is. The cause is dereferenced, so it must not be
// null.
ErrorPtr Wrapped(const ErrorPtr& cause, std::string_view prefix) {
  return std::make_shared<Error>(errors::Wrap(*cause, prefix));
}

// One feed of the poller: its own ticker, started with the task, so the
// first tick comes one interval after the feed's first fetch.
template <class Item>
void RunFeed(const Context& ctx, const util::Clock& clock, util::Clock::Duration interval,
             const varnel::polling::GetIndexFunc& getIndex, const varnel::polling::FetchItemsFunc<Item>& fetch,
             const varnel::polling::ProcessItemFunc<Item>& process, std::string_view type) {
  // The wait callback borrows the ticker, which lives in this frame until PollWithIndex returns. A
  // Ticker serves one thread at a time, so feeds cannot share one; a slow feed also drops only its
  // own missed ticks.
  util::Ticker ticker(clock, interval);
  varnel::polling::PollWithIndex<Item>(
      ctx, getIndex, fetch, process, [&ticker](const Context& c) { return ticker.Wait(c); }, type);
}

}  // namespace

// The clock is kept by reference, so it must outlive the poller just as the account must.
Polling::Polling(api::Accounter& account, util::persistence::ScopedState state, const util::Clock& clock)
    : account_(account), state_(std::move(state)), clock_(clock) {}

// Handlers are called in the order they were added, and one added twice is called twice for an
// event.
void Polling::AddAppointmentUpdateHandler(std::shared_ptr<AppointmentUpdateHandler> handler) {
  appointmentUpdateHandlers_.push_back(std::move(handler));
}

void Polling::AddMedicalRecordUpdateHandler(std::shared_ptr<MedicalRecordUpdateHandler> handler) {
  medicalRecordUpdateHandlers_.push_back(std::move(handler));
}

void Polling::AddPatientUpdateHandler(std::shared_ptr<PatientUpdateHandler> handler) {
  patientUpdateHandlers_.push_back(std::move(handler));
}

// Tests the same three lists as Run, so false means that Run would spawn no feed.
bool Polling::IsActive() const {
  return !patientUpdateHandlers_.empty() || !appointmentUpdateHandlers_.empty() ||
         !medicalRecordUpdateHandlers_.empty();
}

util::Clock::Duration Polling::Interval() const {
  // Zero or less would make the ticker spin (or divide by zero).
  if (SyncInterval && *SyncInterval > util::Clock::Duration::zero()) return *SyncInterval;
  return defaultSyncInterval;
}

void Polling::Run(const Context& ctx, const util::Time& /*defaultStartTime*/) {
  // Read once and copied into the tasks: a change of SyncInterval during Run takes effect only at
  // the next Run.
  const auto interval = Interval();
  // Declared outside the block so that the error outlives the group and is thrown after the group
  // is destroyed.
  ErrorPtr failure;
  {
    util::TaskGroup group(ctx);
    if (!appointmentUpdateHandlers_.empty()) {
      // The feed runs on c, the context that the group hands to its task, and not on ctx; this is
      // how a failure in one feed can stop the others.
      group.Spawn([this, interval](const Context& c) {
        RunFeed<api::AuditEntry>(
            c, clock_, interval, [this] { return state_.WithEventAuditIndex(); },
            [this](const Context& cc, const std::string& index) { return account_.CalendarAudits(cc, index); },
            [this](const Context& cc, const api::AuditEntry& entry, const std::string& current) {
              return handleAppointmentAudit(cc, entry, current);
            },
            "api.AuditEntry");
      });
    }
    // This feed's index is an lsn, not an entry id as in the calendar feed, so the stored indexes
    // are not interchangeable.
    if (!medicalRecordUpdateHandlers_.empty()) {
      group.Spawn([this, interval](const Context& c) {
        RunFeed<api::MedicalRecordAuditEntry>(
            c, clock_, interval, [this] { return state_.WithMedicalRecordAuditIndex(); },
            [this](const Context& cc, const std::string& lsn) {
              return account_.GetMedicalRecordUpdatedAfter(cc, lsn);
            },
            [this](const Context& cc, const api::MedicalRecordAuditEntry& item, const std::string& current) {
              return handleMedicalRecordAudit(cc, item, current);
            },
            "api.MedicalRecordAuditEntry");
      });
    }
    if (!patientUpdateHandlers_.empty()) {
      group.Spawn([this, interval](const Context& c) {
        RunFeed<api::Patient>(
            c, clock_, interval, [this] { return state_.WithPatientAuditIndex(); },
            [this](const Context& cc, const std::string& lsn) { return account_.PatientUpdates(cc, lsn); },
            [this](const Context& cc, const api::Patient& patient, const std::string& current) {
              return handlePatientUpdate(cc, patient, current);
            },
            "api.Patient");
      });
    }
    failure = group.Wait();
  }
  if (failure) throw Error(*failure);
}

// Passes on the loader it was given. Where that is this object, as for record files, key requests
// come back through LoadAESKey and LoadRSAKey below.
ferrox::Bytes Polling::DecryptWithKeyLoading(const Context& ctx, std::string_view text, ferrox::KeyLoader& loader) {
  return account_.DecryptWithKeyLoading(ctx, text, loader);
}

ferrox::LoadedAESKey Polling::LoadAESKey(const Context& ctx, const std::string& keyID) {
  return account_.LoadAESKey(ctx, keyID);
}

ferrox::PrivateKeyData Polling::LoadRSAKey(const Context& ctx, const std::string& keyID) {
  return account_.LoadRSAKey(ctx, keyID);
}

ProcessResult Polling::handleAppointmentAudit(const Context& ctx, const api::AuditEntry& entry,
                                              const std::string& /*current*/) {
  // Taken before the try block so that the failed result can name the entry's index as well.
  std::string next = entry.id.String();
  try {
    api::CalendarAuditDetail detail = account_.GetCalendarAudit(ctx, entry.id.String());
    // Checked before the attendant is decrypted: a memo costs one detail fetch, and the feed still
    // moves past it.
    if (detail.Appointment.Kind == "memo") return Done(std::move(next));
    std::optional<api::DecryptedPatient> attendant;
    // Decrypted into a variable of its own, because detail is moved into the event below.
    if (detail.Appointment.attendant) attendant = detail.Appointment.attendant->Decrypt(ctx, *this);
    const AuditEvent event{account_.AccountName(), std::move(attendant), std::move(detail)};
    for (const auto& handler : appointmentUpdateHandlers_) handler->OnAuditEvent(ctx, event);
    return Done(std::move(next));
  } catch (...) {
    return Failed(std::move(next), CurrentError());
  }
}

// Builds the whole event before any handler sees it. A missing entry or patient leaves its
// optional empty, which is not an error.
MedicalRecordAuditEvent Polling::getMedicalRecordAuditEventFromAuditChange(const Context& ctx,
                                                                           const api::MedicalRecordAuditEntry& item) {
  api::MedicalRecordAuditEntryResult result = account_.GetMedicalRecordAudit(ctx, item.id);
  MedicalRecordAuditEvent event;
  event.Audit = item;
  if (result.entry) {
    api::DecryptedMedicalRecordEntry entry;
    try {
      entry = result.entry->Decrypt(ctx, *this);
    } catch (...) {
      // Adds the record's id to the message, which the decryption error may lack, and keeps the
      // original error as the cause. A patient that fails to decrypt further down is thrown
      // without such a text.
      const ErrorPtr cause = CurrentError();
      throw errors::WithCause(
          fmt::format("cannot decrypt medical record {}: {}", util::Quote(result.entry->ID.String()), cause->Text()),
          *cause);
    }
    // Only a handler that reads the file fetches and decrypts it.
    entry.GetDecryptedFileData = [this,
                                  getFile = result.GetFileData](const Context& c) -> std::optional<api::FileReader> {
      // A result without a file getter yields nullopt, not an error. The getter was copied into
      // this lambda because result ends with this method. The lambda also holds this poller, so
      // the reader must not be called after the poller is gone.
      if (!getFile) return std::nullopt;
      return getFile(c, [this](const Context& cc, std::string_view text) {
        return account_.DecryptWithKeyLoading(cc, text, *this);
      });
    };
    event.Entry = std::move(entry);
  }
  if (result.patient) event.Patient = result.patient->Decrypt(ctx, *this);
  event.Appointments = std::move(result.appointments);
  event.VirusScanResult = std::move(result.virus_scan_result);
  return event;
}

// Two try blocks, so that the prefix tells a failure to load or decrypt from a failure in a
// handler. The event is declared before both because the second reads what the first built.
ProcessResult Polling::handleMedicalRecordAudit(const Context& ctx, const api::MedicalRecordAuditEntry& item,
                                                const std::string& /*current*/) {
  MedicalRecordAuditEvent event;
  try {
    event = getMedicalRecordAuditEventFromAuditChange(ctx, item);
  } catch (...) {
    return Failed("", Wrapped(CurrentError(), "error getting medical record audit event"));
  }
  try {
    for (const auto& handler : medicalRecordUpdateHandlers_) handler->OnMedicalRecordEvent(ctx, event);
  } catch (...) {
    return Failed("", Wrapped(CurrentError(), "error processing medical record audit event"));
  }
  return Done(item.lsn);
}

ProcessResult Polling::handlePatientUpdate(const Context& ctx, const api::Patient& patient,
                                           const std::string& /*current*/) {
  // The feed's index is text while the patient carries a number: Lsn 4711 becomes "4711".
  std::string next = std::to_string(patient.Lsn);
  try {
    // Needs no detail fetch, since the feed delivers the patient itself. Decrypting inside the try
    // block makes a decryption error a failed result too.
    const PatientUpdateEvent event{account_.AccountName(), patient.Decrypt(ctx, *this)};
    for (const auto& handler : patientUpdateHandlers_) handler->OnPatientUpdate(event);
    return Done(std::move(next));
  } catch (...) {
    return Failed(std::move(next), CurrentError());
  }
}

}  // namespace varnel::trelvo::polling
