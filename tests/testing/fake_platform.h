// One account's platform played in memory: every role of the signed-in
// client (trelvo/api/roles.h) and the encounter associator. Each operation
// runs the script of the same name (snake_case) that the test set; one
// without a script fails with "FakePlatform: <operation> is not scripted",
// so a test states every call it expects. Scripts that run on several
// threads guard what they share themselves.
//
// Header only: the test programs that use it link the platform client
// already, the shared test library does not.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelvo/api/api.h"
#include "trelvo/api/audit.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/encounter.h"
#include "trelvo/api/medical_record.h"
#include "trelvo/api/patient.h"
#include "trelvo/api/roles.h"
#include "util/context.h"
#include "util/errors.h"

namespace varnel::testing {

// Each override except AccountName takes the same path: it gives its script and its own name to
// Run, which throws if the script is empty, and then calls the script with the arguments it
// received. The script's result goes back to the caller, and so does an exception, so a test plays
// a failing platform by throwing from the script. Calls are neither counted nor locked here; a
// test that needs a count keeps it in the script. Run reads the members without a lock, so set
// them before other threads can call.
class FakePlatform : public trelvo::api::PlatformAPI, public trelvo::api::EncounterAssociator {
 public:
  using Context = util::Context;
  // An empty Script means "not scripted", the state in which each of these members starts. F has
  // the parameters of the override without their names, so look at the override below to see what
  // each argument is.
  template <class F>
  using Script = std::function<F>;
  using Encounter = trelvo::api::Encounter;
  using Identifier = trelvo::api::Identifier;
  using IDXref = trelvo::api::IDXref;
  using Patient = trelvo::api::Patient;
  using DecryptedPatient = trelvo::api::DecryptedPatient;

  // The account's configured name.
  std::string account_name = "fake";

  // ---- Feeds and decryption (api::Accounter) ----
  Script<std::vector<trelvo::api::AuditEntry>(const Context&, std::string_view)> calendar_audits;
  Script<trelvo::api::CalendarAuditDetail(const Context&, const std::string&)> get_calendar_audit;
  Script<trelvo::api::MedicalRecordAuditEntryResult(const Context&, const Identifier&)> get_medical_record_audit;
  Script<std::vector<trelvo::api::MedicalRecordAuditEntry>(const Context&, const std::string&)>
      get_medical_record_updated_after;
  // The string_view is only sure to be valid during the call. A script that keeps the position for
  // a later check copies it into a std::string.
  Script<std::vector<Patient>(const Context&, std::string_view)> patient_updates;
  // The loader is the caller's own object, passed by non-const reference, so a script can ask it
  // for keys. Nothing here ties it to load_aes_key or load_rsa_key; those run only if somebody
  // calls LoadAESKey or LoadRSAKey on this object.
  Script<ferrox::Bytes(const Context&, std::string_view, ferrox::KeyLoader&)> decrypt_with_key_loading;
  Script<ferrox::LoadedAESKey(const Context&, const std::string&)> load_aes_key;
  Script<ferrox::PrivateKeyData(const Context&, const std::string&)> load_rsa_key;

  // ---- Patients (api::PatientAPI) ----
  Script<Patient(const Context&, std::string_view)> get_patient_by_xref;
  Script<Patient(const Context&, const trelvo::api::PatientIdentifier&)> get_patient_by_identifier;
  // The script gets the id, the optional xref and the whole list in one call and decides itself
  // which of them finds the patient. An xref of nullopt arrives as nullopt, distinct from an empty
  // string.
  Script<Patient(const Context&, const Identifier&, const std::optional<std::string>&,
                 const std::vector<trelvo::api::PatientIdentifier>&)>
      get_patient_by_any_identifier;
  // The one script without a Context, because EncryptPatient has none to pass on; it cannot see a
  // cancellation or deadline through its arguments.
  Script<Patient(const DecryptedPatient&)> encrypt_patient;
  Script<DecryptedPatient(const Context&, const Patient&)> decrypt_patient;
  // The pointer is the caller's own patient, not a copy. What the script writes through it is what
  // the caller sees after UpdatePatient returns, which lets a test play changes made by the
  // platform.
  Script<void(const Context&, DecryptedPatient*)> update_patient;
  Script<Patient(const Context&, const DecryptedPatient&)> create_patient;
  // Called once for a whole bulk, not once for each patient in it, so the script builds the result
  // for the complete request.
  Script<trelvo::api::BulkPatientsResult(const Context&, const trelvo::api::BulkPatient&)> post_bulk_patient;
  Script<void(const Context&, const trelvo::api::PatientInvitation&)> create_patient_invitation;
  // For scripts that return void, a normal return counts as success. An empty lambda is enough to
  // accept the call, while leaving the member unset makes the call throw.
  Script<void(const Context&, const Identifier&, const trelvo::api::MergePatientRequest&)> post_merge_patient;

