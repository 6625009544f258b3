// The incoming handler's parts: the dispatch and the handler of each
// message type, each giving whether the message was acted on and the error.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "api-adapter/listener_settings.h"
#include "cmd/varnel/runner/incoming.h"
#include "hl7/message.h"
#include "hl7/mllp/listener/listener.h"
#include "trelvo/accounts/accounts.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logging/logger.h"

namespace varnel::cmd::varnel::runner {

using trelvo::accounts::Accounts;
using util::Context;

// Handled false: the message was not acted on. Handled true: it was, and
// completely when there is no error.
struct HandlerOutcome {
  bool handled = false;
  // The failure as an Error, for the answer and the reports (its type
  // kept), and as it was thrown, to be passed on unchanged.
  ErrorPtr err;
  std::exception_ptr raised;

  // The outcome of a failure that was thrown (or made) as `raised`.
  static HandlerOutcome Failed(bool handled, std::exception_ptr raised);
};

class incomingHl7connection final : public hl7::mllp::listener::MessageHandler {
 public:
  incomingHl7connection(util::logging::Logger* logger, Accounts accounts,
                        std::shared_ptr<const api_adapter::ListenerSettings> cfg)
      : logger_(&util::logging::OrNop(logger)), accounts_(std::move(accounts)), cfg_(std::move(cfg)) {}

  // Acts on the message, reports an error to every account of the
  // connection, writes the acknowledgement and throws the error unless it
  // is a rejection (or the write's failure).
  void HandleMessage(const Context& ctx, hl7::mllp::listener::MessageWriter& writer, hl7::Message message) override;

  HandlerOutcome handleMessage(const Context& ctx, hl7::Message& message);
  HandlerOutcome handleADT(const Context& ctx, Accounts& accounts, const hl7::Message& message);
  HandlerOutcome handleSIU(const Context& ctx, Accounts& accounts, const hl7::Message& message);
  HandlerOutcome handleSRM(const Context& ctx, Accounts& accounts, const hl7::Message& message);
  HandlerOutcome handleMDM(const Context& ctx, Accounts& accounts, const hl7::Message& message);

 private:
  util::logging::Logger* logger_;
  Accounts accounts_;
  std::shared_ptr<const api_adapter::ListenerSettings> cfg_;
};

// Runs a handler's body, which returns whether the message was handled
// and throws on failure. A failure gives handledOnFailure with the error;
// a rejection, or a value the platform client refuses to put into a
// request path (no resend can change it), is never handled.
HandlerOutcome RunHandler(bool handledOnFailure, const std::function<bool()>& body);

// MSA-1 of the answer: "AA" for a message handled without error, "AE" for
// one handled with an error, and for one not handled because the platform
// failed for the time being (a resend may well succeed, and a hospital
// system resends what was answered "AE", never what was answered "AR");
// "AR" for the rest: refusals, the platform's 4xx answers and every other
// failure that a resend would meet again.
const char* AcknowledgementCode(const HandlerOutcome& outcome);

}  // namespace varnel::cmd::varnel::runner
