// One platform account's client. TrelvoAPI is the client before sign-in;
// Authenticate signs the account in, registers this integration (which
// issues an access token) and fills the account's key store, giving the
// AuthenticatedTrelvoAPI of which every other platform operation is a
// method.
//
// Endpoint conventions shared by every operation: a request names a URI
// template relative to the account's base URL (one beginning with "/"
// replaces the base URL's path) and text variables; templates beginning
// "{+practice}/" take the practice URI, templates beginning "api/" or
// "/api/" and "practices/{id}.json" take the practice id. List answers are
// {"root": [...]}; an endpoint that returns one record returns such a list,
// and an empty list means the platform has none.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrox/encryption.h"
#include "ferrox/ferrox.h"
#include "trelvo/api/account.h"
#include "trelvo/api/roles.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {

using util::Context;

// Records of the calendar, audit, encounter, medical-record and form
// operations; declared in calendar.h, audit.h, encounter.h,
// medical_record.h and form.h, which the callers include.
struct AppointmentUpdateParams;
class AppointmentFillerStatus;
struct BulkAppointmentParams;
struct BulkAppointmentResult;
struct Resource;
struct ExternalAppointmentSchedule;
struct RequestRescheduleParams;
struct RequestRescheduleResult;
struct Patient;
struct AuditEntry;
struct CalendarAuditDetail;
struct EncounterAssociation;
struct EncryptedFileChunk;
struct FileChunk;
struct FileChunkResult;
struct FileResult;
struct MedicalRecordEntry;
struct MedicalRecordEntryResult;
struct MedicalRecordAuditEntry;
struct MedicalRecordAuditEntryResult;
struct Form;

// The kind of the error of a single-record endpoint that answered an empty
// list; its text names the record kind and the id asked for.
inline const Error ErrRecordNotFound{errors::kSentinel, "api: record not found"};

// The kind of the error of an id or cross-reference that would name no
// record of its own in a request path ("", "." or ".."); nothing is sent.
inline const Error ErrUnsafePathValue{errors::kSentinel, "api: unsafe path value"};

// The pause between status pings when the platform names none.
inline constexpr std::chrono::seconds defaultPingInterval{60};
// The longest pause between status pings that an answer can ask for; a
// longer one is taken as this long, so that no answer can overflow the
// pinger's wait (or silence it for years).
inline constexpr std::chrono::seconds kMaxPingInterval{24 * 60 * 60};
inline constexpr size_t kSharingKeyLength = 32;
inline constexpr const char* kSharingKeyUsage = "sharing";
inline constexpr const char* kSharingKeyOwnerType = "Account::Practice";

// For tests: the clock of the REST client's retry window and pauses, also
// giving the current time of the requests that need one (the start of the
// calendar feed, the status of an encounter), and the pause between
// attempts (see util::rest::ClientOptions); unset: the real clock and one
// second.
struct RetryTiming {
  const util::Clock* clock = nullptr;
  std::chrono::milliseconds retry_interval{0};
};

// The outcome of a status ping: the wait until the next one (never zero)
// and, when the ping failed, its error (the wait is then the default).
struct PingResult {
  std::chrono::seconds interval{defaultPingInterval};
  ErrorPtr error;
};

// A new sharing key: its id on the platform and its 32 plain bytes.
struct SharingKey {
  Identifier id;
  ferrox::Bytes key;
  ~SharingKey() { ferrox::Cleanse(key); }
};

class AuthenticatedTrelvoAPI;
struct Patient;
struct DecryptedPatient;
struct PatientIdentifier;
struct BulkPatient;
struct BulkPatientsResult;
struct PatientInvitation;
struct MergePatientRequest;

// What sign-in gives: the signed-in client and the account's practice id.
struct SignedIn {
  std::unique_ptr<AuthenticatedTrelvoAPI> api;
  Identifier practice_id;
};

// The client before sign-in. Copied by value; copies share what copies of a
// REST client share (transport, request limit).
class TrelvoAPI {
 public:
  TrelvoAPI(util::rest::Client client, ApplicationInfo application, const util::Clock* clock = nullptr)
      : client_(std::move(client)),
        application_(std::move(application)),
        clock_(clock != nullptr ? clock : &util::System()) {}

  // Signs in (see the nine steps in api.cc). The access token is the one
  // kept from the last run ("" on the first); the caller stores the
  // client's AccessToken afterwards. Nothing is kept on failure.
  SignedIn Authenticate(const Context& ctx, std::string_view user, std::string_view password,
                        std::string_view accessToken) const;

  // The first two requests of sign-in on their own. They need a client with
  // a cookie store (Authenticate makes one) to authorise each other.
  void LogInWithUsernameAndPassword(const Context& ctx, std::string_view user, std::string_view password);
  GetAccountInfoResponse GetAccountInfo(const Context& ctx);

