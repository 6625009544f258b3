// The run of the varnel service: it opens the state file, signs in every
// configured platform account, starts the iMedOne integration, one MLLP
// listener per connection with a listen address, one outgoing sender per
// connection with a peer address (whose handlers it registers with the
// pollers of the connection's accounts), and one pinger and one poller per
// account. Everything long-running is a task of one run group; the first
// task that fails ends the run context, and the teardown group yields the
// error that stopped the service once every task and listener has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-adapter/sender_settings.h"
#include "cmd/varnel/config/config.h"
#include "hl7/mllp/listener/listener.h"
#include "hl7/mllp/sender/sender.h"
#include "servicewrapper/servicewrapper.h"
#include "trelvo/accounts/accounts.h"
#include "trelvo/api/api.h"
#include "trelvo/polling/polling.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/file_limit.h"
#include "util/logging/logger.h"
#include "util/persistence/state.h"
#include "util/taskgroup.h"
#include "util/time.h"

namespace varnel::cmd::varnel::runner {

using util::Context;
using util::logging::Logger;
namespace accounts = trelvo::accounts;

inline constexpr std::string_view kApplicationName = "Varnel";
// The first status ping of an account goes out this long after start-up.
inline constexpr std::chrono::seconds kFirstPingDelay{60};

// An MLLP connection with its settings and its initialised accounts.
struct MLLPConnectionWithAccounts {
  std::string ConnectionName;
  config::mllpConnectionConfigWithDefaults settings;
  std::shared_ptr<accounts::Accounts> accounts;

  accounts::Accounts& Accounts() const { return *accounts; }
  // The connection's configured accounts, in their sorted order.
  const std::vector<config::TrelvoAccount>& ConfiguredTrelvoAccounts() const { return settings.connection.accounts; }
};

// One account of a connection as its outgoing adapter needs it: the
// connection's sender settings, the configured account and the initialised
// one.
struct AccountSenderConfiguration {
  config::SenderConfiguration connection;
  config::TrelvoAccount configured;
  accounts::TrelvoAPIWithPollingHandler account;
};

// The outgoing handlers of one account; the runner registers each with the
// account's poller when the account polls that feed. One object may serve
// all three.
struct OutgoingHandlers {
  std::shared_ptr<trelvo::polling::AppointmentUpdateHandler> appointments;
  std::shared_ptr<trelvo::polling::MedicalRecordUpdateHandler> medicalRecords;
  std::shared_ptr<trelvo::polling::PatientUpdateHandler> patients;
};

// The iMedOne start-up: run context, run group, account list, the iMedOne
// settings (none without an `imedone` section), the effective logger, the
// webhook server's connection cap. Throws what ends start-up.
using IMedOneStartup = std::function<void(const Context& runCtx, util::TaskGroup& runGroup,
                                          const std::vector<accounts::TrelvoAPIWithPollingHandler>& accountList,
                                          const config::IMedOneConnectionConfig* settings, Logger& logger,
                                          unsigned webhookMaxConnections)>;

// What the runner makes its per-connection and per-account handlers with.
struct Collaborators {
  // The incoming handler of a connection with a listen address: the
  // runner's logger, the connection's accounts, its listener settings.
  std::function<std::shared_ptr<hl7::mllp::listener::MessageHandler>(
      Logger& logger, std::shared_ptr<accounts::Accounts> connectionAccounts,
      const config::ListenerConfiguration& settings)>
      incomingHandler;
  // The outgoing adapter of an account of a connection with a peer
  // address, bound to the connection's sender and the run context.
  std::function<OutgoingHandlers(std::shared_ptr<hl7::mllp::sender::Sender> sender, const Context& runCtx,
                                 Logger& logger, const std::string& accountName, bool ignorePeerErrors,
                                 const AccountSenderConfiguration& settings)>
      pollingAdapter;
  IMedOneStartup imedone;
};

// The collaborators of this build: the incoming handler, the outgoing
// adapter and the iMedOne start-up.
Collaborators DefaultCollaborators();

// Seams of the runner's time and its platform clients, for tests.
struct Options {
  // Pinger waits and poller ticks; null: the real clock.
  const util::Clock* clock = nullptr;
  // The platform clients' retry clock and pause.
  trelvo::api::RetryTiming retryTiming{};
  // Used instead of the logger that New builds (which also sets up the
  // process-wide logging).
  std::shared_ptr<Logger> logger;
  // The outgoing connections' reply time-out and pauses: fixed, whatever
  // the configuration file says.
  hl7::mllp::sender::Options sender{};
};

// The connection caps of the service's servers under its open-file limit.
struct ConnectionCaps {
  std::optional<size_t> mllp;       // of each MLLP listener; none without one
  std::optional<unsigned> webhook;  // of the iMedOne webhook server, in all; none without it
  // The wanted and fitted caps (the MLLP listeners' first), the reserve.
  util::FittedCaps fit;
};

// Fits the default connection caps of the configuration's MLLP listeners
// and iMedOne webhook server into the open-file limit, beside descriptors
// for everything else the service opens: what it holds when the run
// starts (openAtStart: the standard streams, the log file), the state file
// and its temporary file, the log rotation, the requests that each
// platform account's client and each iMedOne client may run at once, the
// outgoing MLLP connections, error reporting, TLS files, the listening
// sockets, the webhook server's own descriptors and a margin. Caps the limit
// cannot hold are lowered in proportion (util::FitCaps).
ConnectionCaps FitConnectionCaps(const config::Config& configuration, uint64_t limit, uint64_t openAtStart);

// What account initialisation gives. The pollers are owned here; the
// account list and the connections' account sets refer to them.
struct InitializedAccounts {
  std::vector<MLLPConnectionWithAccounts> connections;
  std::vector<accounts::TrelvoAPIWithPollingHandler> accountList;
  std::vector<std::shared_ptr<trelvo::polling::Polling>> pollers;
};

struct InitializedAccount {
  accounts::TrelvoAPIWithPollingHandler account;
  std::vector<std::string> ownedResourceXrefs;
  std::shared_ptr<trelvo::polling::Polling> poller;
};

// Signs in every account of every connection (connections by name, each
// connection's accounts in configured order) and sets each poller's
// interval. The first failure is thrown unchanged.
InitializedAccounts InitializeAccounts(const Context& ctx, Logger& logger, std::string_view applicationName,
                                       std::string_view applicationVersion, const util::persistence::State& state,
                                       const config::Config& configuration, const Options& options = {});

// Makes the account's platform client, signs in with the stored access
// token, stores the new one, loads the calendar resources and makes the
// account and its poller (no handlers, no interval).
InitializedAccount initializeAccount(const Context& ctx, std::string_view applicationName,
                                     std::string_view applicationVersion, const util::persistence::ScopedState& state,
                                     const config::TrelvoAccount& settings, const Options& options = {});

// Sends the account's status ping first 60 seconds after the start, then
// at the interval each reply names (60 seconds for none, zero or less).
// Throws the first failing ping's error, or the context's error when it
// ends.
void pingAccount(const Context& ctx, const accounts::TrelvoAPIWithPollingHandler& account,
                 const util::Clock& clock = util::System());

// Runs the account's poller until the context ends. A failure is thrown as
// "error during polling: %w" after it was logged and reported once to the
// platform; a failure caused by the end of the context is the shutdown and
// ends the task quietly.
void startPolling(const Context& ctx, const accounts::TrelvoAPIWithPollingHandler& account, Logger& logger);

// The moment 24 hours before the process started.
const util::Time& defaultSyncStartTime();

class Runner final : public servicewrapper::AsyncRunner {
 public:
  Runner(std::string version, std::shared_ptr<const config::Config> configuration, std::shared_ptr<Logger> logger,
         Collaborators collaborators, Options options);
  // Stops the run and joins every task and listener.
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the service; returns the teardown group, whose Wait gives
  // "runner shutdown: %w" with the error that stopped the service. Throws
  // a start-up error (tasks started before it keep running until the
  // runner goes).
  std::shared_ptr<util::TaskGroup> RunAsync(const Context& ctx) override;

