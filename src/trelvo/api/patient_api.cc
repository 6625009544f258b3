/*
 * Looks up, encrypts, decrypts, uploads and merges patients through the platform's REST endpoints.
 * Single look-ups reduce a list answer to one patient, and uploads encrypt first and travel as a
 * bulk request even for one patient. An update runs the whole path: find the stored patient
 * through the look-up chain, decrypt it, merge, compare, then encrypt and post. ErrPatientNotFound
 * ties these steps together: an empty list raises it, the chain moves to its next key on it, and
 * the update takes it to mean that there is nothing to merge with.
 */
#include "trelvo/api/api.h"
#include "trelvo/api/patient.h"
#include "util/logging/slog.h"

namespace varnel::trelvo::api {

namespace {

constexpr const char* kBulkPatientsTemplate = "{+practice}/patients/bulk.json";

// The patient of a single-patient lookup: an empty list means the platform
// has none, which the lookup chain passes over.
Patient FirstOrNotFound(RootList<Patient>&& list) {
  if (list.root.empty()) throw ErrPatientNotFound;
  return std::move(list.root.front());
}

// Whether an update would change what the platform holds: a modelled
// attribute or the cross-reference (absent counting as empty). Identifiers,
// other fields, flags and times alone are no change worth an upload.
bool Changed(const DecryptedPatient& merged, const DecryptedPatient& stored) {
  // A missing cross-reference equals an empty one here: nullopt against "" is no change, nullopt
  // against "X1" is. The casts limit the second comparison to the PatientData base, which keeps
  // the members outside it from triggering an upload.
  return merged.Xref.value_or("") != stored.Xref.value_or("") ||
         static_cast<const PatientData&>(merged) != static_cast<const PatientData&>(stored);
}

}  // namespace

Patient AuthenticatedTrelvoAPI::GetPatient(const Context& ctx, const Identifier& id) {
  return FirstOrNotFound(getJSON<RootList<Patient>>(ctx, "{+practice}/patients/{id}.json",
                                                    {{"practice", practiceURI()}, {"id", id.String()}}));
}

Patient AuthenticatedTrelvoAPI::GetPatientByXref(const Context& ctx, std::string_view xref) {
  return FirstOrNotFound(getJSON<RootList<Patient>>(ctx, "{+practice}/patients/by_xref/{xref}.json",
                                                    {{"practice", practiceURI()}, {"xref", std::string(xref)}}));
}

Patient AuthenticatedTrelvoAPI::GetPatientByIdentifier(const Context& ctx, const PatientIdentifier& identifier) {
  return FirstOrNotFound(getJSON<RootList<Patient>>(
      ctx, "{+practice}/patients/by_identifier.json{?system,value}",
      {{"practice", practiceURI()}, {"system", identifier.System}, {"value", identifier.Value}}));
}

Patient AuthenticatedTrelvoAPI::GetPatientByAnyIdentifier(const Context& ctx, const Identifier& id,
                                                          const std::optional<std::string>& xref,
                                                          const std::vector<PatientIdentifier>& identifiers) {
  // A cross-reference that is present but empty counts as absent. Otherwise it would get past the
  // check below and be sent as a look-up with an empty path segment.
  const bool byXref = xref.has_value() && !xref->empty();
  if (id.String().empty() && !byXref && identifiers.empty()) throw ErrPatientNotIdentified;

  // Only "the platform has none" moves on: a 404, a refused or failed
  // request must not let a weaker identifier pick a different patient.
  auto attempt = [](auto&& lookup) -> std::optional<Patient> {
    try {
      return lookup();
    } catch (const Error& e) {
      if (errors::IsExactly(e, ErrPatientNotFound)) return std::nullopt;
      throw;
    }
  };
  // The first hit wins. With an id that finds nothing and a cross-reference that matches, the
  // identifiers are never asked, so the order of these steps decides which patient is returned.
  if (!id.String().empty()) {
    if (auto p = attempt([&] { return GetPatient(ctx, id); })) return std::move(*p);
  }
  if (byXref) {
    if (auto p = attempt([&] { return GetPatientByXref(ctx, *xref); })) return std::move(*p);
  }
  for (const PatientIdentifier& identifier : identifiers) {
    if (auto p = attempt([&] { return GetPatientByIdentifier(ctx, identifier); })) return std::move(*p);
  }
  throw ErrPatientNotFound;
}

Patient AuthenticatedTrelvoAPI::EncryptPatient(const DecryptedPatient& patient) const {
  std::optional<ferrox::AES2Encryption> key = GetSymmetricEncryptionKey();
  // Both upload paths encrypt before they post, so without a key they fail here and nothing has
  // been sent.
  if (!key) throw Error("can't get symmetric encryption key to encrypt the patient");
  return patient.Encrypt(*key);
}

std::optional<Patient> AuthenticatedTrelvoAPI::EncryptPatient(const DecryptedPatient* patient) const {
  if (patient == nullptr) return std::nullopt;
  return EncryptPatient(*patient);
}

DecryptedPatient AuthenticatedTrelvoAPI::DecryptPatient(const Context& ctx, const Patient& patient) {
  return patient.Decrypt(ctx, *this);
}

void AuthenticatedTrelvoAPI::UpdatePatient(const Context& ctx, DecryptedPatient* patient) {
  if (patient == nullptr) throw ErrPatientNotIdentified;

  std::optional<Patient> stored;
  try {
    stored = GetPatientByAnyIdentifier(ctx, patient->ID, patient->Xref, patient->PatientIdentifiers);
  } catch (const Error& e) {
    // Not found leaves stored empty, which skips the merge and leads straight to the upload. Other
    // errors reach the caller, ErrPatientNotIdentified among them, so a patient without id,
    // cross-reference and identifiers is not uploaded.
    if (!errors::IsExactly(e, ErrPatientNotFound)) throw;
  }

  if (stored) {
    const DecryptedPatient current = stored->Decrypt(ctx, *this);
    // This writes into the caller's patient, which stays merged even when nothing is uploaded or
    // the upload throws. The comparison has to follow it: before the merge, attributes the caller
    // left empty would differ from the stored ones and count as changes.
    patient->Merge(current);
    if (!Changed(*patient, current)) return;
  }

  BulkPatient bulk;
  bulk.Patients.push_back(EncryptPatient(*patient));
  bulk.ReturnData = true;
  // Taken as plain JSON because only the success member matters here. An answer that is no object,
  // lacks the member or holds something other than a boolean there passes without a warning.
  const auto answer = postJSON<util::json::Json>(ctx, kBulkPatientsTemplate, {{"practice", practiceURI()}}, bulk);
  // The platform took the request but says it stored nothing: not a
  // failure of ours to retry, but nothing an operator should miss.
  const auto success = answer.is_object() ? answer.find("success") : answer.end();
  if (success != answer.end() && success->is_boolean() && !success->get<bool>()) {
    util::logging::LogWarn("patient upload answered without success", {{"practiceId", practiceID()}});
  }
}

Patient AuthenticatedTrelvoAPI::CreatePatient(const Context& ctx, const DecryptedPatient& patient) {
  BulkPatient bulk;
  bulk.Patients.push_back(EncryptPatient(patient));
  bulk.ReturnData = true;
  BulkPatientsResult result = PostBulkPatient(ctx, bulk);
  // One patient was sent, so the first one returned is the result; an empty list must throw before
  // front() is called on it.
  if (result.Data.empty()) throw Error("no patients created");
  return std::move(result.Data.front());
}

BulkPatientsResult AuthenticatedTrelvoAPI::PostBulkPatient(const Context& ctx, const BulkPatient& bulk) {
  return postJSON<BulkPatientsResult>(ctx, kBulkPatientsTemplate, {{"practice", practiceURI()}}, bulk);
}

void AuthenticatedTrelvoAPI::CreatePatientInvitation(const Context& ctx, const PatientInvitation& invitation) {
  util::json::Json body = util::json::Json::object();
  body["patient_invitation"] = invitation;
  postIgnoringAnswer(ctx, "api/hl7/v1/{+practice}/patient_invitations", {{"practice", practiceID()}}, body);
}

// The parameter hides the member function practiceID() that other requests here use: the merge
// goes to the practice the caller names, which need not be the account's own.
void AuthenticatedTrelvoAPI::PostMergePatient(const Context& ctx, const Identifier& practiceID,
                                              const MergePatientRequest& request) {
  util::json::Json body = util::json::Json::object();
  body["merge"] = request;
  postIgnoringAnswer(ctx, "api/hl7/v1/{id}/patient_merge", {{"id", practiceID.String()}}, body);
}

// Unlike in the single look-ups, an empty list is an ordinary answer here and is returned as it
// is.
std::vector<Patient> AuthenticatedTrelvoAPI::PatientUpdates(const Context& ctx, std::string_view lsn) {
  return getJSON<RootList<Patient>>(ctx, "api/hl7/v1/{practice}/patients/updated_after.json{?lsn}",
                                    {{"practice", practiceID()}, {"lsn", std::string(lsn)}})
      .root;
}

}  // namespace varnel::trelvo::api