  const ApplicationInfo& Application() const { return application_; }

 private:
  friend class AuthenticatedTrelvoAPI;
  util::rest::Client client_;
  ApplicationInfo application_;
  const util::Clock* clock_;
};

// Makes the client of one account: certificates verified, the request
// time-out of one attempt, at most maxRetries attempts (0: as many as the
// retry window allows), the user agent of the application and the account
// name for the request log. Throws the URL parser's error for a base URL
// that does not parse; nothing is sent.
TrelvoAPI NewWithRetries(std::string_view baseURL, const ApplicationInfo& application,
                         std::chrono::milliseconds requestTimeout, int maxRetries, const AccountInfo& account,
                         const RetryTiming& timing = {});

// One signed-in account, shared by reference by every task of the account
// until the process ends. After sign-in only the key store (which adds keys
// while decrypting) and the REST client's cookies change; both are safe to
// use from many tasks. It is the key loader of its own key store, and it
// plays every role of roles.h itself.
//
// Operations are grouped by area; each group has a section here and its
// own .cc file. The private helpers at the end make an endpoint a
// one-liner.
class AuthenticatedTrelvoAPI final : public PlatformAPI {
 public:
  AuthenticatedTrelvoAPI(const AuthenticatedTrelvoAPI&) = delete;
  AuthenticatedTrelvoAPI& operator=(const AuthenticatedTrelvoAPI&) = delete;
  ~AuthenticatedTrelvoAPI() override;

  // The token the platform issued at registration, sent with every status
  // ping. Set once at sign-in.
  std::string AccessToken;

  const Identifier& PracticeID() const { return practice_id_; }
  const ApplicationInfo& Application() const { return api_.application_; }
  // The account name the client was made with (AccountInfo).
  std::string AccountName() const override { return api_.client_.AccountName(); }
  // The clock the account's requests read the current time from.
  const util::Clock& Clock() const { return *api_.clock_; }

  // ---- Key store (keys.cc) -------------------------------------------------
  // The account's key store; its operations are the client's.
  ferrox::Ferrox& KeyStore() const { return *keys_; }
  ferrox::Bytes Decrypt(std::string_view text) const { return keys_->Decrypt(text); }
  // ferrox::Decrypter: decryption that fetches missing keys through the
  // loader (pass the client itself).
  ferrox::Bytes DecryptWithKeyLoading(const Context& ctx, std::string_view text, ferrox::KeyLoader& loader) override;
  void AddKey(const std::string& id, std::string_view encryptedKey, bool writable) {
    keys_->AddKey(id, encryptedKey, writable);
  }
  void AddKeyPair(const ferrox::PrivateKeyData& data) { keys_->AddKeyPair(data); }
  std::optional<ferrox::AES2Encryption> GetSymmetricEncryptionKey() const { return keys_->GetSymmetricEncryptionKey(); }

  // ---- Keys on the platform (keys.cc) --------------------------------------
  std::vector<EncryptionKeyData> GetAESEncryptionKeys(const Context& ctx);
  EncryptionKeyData GetAESEncryptionKey(const Context& ctx, const std::string& keyID);
  ferrox::PrivateKeyData GetRSAKeyPair(const Context& ctx, const std::string& keyID);
  // ferrox::KeyLoader, called by the key store from any task of the account.
  ferrox::LoadedAESKey LoadAESKey(const Context& ctx, const std::string& keyID) override;
  ferrox::PrivateKeyData LoadRSAKey(const Context& ctx, const std::string& keyID) override;
  // A new 32-byte key for one document, stored on the platform encrypted
  // for the practice's sharing key pair.
  SharingKey CreateSharingKey(const Context& ctx, const Identifier& practiceID);
  PracticeResponse GetPractice(const Context& ctx, const Identifier& practiceID);

  // ---- Registration and status pings (ping.cc) -----------------------------
  // Registers this integration; gives the token the platform issued (the
  // given one when the platform still knows it).
  std::string RegisterInPlatform(const Context& ctx, std::string_view accessToken, const ApplicationInfo& application);
  // Posts the access token with an empty status; gives the interval the
  // answer names (at most kMaxPingInterval), or defaultPingInterval when it
  // names none, 0 or less, or when the ping fails (then with the error).
  PingResult RegistrationPing(const Context& ctx) override;
  // Reports an error to the platform: status "warning" with the error's
  // full text. Throws only the request's error.
  void PingWithError(const Context& ctx, const Error& err) override;