  // ---- Calendar (api::CalendarAPI, api::AvailabilityAPI) ----
  Script<trelvo::api::BulkAppointmentResult(const Context&, const trelvo::api::BulkAppointmentParams&)>
      post_bulk_appointment;
  Script<std::string(const Context&, const std::string&)> get_appointment_by_xref;
  // The arguments are the xref of the event type and the schedule. The schedule is a reference, so
  // copy it in the script if the test compares it after the call.
  Script<void(const Context&, const std::string&, const trelvo::api::ExternalAppointmentSchedule&)>
      post_external_appointment_time_replacement;

  // ---- Status pings (api::StatusAPI) ----
  Script<trelvo::api::PingResult(const Context&)> registration_ping;
  // Separate from registration_ping: code that makes both pings needs both scripts, as one does
  // not stand in for the other.
  Script<void(const Context&, const Error&)> ping_with_error;

  // ---- Encounters (api::EncounterAssociator) ----
  Script<void(const Context&, const Encounter&, const IDXref&)> associate_encounter_with_appointment;
  // Takes the same argument types as the appointment script above, so the compiler does not notice
  // when the two are swapped; here the IDXref is the patient's.
  Script<void(const Context&, const Encounter&, const IDXref&)> associate_encounter_with_patient;

  // Needs no script and cannot fail: it returns a copy of the field, so a test that does not care
  // about the name gets "fake".
  std::string AccountName() const override { return account_name; }
  std::vector<trelvo::api::AuditEntry> CalendarAudits(const Context& ctx, std::string_view index) override {
    return Run(calendar_audits, "CalendarAudits")(ctx, index);
  }
  trelvo::api::CalendarAuditDetail GetCalendarAudit(const Context& ctx, const std::string& auditID) override {
    return Run(get_calendar_audit, "GetCalendarAudit")(ctx, auditID);
  }
  trelvo::api::MedicalRecordAuditEntryResult GetMedicalRecordAudit(const Context& ctx,
                                                                   const Identifier& changeID) override {
    return Run(get_medical_record_audit, "GetMedicalRecordAudit")(ctx, changeID);
  }
  std::vector<trelvo::api::MedicalRecordAuditEntry> GetMedicalRecordUpdatedAfter(const Context& ctx,
                                                                                 const std::string& lsn) override {
    return Run(get_medical_record_updated_after, "GetMedicalRecordUpdatedAfter")(ctx, lsn);
  }
  std::vector<Patient> PatientUpdates(const Context& ctx, std::string_view lsn) override {
    return Run(patient_updates, "PatientUpdates")(ctx, lsn);
  }
  ferrox::Bytes DecryptWithKeyLoading(const Context& ctx, std::string_view text, ferrox::KeyLoader& loader) override {
    return Run(decrypt_with_key_loading, "DecryptWithKeyLoading")(ctx, text, loader);
  }
  ferrox::LoadedAESKey LoadAESKey(const Context& ctx, const std::string& keyID) override {
    return Run(load_aes_key, "LoadAESKey")(ctx, keyID);
  }
  ferrox::PrivateKeyData LoadRSAKey(const Context& ctx, const std::string& keyID) override {
    return Run(load_rsa_key, "LoadRSAKey")(ctx, keyID);
  }

