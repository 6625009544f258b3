// Incoming HL7 messages of one MLLP connection: each one is carried out on
// the platform accounts it is meant for and answered with an
// acknowledgement. The runner makes one handler per listening connection.
#pragma once

#include <memory>
#include <optional>

#include "api-adapter/listener_settings.h"
#include "cmd/varnel/config/config.h"
#include "hl7/mllp/listener/listener.h"
#include "trelvo/accounts/accounts.h"
#include "util/errors.h"
#include "util/logging/logger.h"

namespace varnel::cmd::varnel::runner {

// A refused incoming message: answered "AR" with an ERR segment, reported
// to the platform, and the connection goes on. Its text is the wrapped
// error's, which stays reachable (Cause) for identity and type tests.
class RejectionError final : public TypedError<RejectionError> {
 public:
  explicit RejectionError(const Error& err) : TypedError(err.Text(), nullptr, err.Clone()) {}
  const Error& Unwrap() const { return *Cause(); }
};

// A rejection around a present error, none for an absent one.
std::optional<RejectionError> newRejectionError(const Error* err);

// The connection's incoming settings as the conversions and handlers read
// them.
std::shared_ptr<const api_adapter::ListenerSettings> ListenerSettingsOf(config::ListenerConfiguration cfg);

// The handler of one connection's incoming messages. The accounts are the
// connection's (copied: the set shares the runner's lock and accounts);
// no logger means the silent one, which must outlive the handler otherwise.
std::shared_ptr<hl7::mllp::listener::MessageHandler> NewIncomingHl7Connection(
    util::logging::Logger* logger, trelvo::accounts::Accounts accounts,
    std::shared_ptr<const api_adapter::ListenerSettings> cfg);
std::shared_ptr<hl7::mllp::listener::MessageHandler> NewIncomingHl7Connection(util::logging::Logger* logger,
                                                                              trelvo::accounts::Accounts accounts,
                                                                              const config::ListenerConfiguration& cfg);

}  // namespace varnel::cmd::varnel::runner
