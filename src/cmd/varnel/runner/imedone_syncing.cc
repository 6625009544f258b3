/*
 * Ties each account that has an iMedOne entry to the client of its hospital unit. Such an account
 * gets an appointment handler on its poller and a background task whose updater reads free slots
 * through an adapter over that client. The same loop collects the accounts for a single webhook
 * server, which starts last and only if a listen address is set. The spawned tasks own what they
 * use through shared pointers, because the start-up function returns while they run.
 */
#include "cmd/varnel/runner/imedone_syncing.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "hl7/xrefPrefix/xref_prefix.h"
#include "imedone/api/api.h"
#include "imedone/api/webhooks/webhooks.h"
#include "imedone/callbacks/callbacks.h"
#include "imedone/pollingAdapter/polling_adapter.h"

namespace varnel::cmd::varnel::runner {

namespace {

namespace availabilities = trelvo::availabilities;

// The free slots of one hospital unit's iMedOne.
class imedOneFreeSlotsAdapter final : public availabilities::ExternalAvailabilityProvider {
 public:
  imedOneFreeSlotsAdapter(std::shared_ptr<imedone::api::API> client, std::string externalSystemIdentifier)
      : client_(std::move(client)), external_system_identifier_(std::move(externalSystemIdentifier)) {}

  // Reduces the client's answer to its bare times, in the order received. An error from the client
  // isn't caught here and reaches the updater.
  std::vector<util::Time> FreeSlots(const util::Context& ctx, const std::string& appointmentType,
                                    const util::Time& start, const util::Time& end) override {
    imedone::api::FreeSlotsRequest request;
    request.AppointmentType = appointmentType;
    request.StartDateTime = {start};
    request.EndDateTime = {end};
    request.ExternalSystemIdentifier = external_system_identifier_;
    imedone::api::FreeSlotsResponse response = client_->FreeSlots(ctx, request);
    std::vector<util::Time> slots;
    slots.reserve(response.FreeSlotList.size());
    for (const auto& slot : response.FreeSlotList) slots.push_back(slot.time);
    return slots;
  }

 private:
  std::shared_ptr<imedone::api::API> client_;
  std::string external_system_identifier_;
};

// The predicate is never true and nobody else can notify the local condition variable, so only the
// end of the context is left to finish the wait.
void waitUntilDone(const util::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  util::WaitFor(ctx, cv, lock, [] { return false; });
}

}  // namespace

void freeSlotTask(const util::Context& ctx, availabilities::Updater& updater,
                  const std::function<void(const util::Context&, const Error&)>& pingWithError) {
  try {
    updater.Run(ctx);
  } catch (const Error& e) {
    // Stopped with the rest of the service: nothing to report.
    if (ctx.Done()) return;
    try {
      pingWithError(ctx, e);
    } catch (const Error&) {
    }
    // Rethrows the updater's error, not the one from the ping: the inner handler has ended by now,
    // so the outer exception is the current one again.
    throw;
  }
}

void runIMedOneSyncing(const util::Context& runCtx, util::TaskGroup& runGroup,
                       const std::vector<trelvo::accounts::TrelvoAPIWithPollingHandler>& accountList,
                       const config::IMedOneConnectionConfig* settings, util::logging::Logger& logger,
                       unsigned webhookMaxConnections) {
  if (settings == nullptr) return;
  const config::IMedOneConnectionConfig& s = *settings;
  const hl7::xrefPrefix::XrefPrefix prefix = hl7::xrefPrefix::XrefPrefix::New(s.ExternalSystemIdentifier);

  std::map<std::string, std::shared_ptr<imedone::api::API>> clients;
  std::vector<imedone::callbacks::AccountAppointmentTypes> callbackAccounts;
  for (const auto& account : accountList) {
    // Matched by account name. Accounts without an entry are skipped, and an entry whose name fits
    // no account has no effect and isn't logged.
    auto entry = s.TrelvoAccountByName.find(account.AccountName());
    if (entry == s.TrelvoAccountByName.end()) continue;
    const config::IMedOneTrelvoAccount& e = entry->second;

    // The lookup inserts a null pointer for a new unit, and the reference lets the assignment
    // below fill that map slot. Two accounts of unit "H1" thus make one client: the second finds
    // it already set.
    std::shared_ptr<imedone::api::API>& client = clients[e.HospitalUnit];
    if (!client) {
      client = std::make_shared<imedone::api::API>(
          imedone::api::New(runCtx, s.Username, s.Password, e.HospitalUnit, s.BaseAPIEndpoint, logger));
    }

    account.poller->AddAppointmentUpdateHandler(
        imedone::pollingAdapter::New(client, account.account->platform, s.ExternalSystemIdentifier,
                                     s.PatientIdentifierSystem, e.AppointmentTypes, prefix));

    // The set drops repeated appointment types and their order, while the handler above and the
    // webhook list below receive them as configured.
    auto updater = std::make_shared<availabilities::Updater>(availabilities::NewUpdater(
        std::make_shared<imedOneFreeSlotsAdapter>(client, s.ExternalSystemIdentifier), account.account->platform,
        std::set<std::string>(e.AppointmentTypes.begin(), e.AppointmentTypes.end()), s.PollRangeInDays,
        s.PollMaxRangeInDays, s.PollDelayInMilliseconds));
    // Updater and account are captured by value since the loop moves on before the task ends. The
    // inner callback may hold a reference because it's used only while freeSlotTask runs, within
    // the life of the outer lambda.
    runGroup.Spawn([updater, account](const util::Context& ctx) {
      freeSlotTask(ctx, *updater, [&account](const util::Context& c, const Error& err) {
        account.account->platform->PingWithError(c, err);
      });
    });

    callbackAccounts.push_back({account.account->platform, e.AppointmentTypes});
  }

  // Without an address only the webhook server is left out; the handlers and free-slot tasks set
  // up above stay active.
  if (s.ListenAddress.empty()) return;
  imedone::api::webhooks::ServeOptions options;
  options.allowed_peers = s.allowed_peers;
  options.max_connections = webhookMaxConnections;
  std::shared_ptr<imedone::api::webhooks::Server> server =
      imedone::api::webhooks::Serve(runCtx, imedone::callbacks::New(callbackAccounts, s.ExternalSystemIdentifier),
                                    s.ListenAddress, logger, std::move(options));
  logger.Infof("listening for incoming iMedOne requests on {}", server->Address());
  // The server lives until the run ends; the task holds it and closes it
  // then, so the run group's end waits for the requests in progress.
  runGroup.Spawn([server](const util::Context& ctx) {
    waitUntilDone(ctx);
    server->Close();
  });
}

}  // namespace varnel::cmd::varnel::runner
