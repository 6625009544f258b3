// The signed-in platform client's operations as the rest of the system
// calls them, grouped by role: a caller takes the role it needs (the whole
// PlatformAPI when it needs several), AuthenticatedTrelvoAPI implements
// every role, and tests play them all with one fake. Failures are thrown;
// a look-up that finds nothing throws ErrPatientNotFound or the REST
// client's ErrNotFound, as each operation in api.h says.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrox/encryption.h"
#include "trelvo/api/account.h"
#include "util/context.h"
#include "util/errors.h"

namespace varnel::trelvo::api {

struct AuditEntry;
struct BulkAppointmentParams;
struct BulkAppointmentResult;
struct BulkPatient;
struct BulkPatientsResult;
struct CalendarAuditDetail;
struct DecryptedPatient;
struct ExternalAppointmentSchedule;
struct MedicalRecordAuditEntry;
struct MedicalRecordAuditEntryResult;
struct MergePatientRequest;
struct Patient;
struct PatientIdentifier;
struct PatientInvitation;
struct PingResult;

// The account's change feeds as its poller reads them, and the decryption
// of what they deliver (with keys loaded on demand). Called from several
// tasks at once.
class Accounter : public ferrox::Decrypter {
 public:
  // The account's configured name.
  virtual std::string AccountName() const = 0;
  // The calendar audits after the index (an audit id; from 24 hours ago
  // when it is empty).
  virtual std::vector<AuditEntry> CalendarAudits(const util::Context& ctx, std::string_view index) = 0;
  virtual CalendarAuditDetail GetCalendarAudit(const util::Context& ctx, const std::string& auditID) = 0;
  virtual MedicalRecordAuditEntryResult GetMedicalRecordAudit(const util::Context& ctx, const Identifier& changeID) = 0;
  virtual std::vector<MedicalRecordAuditEntry> GetMedicalRecordUpdatedAfter(const util::Context& ctx,
                                                                            const std::string& lsn) = 0;
  virtual std::vector<Patient> PatientUpdates(const util::Context& ctx, std::string_view lsn) = 0;
};

// Patients: look-ups, encryption for the account, uploads and merges.
class PatientAPI {
 public:
  virtual ~PatientAPI() = default;
  virtual Patient GetPatientByXref(const util::Context& ctx, std::string_view xref) = 0;
  virtual Patient GetPatientByIdentifier(const util::Context& ctx, const PatientIdentifier& identifier) = 0;
  // By id, then cross-reference, then identifiers; ErrPatientNotIdentified
  // when there is nothing to look up by.
  virtual Patient GetPatientByAnyIdentifier(const util::Context& ctx, const Identifier& id,
                                            const std::optional<std::string>& xref,
                                            const std::vector<PatientIdentifier>& identifiers) = 0;
  // The patient encrypted with one of the account's writable keys.
  virtual Patient EncryptPatient(const DecryptedPatient& patient) const = 0;
  // The patient's attributes decrypted with the account's keys.
  virtual DecryptedPatient DecryptPatient(const util::Context& ctx, const Patient& patient) = 0;
  // Fills the patient's empty attributes from the stored one (in place)
  // and uploads it when something changed or the platform has none.
  virtual void UpdatePatient(const util::Context& ctx, DecryptedPatient* patient) = 0;
  // The patient as the platform created it.
  virtual Patient CreatePatient(const util::Context& ctx, const DecryptedPatient& patient) = 0;
  virtual BulkPatientsResult PostBulkPatient(const util::Context& ctx, const BulkPatient& bulk) = 0;
  virtual void CreatePatientInvitation(const util::Context& ctx, const PatientInvitation& invitation) = 0;
  virtual void PostMergePatient(const util::Context& ctx, const Identifier& practiceID,
                                const MergePatientRequest& request) = 0;
};

// Calendar events: the bulk upload and the look-up by cross-reference.
class CalendarAPI {
 public:
  virtual ~CalendarAPI() = default;
  virtual BulkAppointmentResult PostBulkAppointment(const util::Context& ctx, const BulkAppointmentParams& params) = 0;
  // The attendant's cross-reference of the event with this cross-reference
  // ("" when it has no attendant).
  virtual std::string GetAppointmentByXref(const util::Context& ctx, const std::string& xref) = 0;
};

// The free slots of another system as the platform's external
// availabilities of an event type.
class AvailabilityAPI {
 public:
  virtual ~AvailabilityAPI() = default;
  // An unknown event type throws the REST client's ErrNotFound.
  virtual void PostExternalAppointmentTimeReplacement(const util::Context& ctx, const std::string& eventTypeXref,
                                                      const ExternalAppointmentSchedule& schedule) = 0;
};

// The integration's status as the platform shows it to the practice.
class StatusAPI {
 public:
  virtual ~StatusAPI() = default;
  // The wait until the next ping (never zero, at most kMaxPingInterval) and
  // the ping's error.
  virtual PingResult RegistrationPing(const util::Context& ctx) = 0;
  // Reports the error with status "warning"; throws only the request's
  // error.
  virtual void PingWithError(const util::Context& ctx, const Error& err) = 0;
};

// Every role at once: what an account offers to the parts that act for it.
class PlatformAPI : public Accounter,
                    public PatientAPI,
                    public CalendarAPI,
                    public AvailabilityAPI,
                    public StatusAPI {};

}  // namespace varnel::trelvo::api
