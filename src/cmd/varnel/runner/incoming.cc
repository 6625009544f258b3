#include "cmd/varnel/runner/incoming.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "api-adapter/adt_a01.h"
#include "api-adapter/adt_a40.h"
#include "api-adapter/adt_encounter.h"
#include "api-adapter/scheduling.h"
#include "cmd/varnel/runner/appointment_id.h"
#include "cmd/varnel/runner/incoming_internal.h"
#include "hl7/ack/ack.h"
#include "hl7/msh/msh.h"
#include "hl7/writer/writer.h"
#include "trelvo/api/api.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "util/rest/client.h"

namespace varnel::cmd::varnel::runner {
namespace {

namespace api = trelvo::api;
namespace logging = util::logging;

// The configuration's listener settings, with what the handlers read on
// every message worked out once.
class ConfigListenerSettings final : public api_adapter::ListenerSettings {
 public:
  explicit ConfigListenerSettings(config::ListenerConfiguration cfg)
      : cfg_(std::move(cfg)), authorities_(cfg_.IdentifierAuthorities()), encounter_(cfg_.EncounterConfiguration()) {}

  bool AutomaticDocumentSharingEnabled() const override { return cfg_.AutomaticDocumentSharingEnabled(); }
  bool AutomaticPatientClaiming() const override { return cfg_.AutomaticPatientClaiming(); }
  api_adapter::encounter::EncounterConfig EncounterConfiguration() const override { return encounter_; }
  hl7::authority::IdentifierAuthorities IdentifierAuthorities() const override { return authorities_; }
  util::Zone Location() const override { return cfg_.Location(); }
  bool PatientMergingEnabled() const override { return cfg_.PatientMergingEnabled(); }