  // ---- Patients (patient_api.cc; the records are in patient.h) ------------
  // One patient by platform id, cross-reference or identifier. A platform
  // that has none throws ErrPatientNotFound itself; a request failure
  // (ErrNotFound for a 404 among them) is thrown as the REST client gave it.
  Patient GetPatient(const Context& ctx, const Identifier& id);
  Patient GetPatientByXref(const Context& ctx, std::string_view xref) override;
  Patient GetPatientByIdentifier(const Context& ctx, const PatientIdentifier& identifier) override;
  // Looks up by id (when not empty), then by cross-reference (when present
  // and not empty), then by each identifier in order; only
  // ErrPatientNotFound passes on to the next lookup, any other failure ends
  // the search. ErrPatientNotIdentified, without a request, when there is
  // nothing to look up by; ErrPatientNotFound when no lookup found one.
  Patient GetPatientByAnyIdentifier(const Context& ctx, const Identifier& id, const std::optional<std::string>& xref,
                                    const std::vector<PatientIdentifier>& identifiers) override;
  // The patient encrypted under a writable key of the account's key store
  // (any one, when there are several); nullopt for no patient. Throws when
  // the account has no writable key.
  Patient EncryptPatient(const DecryptedPatient& patient) const override;
  std::optional<Patient> EncryptPatient(const DecryptedPatient* patient) const;
  // The patient decrypted with the account's key store, loading missing
  // keys through this client.
  DecryptedPatient DecryptPatient(const Context& ctx, const Patient& patient) override;
  // Merges the stored patient's attributes into the given one (which the
  // caller sees merged afterwards) and uploads it only when an attribute or
  // the cross-reference changed, or when the platform has no such patient.
  // Throws ErrPatientNotIdentified for no patient. One patient record must
  // not be updated by two tasks at once.
  void UpdatePatient(const Context& ctx, DecryptedPatient* patient) override;
  // Uploads a new patient; gives the patient as the platform created it.
  Patient CreatePatient(const Context& ctx, const DecryptedPatient& patient) override;
  BulkPatientsResult PostBulkPatient(const Context& ctx, const BulkPatient& bulk) override;
  void CreatePatientInvitation(const Context& ctx, const PatientInvitation& invitation) override;
  void PostMergePatient(const Context& ctx, const Identifier& practiceID, const MergePatientRequest& request) override;
  // The patients changed after the log sequence number (decimal text), in
  // the platform's order.
  std::vector<Patient> PatientUpdates(const Context& ctx, std::string_view lsn) override;

  // ---- Calendar (calendar_api.cc) ------------------------------------------
  // Event ids, cross-references and other values that form a whole path
  // segment are refused before any request when they are "", "." or "..",
  // so that a value from outside (an event id of an incoming message) cannot
  // name another resource.
  //
  // Sets the event's structured comments (name → value) and cross-reference.
  void UpdateAppointment(const Context& ctx, const std::string& eventID, const AppointmentUpdateParams& params);
  // Sends "status" = status.String() ("" for unknown and booked).
  void UpdateAppointmentAttendantState(const Context& ctx, const std::string& eventID, AppointmentFillerStatus status);
  // The attendant's cross-reference of the event with this cross-reference.
  std::string GetAppointmentByXref(const Context& ctx, const std::string& xref) override;
  BulkAppointmentResult PostBulkAppointment(const Context& ctx, const BulkAppointmentParams& params) override;
  // The account's calendar resources.
  std::vector<Resource> GetResources(const Context& ctx);
  // Replaces the external availabilities of the event type with this
  // cross-reference.
  void PostExternalAppointmentTimeReplacement(const Context& ctx, const std::string& eventTypeXref,
                                              const ExternalAppointmentSchedule& schedule) override;
  // A refusal with status 400 and the platform's code event_unavailable
  // throws ErrEventUnavailable (calendar.h); other failures are thrown as
  // they are.
  RequestRescheduleResult PostRequestReschedule(const Context& ctx, const RequestRescheduleParams& params);
  // The attendant of the event named by id or, without one, by
  // cross-reference (both are sent, empty when absent); absent when the
  // event has none.
  std::optional<Patient> GetPatientForAppointment(const Context& ctx, const std::string& eventID,
                                                  const std::string& eventXref);

  // ---- Calendar feed (calendar_api.cc) -------------------------------------
  // The feed's items after the index (an audit id), in the platform's
  // order. An empty index (none stored yet) asks for everything from 24
  // hours before now.
  std::vector<AuditEntry> CalendarAudits(const Context& ctx, std::string_view index) override;
  // One audit in detail; an empty detail (no action) when the platform no
  // longer has it.
  CalendarAuditDetail GetCalendarAudit(const Context& ctx, const std::string& auditID) override;

  // ---- Encounters (calendar_api.cc); see EncounterAPI in encounter.h -------
  void PostEncounterAssociation(const Context& ctx, const EncounterAssociation& association);

