/*
 * Brings the service up and down. RunAsync fits the connection caps to the descriptor limit, signs
 * in to the platform accounts, opens the MLLP listeners and adds the outgoing adapters to the
 * pollers, then spawns a pinger for each account and a polling task for each active poller. These
 * tasks share one run group, whose context ends when the caller's does. A separate teardown task
 * waits for that end, collects the group's error and throws it as the result of the run. Accounts
 * must exist before listeners and adapters, and handlers must be added before their poller runs.
 */
#include "cmd/varnel/runner/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "cmd/varnel/runner/imedone_syncing.h"
#include "cmd/varnel/runner/incoming.h"
#include "cmd/varnel/runner/polling_adapter.h"
#include "imedone/api/webhooks/webhooks.h"
#include "trelvo/api/audit.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/medical_record.h"
#include "trelvo/api/patient.h"
#include "util/errors.h"
#include "util/ipnet.h"
#include "util/logging/setup.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "util/rest/client.h"

namespace varnel::cmd::varnel::runner {

namespace api = trelvo::api;
namespace polling = trelvo::polling;
namespace slog = util::logging;
using accounts::TrelvoAPIWithPollingHandler;

namespace {

// A poller together with the signed-in client whose feeds it reads, which
// it keeps alive.
struct PollerWithClient {
  // Declared before the poller, which is built from *client: members are made in this order and
  // destroyed in reverse, so the client is there for the poller's whole life.
  std::shared_ptr<api::AuthenticatedTrelvoAPI> client;
  polling::Polling poller;
  PollerWithClient(std::shared_ptr<api::AuthenticatedTrelvoAPI> signedIn, util::persistence::ScopedState state,
                   const util::Clock& clock)
      : client(std::move(signedIn)), poller(*client, std::move(state), clock) {}
};

// Gives a reference, not a copy: a clock set in the options must outlive the runner and the
// pollers made with it.
const util::Clock& clockOf(const Options& options) {
  return options.clock != nullptr ? *options.clock : util::System();
}

// The host of "host:port" or "[host]:port".
std::string hostOf(const std::string& address) {
  // For "[::1]:2575" the bracket closes at index 4, and the three characters from index 1 give
  // "::1". The brackets must be handled first, since an IPv6 host has colons of its own.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

bool isLoopback(const std::string& address) {
  // Parsed once, at the first call. A prefix that did not parse matches nothing, so the address
  // counts as reachable from outside and the warning is given rather than left out.
  static const auto v4 = util::IPPrefix::Parse("127.0.0.0/8");
  static const auto v6 = util::IPPrefix::Parse("::1");
  std::string host = hostOf(address);
  return (v4 && v4->Contains(host)) || (v6 && v6->Contains(host));
}

// Anyone who reaches a listener that binds beyond loopback and asks for
// no client certificate can submit messages for the connection's accounts.
void warnAboutOpenListener(const std::string& connection, const std::string& bound,
                           const std::shared_ptr<const hl7::mllp::TLSSettings>& tls) {
  if (isLoopback(bound) || (tls != nullptr && tls->RequireClientCertificate())) return;
  slog::LogWarn(
      "the MLLP listener accepts messages from every peer that reaches it: it listens beyond loopback and "
      "requires no client certificate",
      {{"connection", connection}, {"addr", bound}});
}

// Descriptors that the service may need besides its servers' connections.
// The state file is rewritten through a temporary file, with its folder
// opened for the flush and listed for left-over temporary files.
constexpr uint64_t kStateFileDescriptors = 3;
// A rotation opens the next log file and lists the folder for old ones.
constexpr uint64_t kLogRotationDescriptors = 2;
// A REST request holds its handles' wake-up pair and its connection (which
// stays open for the next request), and one more while it resolves the
// host, connects or reads certificates. Each platform account's client and
// each iMedOne client may run this many at once.
constexpr uint64_t kDescriptorsPerRequest = 4;
constexpr uint64_t kRequestsAtOnce = util::rest::kDefaultMaxConcurrentRequests;
// An outgoing MLLP connection, and one more while it resolves the peer.
constexpr uint64_t kSenderDescriptors = 2;
// Error reporting sends one request at a time.
constexpr uint64_t kErrorReportingDescriptors = kDescriptorsPerRequest;
// TLS files read at start, and certificates looked up in a CA folder
// during a handshake.
constexpr uint64_t kTLSDescriptors = 3;
// The webhook server's event loop and its wake-up descriptor, and one
// more for good measure.
constexpr uint64_t kWebhookOwnDescriptors = 3;

}  // namespace

// Works from the configuration alone, because it must run before accounts, listeners or senders
// open anything. It counts what each of them may need, sets that aside from the limit and divides
// the rest among the servers. A cap stays unset when there is no server of its kind.
ConnectionCaps FitConnectionCaps(const config::Config& configuration, uint64_t limit, uint64_t openAtStart) {
  uint64_t accounts = 0, listeners = 0, senders = 0;
  for (const auto& [_, connection] : configuration.mllpConnections) {
    accounts += connection.accounts.size();
    listeners += connection.listenAddress.empty() ? 0 : 1;
    senders += connection.peerAddress.empty() ? 0 : 1;
  }
  // A set, so that entries sharing a hospital unit count once: entries for units A, A and B
  // reserve the requests of two clients, not three.
  std::set<std::string> hospitalUnits;
  bool webhook = false;
  if (const config::IMedOneConnectionConfig* imedone = configuration.IMedOneConfiguration()) {
    for (const auto& [_, entry] : imedone->TrelvoAccountByName) hospitalUnits.insert(entry.HospitalUnit);
    webhook = !imedone->ListenAddress.empty();
  }
  const uint64_t servers = listeners + (webhook ? 1 : 0);
  // Takes at least 3 for what is already open, the standard streams. With 5 open, a log file, two
  // accounts, no hospital units, one listener and one sender, the sum is 5 + 3 + 2 + 2 *
  // kRequestsAtOnce * 4 + 2 + 4 + 3, plus one server's share and the margin.
  const uint64_t reserved = std::max<uint64_t>(openAtStart, 3) + kStateFileDescriptors +
                            (configuration.LogFilePath.empty() ? 0 : kLogRotationDescriptors) +
                            (accounts + hospitalUnits.size()) * kRequestsAtOnce * kDescriptorsPerRequest +
                            senders * kSenderDescriptors + kErrorReportingDescriptors + kTLSDescriptors +
                            servers * util::kDescriptorsPerServer + (webhook ? kWebhookOwnDescriptors : 0) +
                            util::kDescriptorMargin;

  // The order matters for reading the result: listeners first, webhook last. Two listeners and a
  // webhook give three entries, of which the front is the cap for both listeners and the back the
  // webhook's. Without listeners the front would be the webhook's, hence the check below.
  std::vector<size_t> wanted(listeners, hl7::mllp::listener::Options{}.max_connections);
  if (webhook) wanted.push_back(imedone::api::webhooks::ServeOptions{}.max_connections);
  ConnectionCaps caps;
  caps.fit = util::FitCaps(limit, reserved, wanted);
  if (listeners > 0) caps.mllp = caps.fit.caps.front();
  if (webhook) caps.webhook = static_cast<unsigned>(caps.fit.caps.back());
  return caps;
}

// Computed once and then fixed: a process started on Tuesday at 10:00 gives Monday 10:00 to each
// poller, however late that poller begins. It reads the system clock, not the one in the options.
const util::Time& defaultSyncStartTime() {
  static const util::Time start = util::System().Now().Add(-std::chrono::hours(24));
  return start;
}

// Taken when the process starts.
[[maybe_unused]] static const util::Time& kProcessStart = defaultSyncStartTime();

Collaborators DefaultCollaborators() {
  Collaborators c;
  c.incomingHandler = [](Logger& logger, std::shared_ptr<accounts::Accounts> connectionAccounts,
                         const config::ListenerConfiguration& settings) {
    return NewIncomingHl7Connection(&logger, *connectionAccounts, settings);
  };
  c.pollingAdapter = [](std::shared_ptr<hl7::mllp::sender::Sender> sender, const Context& runCtx, Logger& logger,
                        const std::string& accountName, bool ignorePeerErrors,
                        const AccountSenderConfiguration& settings) {
    // Joins the connection's sender settings with the configured account and its poller entry; the
    // constructor throws when that entry carries no account.
    auto forAccount =
        std::make_shared<senderConfigurationForAccount>(settings.connection, settings.configured, settings.account);
    auto adapter =
        newPollingAdapter(std::move(sender), runCtx, logger, accountName, ignorePeerErrors, std::move(forAccount));
    // One adapter stands behind all three pointers. Which feeds really reach it is decided in
    // RunAsync by the account's polling flags.
    return OutgoingHandlers{adapter, adapter, adapter};
  };
  c.imedone = &runIMedOneSyncing;
  return c;
}

// Signs in, loads the account's resources and pairs the client with a poller. A state file that
// cannot be read, a failed sign-in or failed loading of resources throws and so stops the start;
// only a token that cannot be stored is let pass.
InitializedAccount initializeAccount(const Context& ctx, std::string_view applicationName,
                                     std::string_view applicationVersion, const util::persistence::ScopedState& state,
                                     const config::TrelvoAccount& settings, const Options& options) {
  // Only the implicit account can be without one: listed accounts fall
  // back to the built-in address.
  if (settings.endpoint.empty()) {
    throw errors::Errorf(
        "accounts: account {} has no platform address: set trelvo.endpoint to the platform's API address, an "
        "absolute http or https URL ending in \"/\", such as {}",
        settings.name, util::Quote(config::defaultAPIEndpoint));
  }
  api::TrelvoAPI client = api::NewWithRetries(
      settings.endpoint, api::ApplicationInfo{std::string(applicationName), std::string(applicationVersion)},
      std::chrono::duration_cast<std::chrono::milliseconds>(settings.RequestTimeout()),
      static_cast<int>(settings.maxRetries), api::AccountInfo{settings.name}, options.retryTiming);

  // Empty when no token is stored yet. It is passed to Authenticate along with the user name and
  // password.
  std::string storedToken;
  try {
    storedToken = state.GetAccessToken().value_or("");
  } catch (const Error& e) {
    throw errors::WithCause(fmt::format("accounts: error reading state file {}: {}", settings.name, e.Text()), e);
  }

  api::SignedIn in;
  try {
    in = client.Authenticate(ctx, settings.username, settings.password, storedToken);
  } catch (const Error& e) {
    throw errors::WithCause(fmt::format("accounts: error authenticating account {}: {}", settings.username, e.Text()),
                            e);
  }
  // Only the api field is moved out; the practice id in the same result is still read further
  // down.
  std::shared_ptr<api::AuthenticatedTrelvoAPI> signedIn = std::move(in.api);

  // A token that cannot be stored is issued again at the next start.
  try {
    state.SetAccessToken(signedIn->AccessToken);
  } catch (const Error&) {
  }

  std::vector<api::Resource> resources;
  try {
    resources = signedIn->GetResources(ctx);
  } catch (const Error& e) {
    throw errors::WithCause(
        fmt::format("accounts: loading resources failed for user {}: {}", settings.username, e.Text()), e);
  }
  InitializedAccount out;
  for (const auto& r : resources) {
    // Both must hold: a resource without an xref, or one that the user does not own, is left out
    // of the list under which InitializeAccounts registers the account.
    if (!r.xref.empty() && r.is_owner) out.ownedResourceXrefs.push_back(r.xref);
  }

  auto account = accounts::NewAccount(settings.name, in.practice_id.String(), settings.hl7_facility, signedIn);
  auto holder = std::make_shared<PollerWithClient>(signedIn, state, clockOf(options));
  // Points at the poller but shares ownership of the whole holder, so whoever keeps the poller
  // also keeps the client that it reads from.
  out.poller = std::shared_ptr<polling::Polling>(holder, &holder->poller);
  // The entry's poller is a plain pointer, valid only while out.poller or a copy of it lives.
  // InitializeAccounts keeps those in its pollers list for this reason.
  out.account = TrelvoAPIWithPollingHandler{std::move(account), out.poller.get()};
  return out;
}

// Runs account by account in the calling thread; the first that fails throws, and no partial
// result is given. Each connection gets an account set of its own, while accountList and pollers
// gather the accounts of all connections.
InitializedAccounts InitializeAccounts(const Context& ctx, Logger& logger, std::string_view applicationName,
                                       std::string_view applicationVersion, const util::persistence::State& state,
                                       const config::Config& configuration, const Options& options) {
  // Visited by name, so that every run initialises in the same order.
  auto byName = configuration.connectionsWithDefaults();
  std::vector<std::string> names;
  names.reserve(byName.size());
  for (const auto& [name, _] : byName) names.push_back(name);
  std::sort(names.begin(), names.end());

  InitializedAccounts out;
  for (const auto& name : names) {
    MLLPConnectionWithAccounts connection{name, byName.at(name), std::make_shared<accounts::Accounts>()};
    for (const auto& settings : connection.ConfiguredTrelvoAccounts()) {
      // The state is scoped by the account's name, so each account reads and writes its own token
      // and polling state within the one file.
      InitializedAccount a =
          initializeAccount(ctx, applicationName, applicationVersion, state.ScopedBy(settings.name), settings, options);
      // Zero or less counts as unset: the poller then uses its default.
      if (auto interval = configuration.PollingInterval(); interval && interval->count() > 0) {
        a.poller->SyncInterval = *interval;
      }
      connection.accounts->AddWithResourceXrefs(a.account, a.ownedResourceXrefs);
      out.accountList.push_back(a.account);
      // Moved only after the entry was copied twice above: moving a shared pointer leaves the
      // poller at its address, so the plain pointers in those copies stay valid.
      out.pollers.push_back(std::move(a.poller));
    }
    out.connections.push_back(std::move(connection));
  }
  for (const auto& connection : out.connections) connection.accounts->LogXrefMap(logger);
  return out;
}

// Has no normal return: it ends by throwing, either the reason of the cancelled run or the error
// of a failed ping. The first wait is kFirstPingDelay, each later one the interval that the last
// reply named.
void pingAccount(const Context& ctx, const TrelvoAPIWithPollingHandler& account, const util::Clock& clock) {
  util::Clock::Duration wait = kFirstPingDelay;
  for (;;) {
    // False means that the context ended during the wait, so no further ping is sent once the run
    // is over.
    if (!clock.SleepFor(ctx, wait)) {
      const Error* reason = ctx.Reason();
      throw reason != nullptr ? *reason : util::ErrCanceled;
    }
    api::PingResult result = account.account->platform->RegistrationPing(ctx);
    if (result.error) throw errors::WithCause(result.error->Text(), *result.error);
    // A reply that names no positive interval must not make the pinger spin.
    wait = result.interval.count() > 0 ? result.interval : api::defaultPingInterval;
  }
}

// Runs one account's feeds until the context ends. A real failure goes to the log, then to the
// platform, and is then thrown into the run group, where teardown picks it up.
void startPolling(const Context& ctx, const TrelvoAPIWithPollingHandler& account, Logger& logger) {
  try {
    account.poller->Run(ctx, defaultSyncStartTime());
  } catch (const Error& e) {
    // A fetch or item cut short by the end of the run is the shutdown, not
    // a failure of the feed.
    if (ctx.Done()) return;
    Error wrapped = errors::Wrap(e, "error during polling");
    logger.Error(wrapped.Text());
    // A report that fails is dropped, so that the thrown error is still the polling error and not
    // that of the report.
    try {
      account.account->platform->PingWithError(ctx, wrapped);
    } catch (const Error&) {
    }
    throw wrapped;
  }
}

// The clock is taken from the member options_, since the parameter has been moved from by then;
// options_ must therefore be declared before clock_.
Runner::Runner(std::string version, std::shared_ptr<const config::Config> configuration, std::shared_ptr<Logger> logger,
               Collaborators collaborators, Options options)
    : configuration_(std::move(configuration)),
      logger_(std::move(logger)),
      version_(std::move(version)),
      collaborators_(std::move(collaborators)),
      options_(std::move(options)),
      clock_(clockOf(options_)) {}

// The order is needed because the tasks use this object's members. The group is stopped first,
// then teardown is waited for, which itself waits on the group, then the listeners, and only then
// is the group destroyed. When RunAsync threw early, there is no teardown to lock and the
// remaining steps still end what was started.
Runner::~Runner() {
  if (run_group_) run_group_->Stop();
  if (auto teardown = teardown_.lock()) teardown->Wait();
  for (auto& l : listeners_) l->Wait();
  run_group_.reset();
}

Logger& Runner::effectiveLogger() const { return slog::OrNop(logger_.get()); }

std::optional<std::string> Runner::ListenAddr(const std::string& connectionName) const {
  auto it = listen_addrs_.find(connectionName);
  if (it == listen_addrs_.end()) return std::nullopt;
  return it->second;
}

// Does all set-up before it returns, so a bad account or an address that cannot be bound throws
// here. What was started until then is left to the destructor. The returned group holds only the
// teardown task, and waiting on it gives the end of the run.
std::shared_ptr<util::TaskGroup> Runner::RunAsync(const Context& ctx) {
  Logger& logger = effectiveLogger();
  logger.Infof("starting {} {}", application_name_, version_);

  // Connections that take every descriptor would make the state file, the
  // log or a platform request fail, and with them the service.
  const util::FileLimit files = util::RaiseFileLimit();
  // Uses the limit after raising it, and counts the open descriptors before the state file, the
  // accounts and the servers add theirs, which the reserve already covers.
  caps_ = FitConnectionCaps(*configuration_, files.soft, util::OpenDescriptors());
  if (caps_.fit.lowered) {
    std::vector<util::logging::Attr> chosen;
    if (caps_.mllp) chosen.emplace_back("mllpMaxConnections", *caps_.mllp);
    if (caps_.webhook) chosen.emplace_back("webhookMaxConnections", *caps_.webhook);
    util::WarnLoweredCaps(files.soft, caps_.fit, std::move(chosen));
  }

  util::persistence::State state = util::persistence::NewJSONFileState(configuration_->TrelvoStateFilePath());

  // Made before the accounts are initialised, so that the end of the caller's context also cuts
  // short a sign-in in progress.
  run_group_ = std::make_unique<util::TaskGroup>(ctx);
  const Context& runCtx = run_group_->Ctx();

  initialized_ = InitializeAccounts(runCtx, logger, application_name_, version_, state, *configuration_, options_);

  // An empty function leaves this part out. The configuration is passed on as a pointer, which may
  // be null when no such connection is configured.
  if (collaborators_.imedone) {
    collaborators_.imedone(runCtx, *run_group_, initialized_.accountList, configuration_->IMedOneConfiguration(),
                           logger, caps_.webhook.value_or(imedone::api::webhooks::ServeOptions{}.max_connections));
  }

  for (const auto& connection : initialized_.connections) {
    auto [listening, listenerSettings] = connection.settings.ListenerConfiguration();
    if (listening) {
      // A configured listener without a handler stops the start, rather than leaving the
      // connection closed unnoticed.
      if (!collaborators_.incomingHandler) throw Error("runner: incoming message handling is not part of this build");
      auto handler = collaborators_.incomingHandler(logger, connection.accounts, listenerSettings);
      hl7::mllp::listener::Options listenerOptions;
      listenerOptions.max_connections = caps_.mllp.value_or(listenerOptions.max_connections);
      auto listener =
          hl7::mllp::listener::New(listenerSettings.ListenAddress(), &logger, std::move(handler), listenerOptions);
      std::string bound;
      try {
        bound = listener->Listen(runCtx, *run_group_, listenerSettings.TLSConfig());
      } catch (const Error& e) {
        throw errors::WithCause(
            fmt::format("starting MLLP listener failed for connection '{}': {}", connection.ConnectionName, e.Text()),
            e);
      }
      // Recorded only once listening has succeeded, so ListenAddr gives nothing for a connection
      // that is not open.
      listen_addrs_[connection.ConnectionName] = bound;
      listeners_.push_back(std::move(listener));
      warnAboutOpenListener(connection.ConnectionName, bound, listenerSettings.TLSConfig());
    }

    auto [sending, senderSettings] = connection.settings.SenderConfiguration();
    if (!sending) continue;
    if (!collaborators_.pollingAdapter) throw Error("runner: the outgoing HL7 adapter is not part of this build");
    // The reply time-out is fixed; acknowledge_timeout_seconds is only
    // stored, so that a file written for it behaves the same everywhere.
    senders_.push_back(hl7::mllp::sender::MakeOutgoingHL7Connection(
        senderSettings.PeerAddress(), senderSettings.Encoder(), senderSettings.TLSConfig(), options_.sender));
    // One sender serves all accounts of the connection. The reference is used only within this
    // pass, before the next push_back could move the elements; each adapter takes a shared pointer
    // of its own.
    const std::shared_ptr<hl7::mllp::sender::Sender>& sender = senders_.back();
    for (const auto& configured : connection.ConfiguredTrelvoAccounts()) {
      auto account = connection.accounts->ByName(configured.name);
      if (!account) continue;
      OutgoingHandlers handlers =
          collaborators_.pollingAdapter(sender, runCtx, logger, configured.name, senderSettings.IgnorePeerErrors(),
                                        AccountSenderConfiguration{senderSettings, configured, *account});
      polling::Polling& poller = *account->poller;
      // Needs both the account's flag and a handler, since a collaborator may leave out any of the
      // three.
      if (configured.AppointmentsPollingEnabled && handlers.appointments) {
        poller.AddAppointmentUpdateHandler(handlers.appointments);
      }
      if (configured.MedicalRecordsPollingEnabled && handlers.medicalRecords) {
        poller.AddMedicalRecordUpdateHandler(handlers.medicalRecords);
      }
      if (configured.PatientsPollingEnabled && handlers.patients) {
        poller.AddPatientUpdateHandler(handlers.patients);
      }
    }
  }

  // A loop of its own, after all connections are wired: whether a poller is active is asked, and
  // its feeds are started, only when its handlers are in place.
  for (const auto& account : initialized_.accountList) {
    run_group_->Spawn([this, account](const Context& c) { pingAccount(c, account, clock_); });
    if (account.poller->IsActive()) {
      run_group_->Spawn([this, account](const Context& c) { startPolling(c, account, effectiveLogger()); });
    }
  }

  // A group apart from the run group, because teardown waits for the run group and would otherwise
  // wait for itself. The member keeps only a weak pointer, so the caller owns the group.
  auto teardown = std::make_shared<util::TaskGroup>();
  teardown_ = teardown;
  teardown->Spawn([this](const Context&) { this->teardown(); });
  return teardown;
}

// Always ends by throwing, even after an orderly stop, so whoever waits on the returned group
// learns why the run ended. The text is wrapped with "runner shutdown".
void Runner::teardown() {
  const Context& runCtx = run_group_->Ctx();
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies this local condition and the predicate is never true, so only a stop
    // request ends the wait; one made earlier ends it at once.
    cv.wait(lock, runCtx.StopToken(), [] { return false; });
  }
  // The tasks are waited for before the listeners, and the error is kept until both are done, so
  // that no connection is still being served when the run is reported as over.
  ErrorPtr err = run_group_->Wait();
  for (auto& l : listeners_) l->Wait();
  // Without a task error the run ended because its parent context did.
  if (!err) {
    const Error* reason = runCtx.Reason();
    throw errors::Wrap(reason != nullptr ? *reason : util::ErrCanceled, "runner shutdown");
  }
  throw errors::Wrap(*err, "runner shutdown");
}

// A logger in the options wins over the configuration's log settings. The configuration is read
// for the logger before it is moved into the runner.
std::shared_ptr<Runner> New(std::string_view version, std::shared_ptr<const config::Config> configuration,
                            Collaborators collaborators, Options options) {
  std::shared_ptr<Logger> logger = options.logger;
  if (!logger) {
    logger = slog::MakeLogger(configuration->LogFilePath, configuration->LogFileCount, configuration->LogJSON);
  }
  return std::make_shared<Runner>(std::string(version), std::move(configuration), std::move(logger),
                                  std::move(collaborators), std::move(options));
}

}  // namespace varnel::cmd::varnel::runner