 private:
  config::ListenerConfiguration cfg_;
  hl7::authority::IdentifierAuthorities authorities_;
  api_adapter::encounter::EncounterConfig encounter_;
};

const std::string kNoPatientIdentification = "no patient identification provided in PID segment";

[[noreturn]] void Reject(const Error& err) { throw RejectionError(err); }

bool IsPatientUpdate(const std::string& trigger) {
  return trigger == "A01" || trigger == "A04" || trigger == "A08" || trigger == "A14" || trigger == "A31";
}

bool IsSIUEvent(const std::string& trigger) {
  return trigger == "S12" || trigger == "S13" || trigger == "S14" || trigger == "S15" || trigger == "S23";
}

}  // namespace

std::optional<RejectionError> newRejectionError(const Error* err) {
  if (err == nullptr) return std::nullopt;
  return RejectionError(*err);
}

std::shared_ptr<const api_adapter::ListenerSettings> ListenerSettingsOf(config::ListenerConfiguration cfg) {
  return std::make_shared<ConfigListenerSettings>(std::move(cfg));
}

std::shared_ptr<hl7::mllp::listener::MessageHandler> NewIncomingHl7Connection(
    util::logging::Logger* logger, Accounts accounts, std::shared_ptr<const api_adapter::ListenerSettings> cfg) {
  return std::make_shared<incomingHl7connection>(logger, std::move(accounts), std::move(cfg));
}

std::shared_ptr<hl7::mllp::listener::MessageHandler> NewIncomingHl7Connection(
    util::logging::Logger* logger, Accounts accounts, const config::ListenerConfiguration& cfg) {
  return NewIncomingHl7Connection(logger, std::move(accounts), ListenerSettingsOf(cfg));
}

HandlerOutcome HandlerOutcome::Failed(bool handled, std::exception_ptr raised) {
  return {handled, errors::FromException(raised), std::move(raised)};
}

HandlerOutcome RunHandler(bool handledOnFailure, const std::function<bool()>& body) {
  try {
    return {body(), nullptr, nullptr};
  } catch (const RejectionError&) {
    return HandlerOutcome::Failed(false, std::current_exception());
  } catch (const Error& e) {
    if (errors::Is(e, api::ErrUnsafePathValue)) {
      return HandlerOutcome::Failed(false, std::make_exception_ptr(RejectionError(e)));
    }
    return HandlerOutcome::Failed(handledOnFailure, std::current_exception());
  } catch (...) {
    return HandlerOutcome::Failed(handledOnFailure, std::current_exception());
  }
}

const char* AcknowledgementCode(const HandlerOutcome& outcome) {
  if (outcome.handled) return outcome.err ? "AE" : "AA";
  if (outcome.err && errors::As<RejectionError>(*outcome.err) == nullptr && util::rest::IsTemporary(*outcome.err)) {
    return "AE";
  }
  return "AR";
}

namespace {

// The error as it is logged and reported (the status pings, and, thrown,
// the service's exit record and error report). Its text may name what the
// peer sent (a facility, an id, a time stamp, a URL holding one), which may
// be as long as the message: a long text is cut in the middle, keeping
// what failed and why. The peer's own answer carries it whole.
ErrorPtr ForReports(const ErrorPtr& err) {
  if (!err || err->Text().size() <= util::kQuotedValueLimit) return err;
  return std::make_shared<Error>(errors::WithCause(util::ShortenMiddle(err->Text()), *err));
}

// Throws the outcome's error as it is reported. As thrown: a typed error
// stays typed for whoever looks at it next (a cut one is the cause of what
// is thrown).
[[noreturn]] void Throw(const HandlerOutcome& out, const ErrorPtr& reported) {
  if (reported == out.err) std::rethrow_exception(out.raised);
  throw Error(*reported);
}

}  // namespace

void incomingHl7connection::HandleMessage(const Context& ctx, hl7::mllp::listener::MessageWriter& writer,
                                          hl7::Message message) {
  const HandlerOutcome out = handleMessage(ctx, message);
  const ErrorPtr reported = ForReports(out.err);
  if (reported) accounts_.SendErrorMessage(ctx, *reported);

  // The received id may be megabytes (and twice its bytes once decoded): the
  // message goes before its answer is made, and the id moves from the
  // template into the answer, so that it is held at most twice at a time.
  hl7::ack::MSATemplate reply = hl7::ack::From(message);
  message = hl7::Message();
  const hl7::Message answer = std::move(reply).ReplyWithCode(AcknowledgementCode(out), out.err.get());
  try {
    writer.WriteMessage(answer);
  } catch (...) {
    // A writer that fails as it writes (the listener's only encodes and
    // reports its write failures after the handler) ends only its
    // connection, unless the service's own error must end the service.
    if (out.err && errors::As<RejectionError>(*out.err) == nullptr) {
      logger_->Error(reported->Text());
      Throw(out, reported);
    }
    throw;
  }

  logging::LogInfo("mllp acknowledgement", {{"message", std::make_shared<const hl7::writer::MessageLogger>(answer)}});
  if (!out.err) return;
  logger_->Error(reported->Text());
  if (errors::As<RejectionError>(*out.err) != nullptr) return;
  Throw(out, reported);
}

HandlerOutcome incomingHl7connection::handleMessage(const Context& ctx, hl7::Message& message) {
  std::optional<Accounts> selected;
  std::string code;
  HandlerOutcome out = RunHandler(false, [&] {
    const hl7::msh::Configuration header = hl7::msh::Parse(message.At("MSH"));
    selected = accounts_.ForHl7Facility(header.ReceivingFacility);
    if (selected->accounts().empty()) {
      throw errors::Errorf("no trelvo account with hl7_facility that matched MSH-6 of the received message: {}",
                           hl7::writer::WriteField(header.ReceivingFacility));
    }
    code = message.MessageType().MessageCode();
    // The log form is written piece by piece, never built: it may be
    // several times the message (four bytes for each control byte).
    logger_->InfoLarge(fmt::format("Incoming HL7 message. Type: {}, Message:\n", code),
                       hl7::writer::MessageLogger(message));
    std::vector<std::string> names;
    for (const auto& a : selected->accounts()) names.push_back(a.AccountName());
    logger_->Infof("Receiving facilities: {}", fmt::join(names, ", "));
    return true;
  });
  if (out.err) return out;

  if (code == "ADT") return handleADT(ctx, *selected, message);
  if (code == "SIU") return handleSIU(ctx, *selected, message);
  if (code == "SRM") return handleSRM(ctx, *selected, message);
  if (code == "MDM") return handleMDM(ctx, *selected, message);
  return {};
}

HandlerOutcome incomingHl7connection::handleADT(const Context& ctx, Accounts& accounts, const hl7::Message& message) {
  const std::string trigger = message.MessageType().TriggerEvent();
  if (trigger == "A40") {
    return RunHandler(false, [&] {
      if (!cfg_->PatientMergingEnabled()) Reject(Error("not enabled"));
      const api_adapter::MergeablePatients merge =
          api_adapter::ADTA40ToMergeablePatients(message, cfg_->IdentifierAuthorities());
      if (!merge.target) return false;
      accounts.PostMergePatient(ctx, *merge.target, merge.duplicates);
      return true;
    });
  }
  if (!IsPatientUpdate(trigger)) return {};

  return RunHandler(false, [&] {
    api_adapter::patient::FromPIDResult found = api_adapter::ADTA01ToPatient(message, cfg_->IdentifierAuthorities());
    if (!found.patient) Reject(Error(kNoPatientIdentification));
    api::DecryptedPatient& patient = *found.patient;
    try {
      accounts.PostBulkPatients(ctx, patient);
    } catch (const Error& e) {
      // The platform's own words would only say the same less plainly.
      if (errors::Is(e, api::ErrPatientNotIdentified)) Reject(Error(kNoPatientIdentification));
      throw;
    }

    std::optional<trelvo::api::Encounter> encounter;
    try {
      encounter = api_adapter::ExtractEncounterFromADT(message, cfg_->EncounterConfiguration());
    } catch (const Error& e) {
      logging::LogError("Failed to extract encounter data:", {{"err", util::Shorten(e.Text())}});
    }

    const std::string xref = patient.Xref.value_or("");
    if (cfg_->AutomaticPatientClaiming()) {
      try {
        accounts.CreatePatientInvitation(ctx, api::PatientInvitation{.PatientID = patient.ID,
                                                                     .PatientXref = xref,
                                                                     .PatientEmail = patient.Email,
                                                                     .PatientMobile = patient.Mobile.String()});
      } catch (const Error& e) {
        logging::LogError("Failed to create patient invitation:", {{"err", util::Shorten(e.Text())}});
        throw;
      }
    }

    if (encounter) {
      accounts.AssociateEncounter(ctx, encounter, found.identifiers.Appointments,
                                  api::IDXref{.ID = patient.ID.String(), .Xref = xref});
    }
    return true;
  });
}

HandlerOutcome incomingHl7connection::handleSIU(const Context& ctx, Accounts& accounts, const hl7::Message& message) {
  const std::string trigger = message.MessageType().TriggerEvent();
  // Named apart, not bound as a pair: the lambda below captures them.
  const std::pair<std::string, std::string> ids = appointmentIDToPracticeID(message.GetString("SCH", 1, 1, 1, 1));
  const std::string& appointmentID = ids.first;
  const std::string& practiceID = ids.second;

  if (message.GetString("SCH", 1, 1, 2, 1) == "TRELVOAPPOINTMENT" && trigger == "S14") {
    return RunHandler(true, [&] {
      std::optional<trelvo::accounts::TrelvoAPIWithPollingHandler> account;
      if (!practiceID.empty()) {
        account = accounts.ByPracticeID(practiceID);
      } else {
        account = accounts.FirstAccount();
      }
      // The selection is never empty here: handleMessage answered before.
      if (!account) throw Error("no account selected for the appointment update");
      api::AppointmentUpdateParams update;
      update.StructuredComments["Orbis-Case-ID"] = message.GetString("PV1", 19, 1, 1, 1);
      update.StructuredComments["Orbis-Patient-ID"] = message.GetString("PID", 3, 1, 1, 1);
      account->account->API().UpdateAppointment(ctx, appointmentID, update);
      return true;
    });
  }
  if (!IsSIUEvent(trigger)) return {};

  return RunHandler(true, [&] {
    const api_adapter::SIUEvent event = api_adapter::SIUToEvent(message, cfg_->IdentifierAuthorities());
    const api::BulkAppointment& appointment = event.appointment;
    if (!appointment.ID.Empty()) {
      if (!appointment.Encounter || appointment.Encounter->Xref.empty()) {
        throw errors::Errorf("can not assign the case: case id is missing for the appointment {}",
                             appointment.ID.String());
      }
      trelvo::api::Encounter encounter;
      encounter.EncounterID = appointment.Encounter->Xref;
      accounts.AssociateEncounter(ctx, encounter, {api::IDXref{.ID = appointment.ID.String(), .Xref = ""}},
                                  std::nullopt);
      return true;
    }
    try {
      accounts.PostBulkAppointmentWithPatient(ctx, event.resourceXrefs, appointment, event.patient);
    } catch (const Error& e) {
      if (errors::Is(e, util::rest::ErrBadRequest)) Reject(e);
      throw;
    }
    return true;
  });
}

}  // namespace varnel::cmd::varnel::runner