  Patient GetPatientByXref(const Context& ctx, std::string_view xref) override {
    return Run(get_patient_by_xref, "GetPatientByXref")(ctx, xref);
  }
  Patient GetPatientByIdentifier(const Context& ctx, const trelvo::api::PatientIdentifier& identifier) override {
    return Run(get_patient_by_identifier, "GetPatientByIdentifier")(ctx, identifier);
  }
  Patient GetPatientByAnyIdentifier(const Context& ctx, const Identifier& id, const std::optional<std::string>& xref,
                                    const std::vector<trelvo::api::PatientIdentifier>& identifiers) override {
    return Run(get_patient_by_any_identifier, "GetPatientByAnyIdentifier")(ctx, id, xref, identifiers);
  }
  // This override is const, yet its script may still change what it captured, since calling a
  // std::function is a const operation. A test can therefore count encryptions like any other
  // call.
  Patient EncryptPatient(const DecryptedPatient& patient) const override {
    return Run(encrypt_patient, "EncryptPatient")(patient);
  }
  DecryptedPatient DecryptPatient(const Context& ctx, const Patient& patient) override {
    return Run(decrypt_patient, "DecryptPatient")(ctx, patient);
  }
  // Run is still reached when the operation returns nothing, so a forgotten script shows up as an
  // exception and not as a call that quietly did nothing.
  void UpdatePatient(const Context& ctx, DecryptedPatient* patient) override {
    Run(update_patient, "UpdatePatient")(ctx, patient);
  }
  Patient CreatePatient(const Context& ctx, const DecryptedPatient& patient) override {
    return Run(create_patient, "CreatePatient")(ctx, patient);
  }
  trelvo::api::BulkPatientsResult PostBulkPatient(const Context& ctx, const trelvo::api::BulkPatient& bulk) override {
    return Run(post_bulk_patient, "PostBulkPatient")(ctx, bulk);
  }
  void CreatePatientInvitation(const Context& ctx, const trelvo::api::PatientInvitation& invitation) override {
    Run(create_patient_invitation, "CreatePatientInvitation")(ctx, invitation);
  }
  void PostMergePatient(const Context& ctx, const Identifier& practiceID,
                        const trelvo::api::MergePatientRequest& request) override {
    Run(post_merge_patient, "PostMergePatient")(ctx, practiceID, request);
  }

  trelvo::api::BulkAppointmentResult PostBulkAppointment(const Context& ctx,
                                                         const trelvo::api::BulkAppointmentParams& params) override {
    return Run(post_bulk_appointment, "PostBulkAppointment")(ctx, params);
  }
  std::string GetAppointmentByXref(const Context& ctx, const std::string& xref) override {
    return Run(get_appointment_by_xref, "GetAppointmentByXref")(ctx, xref);
  }
  void PostExternalAppointmentTimeReplacement(const Context& ctx, const std::string& eventTypeXref,
                                              const trelvo::api::ExternalAppointmentSchedule& schedule) override {
    Run(post_external_appointment_time_replacement, "PostExternalAppointmentTimeReplacement")(ctx, eventTypeXref,
                                                                                              schedule);
  }

  trelvo::api::PingResult RegistrationPing(const Context& ctx) override {
    return Run(registration_ping, "RegistrationPing")(ctx);
  }
  void PingWithError(const Context& ctx, const Error& err) override { Run(ping_with_error, "PingWithError")(ctx, err); }

  void AssociateEncounterWithAppointment(const Context& ctx, const Encounter& encounter,
                                         const IDXref& appointment) override {
    Run(associate_encounter_with_appointment, "AssociateEncounterWithAppointment")(ctx, encounter, appointment);
  }
  void AssociateEncounterWithPatient(const Context& ctx, const Encounter& encounter, const IDXref& patient) override {
    Run(associate_encounter_with_patient, "AssociateEncounterWithPatient")(ctx, encounter, patient);
  }

 private:
  // Returns a reference and not a copy, so the stored function itself runs and a counter held
  // inside a mutable lambda goes on from call to call. F is deduced from the member, which keeps
  // the arguments of each override checked at compile time. A script must not assign to its own
  // member while it runs, because that would replace the function being executed. The operation
  // name serves only the message: with get_patient_by_xref unset, the caller gets "FakePlatform:
  // GetPatientByXref is not scripted".
  template <class F>
  static const Script<F>& Run(const Script<F>& script, const char* operation) {
    if (!script) throw errors::Errorf("FakePlatform: {} is not scripted", operation);
    return script;
  }
};

// A shared pointer to an object the test owns, for parts that take one;
// the object must outlive every copy.
template <class T>
std::shared_ptr<T> Borrowed(T& object) {
  // The deleter does nothing, so the last copy to go leaves the object alone. With the default
  // deleter it would be deleted although the test owns it, for example as a local variable.
  return std::shared_ptr<T>(&object, [](T*) {});
}

}  // namespace varnel::testing
