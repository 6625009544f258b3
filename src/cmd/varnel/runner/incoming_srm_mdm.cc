// Schedule requests (SRM) and documents (MDM) of the hospital system.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "api-adapter/mdm/mdm.h"
#include "api-adapter/patient/pid.h"
#include "api-adapter/scheduling.h"
#include "cmd/varnel/runner/incoming_internal.h"
#include "trelvo/api/api.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/medical_record.h"
#include "trelvo/api/patient.h"
#include "util/logging/slog.h"
#include "util/quote.h"

namespace varnel::cmd::varnel::runner {
namespace {

namespace api = trelvo::api;
using trelvo::accounts::TrelvoAPIWithPollingHandler;

// The contact data to notify with: the appointment's attendant as this
// account stores it, completed from the message's patient (which is also
// written back when the stored record is one the hospital system knows).
api::NotifyWith notificationData(const Context& ctx, api::AuthenticatedTrelvoAPI& client,
                                 const api::RequestRescheduleAppointmentParams& request,
                                 const std::optional<api::DecryptedPatient>& messagePatient) {
  // Stays empty when the platform gives no attendant for the appointment, so that the message's
  // patient alone fills the contact data.
  api::DecryptedPatient record;
  if (const std::optional<api::Patient> attendant =
          client.GetPatientForAppointment(ctx, request.ID.String(), request.Xref)) {
    record = attendant->Decrypt(ctx, client);
  }
  if (messagePatient) {
    record.Merge(*messagePatient);
    // Asked of the merged record: it needs both a platform ID and a non-empty Xref, otherwise the
    // merged data serve this notification only and nothing is written back.
    if (!record.ID.Empty() && record.Xref && !record.Xref->empty()) client.UpdatePatient(ctx, &record);
  }
  return record.NotifyWithData();
}

}  // namespace

// S04 and S05 delete the appointment, S02 and S03 move it or set the attendant's state. Any other
// trigger gives the default outcome, not handled and without an error, before anything is
// converted.
HandlerOutcome incomingHl7connection::handleSRM(const Context& ctx, Accounts& accounts, const hl7::Message& message) {
  const std::string trigger = message.MessageType().TriggerEvent();
  const bool cancel = trigger == "S04" || trigger == "S05";
  const bool reschedule = trigger == "S02" || trigger == "S03";
  if (!cancel && !reschedule) return {};

  // With false, a throw for any target makes the whole message not handled. The error then decides
  // the answer: "AE" when the platform failed for the time being, "AR" otherwise.
  return RunHandler(false, [&] {
    api_adapter::RescheduleRequest converted = api_adapter::SRMToAppointmentRescheduleRequest(*cfg_, message);
    api::RequestRescheduleAppointmentParams& request = converted.params;
    const api_adapter::patient::FromPIDResult pid =
        api_adapter::patient::FromPID(message, cfg_->IdentifierAuthorities());

    std::vector<TrelvoAPIWithPollingHandler> targets;
    // A practice named in the message narrows the targets to that practice's account; without one,
    // each account of the given set gets the request.
    if (!converted.practiceId.empty()) {
      targets.push_back(accounts.ByPracticeID(converted.practiceId));
    } else {
      targets = accounts.accounts();
    }

    for (const TrelvoAPIWithPollingHandler& target : targets) {
      api::AuthenticatedTrelvoAPI& client = target.account->API();
      // Filled anew for each target, since every account stores its own attendant, and before the
      // cancel branch, which copies it into the deletion.
      if (request.DoNotification) request.NotifyWith = notificationData(ctx, client, request, pid.patient);

      // A cancellation is a bulk request with one entry marked Delete. The continue keeps it away
      // from the two steps below, which need an appointment that still exists.
      if (cancel) {
        api::BulkAppointment deletion;
        deletion.Delete = true;
        deletion.Xref = request.Xref;
        deletion.ID = request.ID;
        deletion.DoNotification = request.DoNotification;
        if (request.DoNotification) deletion.NotifyWith = request.NotifyWith;
        client.PostBulkAppointment(ctx, api::OneAppointment(std::move(deletion)));
        continue;
      }

      // The two steps are independent: a request may move the appointment, set the attendant's
      // state, or do both. The move comes first, so a refused one leaves the state untouched.
      if (request.IsRescheduleRequired()) {
        try {
          client.PostRequestReschedule(ctx, api::RequestRescheduleParams{.appointment = request});
        } catch (const Error& e) {
          // A slot that is taken becomes a rejection, so the peer is answered "AR" and the
          // connection goes on. Other errors keep their type for the choice of the code.
          if (errors::Is(e, api::ErrEventUnavailable)) throw RejectionError(e);
          throw;
        }
      }
      if (request.AttendantState) {
        client.UpdateAppointmentAttendantState(ctx, request.ID.String(), *request.AttendantState);
      }
    }
    return true;
  });
}

HandlerOutcome incomingHl7connection::handleMDM(const Context& ctx, Accounts& accounts, const hl7::Message& message) {
  if (message.MessageType().TriggerEvent() != "T02") return {};

  return RunHandler(false, [&] {
    const api_adapter::mdm::MDMDocument document =
        api_adapter::mdm::FromMDMMessage(message, cfg_->IdentifierAuthorities());
    const api::DecryptedPatient& wanted = document.patient;

    bool stored = false;
    for (const TrelvoAPIWithPollingHandler& target : accounts.accounts()) {
      api::AuthenticatedTrelvoAPI& client = target.account->API();
      api::Patient patient;
      try {
        patient = client.GetPatientByAnyIdentifier(ctx, wanted.ID, wanted.Xref, wanted.PatientIdentifiers);
      } catch (const Error& e) {
        // Only the not-found error moves on to the next account. After any other failure it is
        // unknown whether the patient is there, so the message fails.
        if (errors::IsExactly(e, api::ErrPatientNotFound)) continue;
        throw;
      }

      // One sharing key per account and document: metadata, entry and chunks are all encrypted
      // with it, and its id is stored in the entry below as EncryptionKeyID.
      const api::SharingKey sharing = client.CreateSharingKey(ctx, target.account->GetPracticeID());
      const std::optional<ferrox::AES2Encryption> encrypter = client.GetSymmetricEncryptionKey();
      // Checked before the first upload, so that an account without a key receives no chunks.
      if (!encrypter) throw errors::Errorf("mdm: no encryption key found in account: {}", target.AccountName());

      const std::string metadata = api::EncryptedFileMetadata(sharing.key, sharing.id.String(), document.entry);
      api::MedicalRecordEntry entry = document.entry.EncryptWithoutChunks(*encrypter, sharing.key, sharing.id.String());

      // Each chunk is encrypted into its request as it is sent: a document
      // is never held encrypted whole beside its plain bytes.
      const ferrox::AES2Encryption chunkKey(sharing.id.String(), sharing.key);
      // Pointers, because the document is const and shared by all accounts, and sorting them
      // copies no chunk data. Chunks at positions 2, 0, 1 are sent as 0, 1, 2, and their ids reach
      // PostFile in that order.
      std::vector<const api::FileChunk*> chunks;
      for (const api::FileChunk& chunk : document.entry.FileChunks) chunks.push_back(&chunk);
      std::stable_sort(chunks.begin(), chunks.end(), [](auto* a, auto* b) { return a->Position < b->Position; });
      std::vector<std::string> chunkIDs;
      for (const api::FileChunk* chunk : chunks) chunkIDs.push_back(client.PostFileChunk(ctx, *chunk, chunkKey).id);
      const api::FileResult file = client.PostFile(ctx, chunkIDs, entry.EncryptedFileData.EncryptedFilename, metadata);

      // The entry goes last because it needs the file's id, as the file needed the ids of its
      // chunks. A failure before this point leaves no entry that refers to an incomplete file.
      entry.FileID = file.id;
      entry.EncryptionKeyID = sharing.id;
      entry.SharingRequested = cfg_->AutomaticDocumentSharingEnabled();
      client.PostMedicalRecordEntry(ctx, patient.ID, entry);
      stored = true;
    }
    if (!stored) {
      // Accepted all the same (a resend would find no patient either), but
      // an operator must be able to see that the document went nowhere.
      util::logging::LogInfo("MDM document not stored: no selected account knows the patient",
                             {{"messageId", util::Shorten(message.MessageID())}});
    }
    return true;
  });
}

}  // namespace varnel::cmd::varnel::runner