  // The address that the connection's listener bound; none when the
  // connection has no listener.
  std::optional<std::string> ListenAddr(const std::string& connectionName) const;

  // The initialised accounts, connection by connection (empty before
  // RunAsync).
  const std::vector<accounts::TrelvoAPIWithPollingHandler>& AccountList() const { return initialized_.accountList; }
  const std::vector<MLLPConnectionWithAccounts>& Connections() const { return initialized_.connections; }

 private:
  Logger& effectiveLogger() const;
  void teardown();

  std::shared_ptr<const config::Config> configuration_;
  std::shared_ptr<Logger> logger_;
  std::string application_name_{kApplicationName};
  std::string version_;
  Collaborators collaborators_;
  Options options_;
  const util::Clock& clock_;

  // Written by RunAsync before the tasks that read them start.
  std::map<std::string, std::string> listen_addrs_;
  ConnectionCaps caps_;
  InitializedAccounts initialized_;
  std::vector<std::shared_ptr<hl7::mllp::sender::Sender>> senders_;
  std::vector<std::unique_ptr<hl7::mllp::listener::Listener>> listeners_;
  std::weak_ptr<util::TaskGroup> teardown_;
  // Declared last: it goes first, before what its tasks use.
  std::unique_ptr<util::TaskGroup> run_group_;
};

// Makes the runner; builds the process logger (which becomes the
// process-wide default) unless the options bring one.
std::shared_ptr<Runner> New(std::string_view version, std::shared_ptr<const config::Config> configuration,
                            Collaborators collaborators = DefaultCollaborators(), Options options = {});

}  // namespace varnel::cmd::varnel::runner
