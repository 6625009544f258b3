#include "cmd/varnel/runner/polling_adapter.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "api-adapter/event_to_siu.h"
#include "api-adapter/mdm/mdm.h"
#include "api-adapter/patient_to_adt.h"
#include "hl7/writer/writer.h"
#include "util/errors.h"
#include "util/quote.h"

namespace varnel::cmd::varnel::runner {

namespace {

using hl7::writer::MessageLogger;

// Sends the message and judges MSA-1 of the reply. Peers rely on a
// permanent rejection counting as done: it is logged and the feed moves on.
void sendAndJudge(hl7::mllp::sender::Sender& sender, const util::Context& runCtx, util::logging::Logger& logger,
                  const std::string& accountName, bool ignorePeerErrors, const hl7::Message& message) {
  // What the converters give when there is nothing to send.
  if (message.empty()) return;

  logger.InfoLarge(fmt::format("Account: {}, Sending message:\n", accountName), MessageLogger(message));
  hl7::Message reply;
  std::exception_ptr failed;
  try {
    reply = sender.SendMessage(runCtx, message);
  } catch (...) {
    failed = std::current_exception();
  }
  logger.InfoLarge(fmt::format("Account: {}, Received reply:\n", accountName), MessageLogger(reply));
  if (failed) std::rethrow_exception(failed);

  const std::string code = reply.GetString("MSA", 1, 1, 1, 1);
  if (code == "AA" || code == "CA") return;
  if (code == "AE" || code == "CE") {
    if (ignorePeerErrors) return;
    // This text reaches the platform's status ping, the exit record and
    // error reporting: it names the sent message by its id only, since the
    // message itself holds decrypted patient data.
    // The reply is the peer's to make as long as it likes: it is cut.
    throw errors::Errorf(
        "runner: message rejected by recipient with a temporary error ({}):\nSent: message id {}\nReply: {}", code,
        util::Quote(message.MessageID()), util::QuoteShort(MessageLogger(reply).LogValue()));
  }
  if (code == "AR" || code == "CR") {
    logger.Infof("runner: message rejected by recipient with a permanent error ({}):\nSent:\n{}\nReply:\n{}", code,
                 util::Quote(MessageLogger(message).LogValue()), util::Quote(MessageLogger(reply).LogValue()));
    return;
  }
  throw errors::Errorf("runner: expected acknowledge, but received message has unexpected value at MSA-1 {}",
                       util::QuoteShort(code));
}

bool sendsDocumentsOf(const std::string& auditEvent) {
  return auditEvent == "create" || auditEvent == "create_encounter" || auditEvent == "update";
}

// An infected document, or one whose scan is still pending, never leaves.
bool scanAllowsSending(const std::string& result) { return result == "passed" || result == "not_scanned"; }

}  // namespace

senderConfigurationForAccount::senderConfigurationForAccount(config::SenderConfiguration sender,
                                                             config::TrelvoAccount account,
                                                             trelvo::accounts::TrelvoAPIWithPollingHandler polling)
    : sender_(std::move(sender)), config_(std::move(account)), polling_(std::move(polling)) {
  if (polling_.account == nullptr) throw Error("runner: sender settings of an account that is not initialised");
  msh_ = sender_.MSHFactory(polling_.account->Facility);
  authorities_ = sender_.IdentifierAuthorities();
}

void pollingAdapter::OnAuditEvent(const util::Context&, const trelvo::polling::AuditEvent& event) {
  send_(api_adapter::EventToSIUS12(*settings_, event.Audit, event.Patient ? &*event.Patient : nullptr));
}

void pollingAdapter::OnPatientUpdate(const trelvo::polling::PatientUpdateEvent& event) {
  send_(event.Patient.IsDeleted() ? api_adapter::PatientUpdateEventToADTA29(*settings_, event.Patient)
                                  : api_adapter::PatientUpdateEventToADTA08(*settings_, event.Patient));
}

void pollingAdapter::OnMedicalRecordEvent(const util::Context& ctx,
                                          const trelvo::polling::MedicalRecordAuditEvent& event) {
  if (!event.Entry) return;
  if (!sendsDocumentsOf(event.Audit.event)) return;
  if (!scanAllowsSending(event.VirusScanResult)) return;

  const bool requiresEncounter = settings_->MDMOutRequiresEncounter();
  const trelvo::api::DecryptedPatient* patient = event.Patient ? &*event.Patient : nullptr;
  // Every message is built before the first goes out, so that a failed
  // conversion sends nothing.
  std::vector<hl7::Message> messages;
  for (const auto& appointment : event.Appointments) {
    if (requiresEncounter && appointment.EncounterXref.empty()) continue;
    messages.push_back(api_adapter::mdm::ToMDMT02Message(ctx, settings_->MSHFactory(), patient, *event.Entry,
                                                         &appointment, settings_->IdentifierAuthorities()));
  }
  if (!requiresEncounter && messages.empty()) {
    messages.push_back(api_adapter::mdm::ToMDMT02Message(ctx, settings_->MSHFactory(), patient, *event.Entry, nullptr,
                                                         settings_->IdentifierAuthorities()));
  }
  for (const auto& message : messages) send_(message);
}

std::shared_ptr<pollingAdapter> newPollingAdapter(std::shared_ptr<hl7::mllp::sender::Sender> sender,
                                                  util::Context runCtx, util::logging::Logger& logger,
                                                  std::string accountName, bool ignorePeerErrors,
                                                  std::shared_ptr<const api_adapter::SenderSettings> settings) {
  if (sender == nullptr || settings == nullptr) throw Error("runner: outgoing adapter without sender or settings");
  SendFunc send = [sender = std::move(sender), runCtx = std::move(runCtx), &logger,
                   accountName = std::move(accountName), ignorePeerErrors](const hl7::Message& message) {
    sendAndJudge(*sender, runCtx, logger, accountName, ignorePeerErrors, message);
  };
  return std::make_shared<pollingAdapter>(std::move(settings), std::move(send));
}

}  // namespace varnel::cmd::varnel::runner