  // ---- Medical records and files (medical_record_api.cc) -------------------
  // An empty patient or entry id fails with ErrEntryWithoutPatient or
  // ErrEntryWithoutID (medical_record.h) before any request.
  FileChunkResult PostFileChunk(const Context& ctx, const EncryptedFileChunk& chunk);
  // The chunk encrypted under the sharing key as it is sent (FileChunkBody).
  FileChunkResult PostFileChunk(const Context& ctx, const FileChunk& chunk, const ferrox::AES2Encryption& sharing);
  FileResult PostFile(const Context& ctx, const std::vector<std::string>& chunkIDs, const std::string& encryptedName,
                      const std::string& encryptedMetaData);
  MedicalRecordEntryResult PostMedicalRecordEntry(const Context& ctx, const Identifier& patientID,
                                                  const MedicalRecordEntry& entry);
  // The feed's items after the log sequence number.
  std::vector<MedicalRecordAuditEntry> GetMedicalRecordUpdatedAfter(const Context& ctx,
                                                                    const std::string& lsn) override;
  // One change in detail. Its GetFileData fetches the entry's file chunk by
  // chunk through this client when called (and only then); the client must
  // outlive it.
  MedicalRecordAuditEntryResult GetMedicalRecordAudit(const Context& ctx, const Identifier& changeID) override;
  std::vector<std::string> GetMedicalRecordEntryFileChunks(const Context& ctx, const Identifier& patientID,
                                                           const Identifier& entryID);
  // The encrypted text of one chunk.
  std::string GetMedicalRecordEntryFileChunk(const Context& ctx, const Identifier& patientID, const Identifier& entryID,
                                             const std::string& chunkID);

  // ---- Forms (form_api.cc) -------------------------------------------------
  // ErrFormNotFound (form.h) when the platform has none.
  Form GetForm(const Context& ctx, const Identifier& formID);
  // The forms whose attributes match the filters (name → value), with the
  // named attributes (defaultFormFields when none), in the answer's order.
  std::vector<Form> GetForms(const Context& ctx, const std::map<std::string, std::string>& filters,
                             const std::vector<std::string>& fields);
  // Sends the new accounting state, the description and the form's lock
  // version.
  void UpdateFormAccountingStatus(const Context& ctx, const Form& form, const std::string& accountingState,
                                  const std::string& description);

 private:
  friend class TrelvoAPI;
  AuthenticatedTrelvoAPI(TrelvoAPI api, std::string practiceURI, Identifier practiceID);

  // ---- Request helpers shared by every group -------------------------------
  using Variables = util::rest::Client::Variables;

  // The answer of a request read into a new T.
  template <class T>
  T getJSON(const Context& ctx, std::string_view tmpl, const Variables& vars = {}) {
    T out{};
    api_.client_.GetJSON(ctx, tmpl, vars, &out);
    return out;
  }
  template <class T>
  T postJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, const util::rest::Body& body) {
    T out{};
    api_.client_.PostJSON(ctx, tmpl, vars, body, &out);
    return out;
  }
  template <class T>
  T putJSON(const Context& ctx, std::string_view tmpl, const Variables& vars, const util::rest::Body& body) {
    T out{};
    api_.client_.PutJSON(ctx, tmpl, vars, body, &out);
    return out;
  }
  // A request whose answer is read (it must be JSON or empty) but not used.
  void postIgnoringAnswer(const Context& ctx, std::string_view tmpl, const Variables& vars,
                          const util::rest::Body& body);
  void putIgnoringAnswer(const Context& ctx, std::string_view tmpl, const Variables& vars,
                         const util::rest::Body& body);

  // The one record of a single-record endpoint: the first element of
  // "root". An empty list fails with ErrRecordNotFound naming the kind
  // ("practice") and the id asked for.
  template <class T>
  T getSingle(const Context& ctx, std::string_view tmpl, const Variables& vars, std::string_view kind,
              std::string_view id) {
    auto list = getJSON<RootList<T>>(ctx, tmpl, vars);
    if (list.root.empty()) throwNoRecord(kind, id);
    return std::move(list.root.front());
  }
  [[noreturn]] static void throwNoRecord(std::string_view kind, std::string_view id);

  // The value, which fills a path segment (alone or before ".json"); ""
  // "." and ".." fail with ErrUnsafePathValue naming what it is ("event
  // id"). The URI templates refuse such values only where they form the
  // whole segment, and "{id}.json" with "" would name the collection.
  static const std::string& pathValue(std::string_view what, const std::string& value);

  // The practice as the templates name it: the URI fills "{+practice}/...",
  // the id the "api/..." templates and "practices/{id}.json".
  const std::string& practiceURI() const { return practice_uri_; }
  const std::string& practiceID() const { return practice_id_.String(); }

  TrelvoAPI api_;  // with the cookie store of this account's session
  std::string practice_uri_;
  Identifier practice_id_;
  std::unique_ptr<ferrox::Ferrox> keys_;
};

}  // namespace varnel::trelvo::api
