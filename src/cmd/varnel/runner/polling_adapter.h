// The outgoing road of one account: the changes its poller reports become
// HL7 messages (calendar changes SIU, patient changes ADT A08 or A29,
// medical-record changes MDM T02) sent to the peer of the account's MLLP
// connection, and the peer's acknowledgement decides whether the change
// counts as done.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api-adapter/sender_settings.h"
#include "cmd/varnel/config/config.h"
#include "hl7/authority/authority.h"
#include "hl7/message.h"
#include "hl7/mllp/sender/sender.h"
#include "hl7/msh/msh.h"
#include "hl7/resource/resource.h"
#include "trelvo/accounts/accounts.h"
#include "trelvo/polling/polling.h"
#include "util/context.h"
#include "util/logging/logger.h"
#include "util/time.h"

namespace varnel::cmd::varnel::runner {

// The outgoing settings of one account on its connection: the connection's
// sender settings with the account's HL7 facility as sending facility.
// Everything is resolved when it is made; then only read, by any thread.
class senderConfigurationForAccount final : public api_adapter::SenderSettings {
 public:
  // The account's initialised poller entry must carry its account.
  senderConfigurationForAccount(config::SenderConfiguration sender, config::TrelvoAccount account,
                                trelvo::accounts::TrelvoAPIWithPollingHandler polling);

  const hl7::authority::IdentifierAuthorities& IdentifierAuthorities() const override { return authorities_; }
  util::Zone Location() const override { return util::Zone::Local(); }
  bool MDMOutRequiresEncounter() const override { return sender_.MDMOutRequiresEncounter(); }
  const hl7::msh::Factory& MSHFactory() const override { return msh_; }
  const hl7::resource::ResourceTypeMapping& ResourceTypesMapping() const override {
    return sender_.ResourceTypesMapping();
  }
  bool UsePublicAppointmentId() const override { return sender_.UsePublicAppointmentId(); }

  const config::TrelvoAccount& Config() const { return config_; }
  const trelvo::accounts::TrelvoAPIWithPollingHandler& Polling() const { return polling_; }

 private:
  config::SenderConfiguration sender_;
  config::TrelvoAccount config_;
  trelvo::accounts::TrelvoAPIWithPollingHandler polling_;
  hl7::msh::Configuration msh_;
  hl7::authority::IdentifierAuthorities authorities_;
};

// Sends one message and judges the reply; throws when the change must not
// count as done.
using SendFunc = std::function<void(const hl7::Message&)>;

// The outgoing handler of one account for all three feeds. Holds nothing
// that changes, so the feed tasks may call it at the same time.
class pollingAdapter final : public trelvo::polling::AppointmentUpdateHandler,
                             public trelvo::polling::PatientUpdateHandler,
                             public trelvo::polling::MedicalRecordUpdateHandler {
 public:
  pollingAdapter(std::shared_ptr<const api_adapter::SenderSettings> settings, SendFunc send)
      : settings_(std::move(settings)), send_(std::move(send)) {}

  // SIU S12 to S15; an unsupported audit action is thrown and nothing sent.
  void OnAuditEvent(const util::Context& ctx, const trelvo::polling::AuditEvent& event) override;
  // A29 for a deleted patient (the zero deletion time is not one), else A08.
  void OnPatientUpdate(const trelvo::polling::PatientUpdateEvent& event) override;
  // One MDM T02 per appointment of the change (see the .cc for which).
  void OnMedicalRecordEvent(const util::Context& ctx, const trelvo::polling::MedicalRecordAuditEvent& event) override;

 private:
  std::shared_ptr<const api_adapter::SenderSettings> settings_;
  SendFunc send_;
};

// The adapter of one account whose messages go through the connection's
// sender. Every send runs under runCtx, never under the poller's context:
// an exchange once begun is not cut short by one feed's end. With
// ignorePeerErrors a temporary rejection ("AE", "CE") counts as done.
std::shared_ptr<pollingAdapter> newPollingAdapter(std::shared_ptr<hl7::mllp::sender::Sender> sender,
                                                  util::Context runCtx, util::logging::Logger& logger,
                                                  std::string accountName, bool ignorePeerErrors,
                                                  std::shared_ptr<const api_adapter::SenderSettings> settings);

}  // namespace varnel::cmd::varnel::runner
