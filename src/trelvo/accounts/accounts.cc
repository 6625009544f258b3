/*
 * Spreads the work of incoming messages over the configured accounts and keeps the table of which
 * account owns which resource cross-reference. Ownership is held as positions in the account list,
 * so a filtered set gets a table renumbered for its own list. Operations walk the accounts in
 * order and differ in what a failure means: a record unknown to one account often lets the walk go
 * on, while another failure may end it with earlier accounts already changed.
 */
#include "trelvo/accounts/accounts.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hl7/writer/writer.h"
#include "trelvo/api/encounter.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "util/rest/client.h"

namespace varnel::trelvo::accounts {
namespace {

namespace logging = util::logging;

bool IsNotFound(const Error& err) {
  return errors::Is(err, api::ErrPatientNotFound) || errors::Is(err, util::rest::ErrNotFound);
}

logging::Group IdentifierGroup(const api::PatientIdentifier& id) {
  return logging::Group{{"system", id.System}, {"value", id.Value}};
}

}  // namespace

// The mutex sits behind a shared pointer so that copies of the set and the sets made by
// ForHl7Facility lock the same one; a plain std::mutex member would also make the class impossible
// to copy.
Accounts::Accounts() : mutex_(std::make_shared<std::mutex>()) {}

api::AuthenticatedTrelvoAPI& AuthenticatedAccountAPI::API() const {
  if (!client) throw Error(fmt::format("accounts: account {} has no platform client", Name));
  return *client;
}

std::shared_ptr<AuthenticatedAccountAPI> NewAccount(std::string name, std::string practiceID, hl7::Field facility,
                                                    std::shared_ptr<api::AuthenticatedTrelvoAPI> client) {
  if (!client) throw errors::Errorf("accounts: account {} has no platform client", name);
  auto account = std::make_shared<AuthenticatedAccountAPI>();
  account->Name = std::move(name);
  account->Facility = std::move(facility);
  account->practiceID = std::move(practiceID);
  account->platform = client;
  // The associator refers to the client; the holder keeps the client alive
  // as long as the associator is.
  struct EncountersOfClient {
    std::shared_ptr<api::AuthenticatedTrelvoAPI> client;
    api::EncounterAPI encounters;
  };
  auto holder = std::make_shared<EncountersOfClient>(EncountersOfClient{client, api::EncounterAPI(*client)});
  // The aliasing constructor gives a pointer to the associator that shares ownership of the whole
  // holder. The client is moved from only after this, since the platform pointer and the holder
  // are copied from it first.
  account->EncounterAssociator = std::shared_ptr<api::EncounterAssociator>(holder, &holder->encounters);
  account->client = std::move(client);
  return account;
}

void Accounts::PostBulkPatients(const Context& ctx, api::DecryptedPatient& patient) {
  // One record passes through the accounts in turn, so whatever an earlier update wrote into it
  // goes on to the next account.
  for (const auto& a : pollings_) a.account->platform->UpdatePatient(ctx, &patient);
}

void Accounts::CreatePatientInvitation(const Context& ctx, const api::PatientInvitation& invitation) {
  if (invitation.PatientEmail.empty() || invitation.PatientMobile.empty()) {
    logging::LogInfo("patient invitation email or mobile is empty");
    return;
  }
  for (const auto& a : pollings_) {
    try {
      a.account->platform->CreatePatientInvitation(ctx, invitation);
    } catch (const Error& e) {
      // If no account knows the patient, the method still returns normally. Any other error stops
      // the loop, so later accounts are not asked.
      if (errors::Is(e, util::rest::ErrNotFound)) continue;
      // The cause stays reachable: whether a resend may help depends on it.
      throw errors::WithCause("failed platform request to create a patient invitation: " + e.Text(), e);
    }
  }
}

namespace {

// The patient as the account stores it, decrypted with its keys. Look-up
// failures (ErrPatientNotFound and ErrPatientNotIdentified among them) are
// passed on unchanged.
api::DecryptedPatient findPatientInAccount(const Context& ctx, const AuthenticatedAccountAPI& account,
                                           const api::DecryptedPatient& patient) {
  // Outside the try block, since the duplicate search and PostMergePatient both test this call's
  // error for ErrPatientNotFound; only decryption failures are reworded.
  const api::Patient found =
      account.platform->GetPatientByAnyIdentifier(ctx, patient.ID, patient.Xref, patient.PatientIdentifiers);
  try {
    return account.platform->DecryptPatient(ctx, found);
  } catch (const Error& e) {
    throw errors::WithCause(
        fmt::format("failed to decrypt patient {} (practice {}): {}", found.ID.String(), account.practiceID, e.Text()),
        e);
  }
}

// The duplicates as the account stores them, in the order given. A
// duplicate the account does not have is passed over; any other failure
// ends the search with none found and is handed back in `failure`.
std::vector<api::DecryptedPatient> findMergeablePatientsInAccount(const Context& ctx,
                                                                  const AuthenticatedAccountAPI& account,
                                                                  const api::DecryptedPatient& target,
                                                                  const std::vector<api::DecryptedPatient>& duplicates,
                                                                  std::exception_ptr& failure) {
  std::vector<api::DecryptedPatient> found;
  for (const auto& duplicate : duplicates) {
    // An MRG-1 identifier with an empty value names no patient at all;
    // failing on it would fail this message again on every resend.
    if (duplicate.ID.String().empty() && duplicate.Xref.value_or("").empty() && duplicate.PatientIdentifiers.empty()) {
      logging::LogWarn("PostMergePatient: Duplicate patient without identification skipped",
                       {{"practiceId", account.practiceID}, {"targetPatientId", util::Shorten(target.ID.String())}});
      continue;
    }
    try {
      // The target here is the record as found in this account, so the id comparison below also
      // catches a duplicate that the message named by a different identifier than the target.
      api::DecryptedPatient patient = findPatientInAccount(ctx, account, duplicate);
      // Merging the target into itself would delete it.
      if (patient.ID == target.ID) {
        logging::LogWarn("PostMergePatient: Duplicate patient is the target patient, not merged",
                         {{"practiceId", account.practiceID}, {"targetPatientId", util::Shorten(target.ID.String())}});
        continue;
      }
      found.push_back(std::move(patient));
    } catch (const Error& e) {
      if (errors::Is(e, api::ErrPatientNotFound)) continue;
      // Captured rather than thrown so that the caller can log before rethrowing. The empty result
      // drops the duplicates found so far, so a partly searched list is not merged.
      failure = std::current_exception();
      return {};
    }
  }
  return found;
}

// Merges the duplicates that the account has into the target as found
// there; the merge is posted also when it has none of them.
void mergePatientsInAccount(const Context& ctx, const AuthenticatedAccountAPI& account,
                            const api::DecryptedPatient& target, const api::DecryptedPatient& foundTarget,
                            const std::vector<api::DecryptedPatient>& duplicates) {
  std::exception_ptr failure;
  const std::vector<api::DecryptedPatient> found =
      findMergeablePatientsInAccount(ctx, account, foundTarget, duplicates, failure);
  if (found.empty()) {
    logging::LogInfo("PostMergePatient: No duplicate patients found when trying to merge to target",
                     {{"practiceId", account.practiceID}, {"targetPatientId", foundTarget.ID.String()}});
  }
  // Must come before the merge is built: a failed search looks like an empty one, and without the
  // rethrow a merge lacking its duplicates would be posted.
  if (failure) std::rethrow_exception(failure);

  api::DecryptedPatient merged = target;
  merged.MergeDuplicatePatientsToTarget(foundTarget, found);
  const api::Patient encrypted = account.platform->EncryptPatient(merged);

  std::vector<std::string> ids;
  for (const auto& d : found) ids.push_back(d.ID.String());
  logging::LogInfo("PostMergePatient: Starting merge of target patient with duplicates",
                   {{"practiceId", account.practiceID},
                    {"targetPatientId", foundTarget.ID.String()},
                    {"duplicates", fmt::format("{}", fmt::join(ids, ", "))}});

  api::MergePatientRequest request;
  request.TargetPatientId = foundTarget.ID;
  request.DuplicateIds = std::move(ids);
  request.MergedPatientData.Data = encrypted.EncryptedData;
  request.MergedPatientData.Xref = encrypted.Xref.value_or("");
  account.platform->PostMergePatient(ctx, account.practiceID, request);
}

}  // namespace

void Accounts::PostMergePatient(const Context& ctx, const api::DecryptedPatient& target,
                                const std::vector<api::DecryptedPatient>& duplicates) {
  // A target with a platform id is merged in one account at most; without one it is merged in each
  // account, which may hold its own record of the patient.
  if (!target.ID.String().empty()) {
    // A platform id belongs to one account: merge where it is found.
    for (const auto& a : pollings_) {
      std::optional<api::DecryptedPatient> found;
      try {
        found = findPatientInAccount(ctx, *a.account, target);
      } catch (const Error&) {
        continue;
      }
      // Outside the try block, so an error from the merge reaches the caller instead of sending
      // the loop on to the next account.
      mergePatientsInAccount(ctx, *a.account, target, *found, duplicates);
      return;
    }
    throw Error("target trelvo patient for merging not found in any configured account");
  }

  for (const auto& a : pollings_) {
    const AuthenticatedAccountAPI& account = *a.account;
    api::DecryptedPatient found;
    try {
      found = findPatientInAccount(ctx, account, target);
    } catch (const Error& e) {
      // Only a definite miss leads to creating the patient. Creating after another failure could
      // add a second record beside one that exists.
      if (!errors::Is(e, api::ErrPatientNotFound)) throw;
      found = account.platform->DecryptPatient(ctx, account.platform->CreatePatient(ctx, target));
    }
    // Accounts are merged one after another without rollback: if the second of three throws, the
    // first stays merged and the third is not reached.
    mergePatientsInAccount(ctx, account, target, found, duplicates);
  }
}

void Accounts::AddWithResourceXrefs(TrelvoAPIWithPollingHandler account,
                                    const std::vector<std::string>& resourceXrefs) {
  std::lock_guard lock(*mutex_);
  // The size before the append is the new account's position: with two accounts present it is 2.
  // The table stores these positions, so reordering or removing elements of pollings_ would assign
  // resources to the wrong account.
  const size_t index = pollings_.size();
  pollings_.push_back(std::move(account));
  for (const auto& xref : resourceXrefs) resourcesMap_[xref].push_back(index);
}

std::optional<TrelvoAPIWithPollingHandler> Accounts::FirstAccount() const {
  if (pollings_.empty()) return std::nullopt;
  return pollings_.front();
}

std::optional<TrelvoAPIWithPollingHandler> Accounts::ByName(const std::string& name) const {
  for (const auto& a : pollings_) {
    if (a.account->Name == name) return a;
  }
  return std::nullopt;
}

TrelvoAPIWithPollingHandler Accounts::ByPracticeID(const std::string& practiceID) const {
  for (const auto& a : pollings_) {
    if (a.account->practiceID == practiceID) return a;
  }
  throw errors::Errorf("no account for practice with id {}", practiceID);
}

Accounts Accounts::ForHl7Facility(const hl7::Field& facility) const {
  // AddWithResourceXrefs locks this shared mutex in the loop below, so this method must not hold
  // it there: std::mutex is not recursive.
  Accounts out(mutex_);
  const std::string wanted = hl7::writer::WriteField(facility);
  for (size_t i = 0; i < pollings_.size(); ++i) {
    const std::string own = hl7::writer::WriteField(pollings_[i].account->Facility);
    // An account without a facility accepts messages for every facility. With accounts A, B and
    // one left blank, a message for B keeps the last two, whose positions change from 1 and 2 to 0
    // and 1.
    if (!own.empty() && own != wanted) continue;
    std::vector<std::string> owned;
    for (const auto& [xref, owners] : resourcesMap_) {
      for (size_t owner : owners) {
        if (owner == i) owned.push_back(xref);
      }
    }
    out.AddWithResourceXrefs(pollings_[i], owned);
  }
  return out;
}

Accounts::XrefGroups Accounts::forResourceXrefs(const std::vector<std::string>& resourceXrefs) const {
  std::lock_guard lock(*mutex_);
  XrefGroups groups;
  for (const auto& xref : resourceXrefs) {
    auto it = resourcesMap_.find(xref);
    if (it == resourcesMap_.end() || it->second.empty()) {
      groups.unowned.push_back(xref);
      continue;
    }
    // A cross-reference with several owners goes into each group. If R1 belongs to account 0 and
    // R2 to 0 and 1, the input R1, R2, R9 gives 0: R1, R2 and 1: R2, with R9 unowned.
    for (size_t owner : it->second) groups.owned[owner].push_back(xref);
  }
  return groups;
}

void Accounts::LogXrefMap(util::logging::Logger& logger) const {
  std::map<size_t, std::vector<std::string>> byAccount;
  for (const auto& [xref, owners] : resourcesMap_) {
    for (size_t owner : owners) byAccount[owner].push_back(xref);
  }
  for (const auto& [owner, xrefs] : byAccount) {
    logger.Info(fmt::format("Account: {} has following resource xrefs: {}", pollings_[owner].account->practiceID,
                            fmt::join(xrefs, ", ")));
  }
}

void Accounts::PostBulkAppointmentWithPatient(const Context& ctx, const std::vector<std::string>& resourceXrefs,
                                              const api::BulkAppointment& appointment,
                                              const std::optional<api::DecryptedPatient>& patient) {
  // The lock is held only inside this call, so the platform requests below run without it and a
  // slow account does not block other users of the set.
  const XrefGroups groups = forResourceXrefs(resourceXrefs);
  // Unowned cross-references are only logged. When none has an owner, the loop below has nothing
  // to do and the method returns without posting or throwing.
  if (!groups.unowned.empty()) {
    logging::LogInfo(groups.owned.empty() ? "No resource xrefs could be mapped to an account"
                                          : "Not all resource xrefs could be mapped to an account",
                     {{"unknownXrefs", fmt::format("[{}]", fmt::join(groups.unowned, " "))}});
  }

  for (const auto& [index, xrefs] : groups.owned) {
    const AuthenticatedAccountAPI& account = *pollings_[index].account;
    logging::LogInfo("Sending to account", {{"account", account.Name}, {"practiceId", account.practiceID}});

    // A fresh copy for each account, since the id written into it below comes from that account
    // and must not carry over to the next.
    std::optional<api::DecryptedPatient> forAccount = patient;
    if (forAccount) {
      for (const auto& identifier : forAccount->PatientIdentifiers) {
        try {
          api::Patient found = account.platform->GetPatientByIdentifier(ctx, identifier);
          logging::LogInfo("Found patient", {{"id", found.ID.String()}, {"identifier", IdentifierGroup(identifier)}});
          forAccount->ID = found.ID;
          // The first identifier that matches wins. If none does, the patient is sent with the id
          // the caller gave.
          break;
        } catch (const Error& e) {
          // Only "not found" lets the next identifier be tried: any other
          // failure would post the appointment for a patient that may exist.
          if (!IsNotFound(e)) throw;
          logging::LogInfo("No patient found with identifier", {{"identifier", IdentifierGroup(identifier)}});
        }
      }
    }

    api::BulkAppointment copy = appointment;
    // Clears an attendant the caller may have set, so the copy carries a patient only when one was
    // passed in and encrypted for this account.
    copy.Attendant.reset();
    if (forAccount) copy.Attendant = account.platform->EncryptPatient(*forAccount);
    copy.Resources.clear();
    for (const auto& resource : appointment.Resources) {
      // A resource owned by two accounts is sent to both; one whose cross-reference is not in this
      // account's group is left out of its copy.
      if (std::find(xrefs.begin(), xrefs.end(), resource.Xref) != xrefs.end()) copy.Resources.push_back(resource);
    }
    account.platform->PostBulkAppointment(ctx, api::OneAppointment(std::move(copy)));
  }
}

void Accounts::SendErrorMessage(const Context& ctx, const Error& err) {
  for (const auto& a : pollings_) {
    try {
      a.account->platform->PingWithError(ctx, err);
    } catch (...) {
      // Every account is told; one that cannot be reached changes nothing.
    }
  }
}

void Accounts::AssociateEncounter(const Context& ctx, const std::optional<api::Encounter>& encounter,
                                  const std::vector<api::IDXref>& appointments,
                                  const std::optional<api::IDXref>& patient) {
  if (!encounter || encounter->EncounterID.empty()) return;
  auto notFound = [](const Error& e) { return errors::Is(e, util::rest::ErrNotFound); };

  if (appointments.empty()) {
    if (!patient) return;
    bool found = false;
    for (const auto& a : pollings_) {
      try {
        a.account->EncounterAssociator->AssociateEncounterWithPatient(ctx, *encounter, *patient);
        found = true;
      } catch (const Error& e) {
        if (!notFound(e)) throw;
      }
    }
    // A missing patient is only logged, whereas the appointment branch below throws when nothing
    // was found.
    if (!found) {
      logging::LogInfo("Patient not found in any configured account, skipping encounter association",
                       {{"patient", patient->Value()}});
    }
    return;
  }

  bool found = false;
  for (const auto& ref : appointments) {
    for (const auto& a : pollings_) {
      try {
        a.account->EncounterAssociator->AssociateEncounterWithAppointment(ctx, *encounter, ref);
        // An empty reference that raises no error does not count as a match. One non-empty
        // reference accepted by a single account is enough, even if the others are not found.
        if (!ref.Empty()) found = true;
      } catch (const Error& e) {
        if (!notFound(e)) throw;
      }
    }
  }
  if (!found) throw Error("no appointment found in any configured account");
}

}  // namespace varnel::trelvo::accounts
