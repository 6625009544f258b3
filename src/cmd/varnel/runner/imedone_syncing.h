// The iMedOne integration's start-up inside the service: called once by the
// runner after the accounts are signed in and before any MLLP listener or
// outgoing handler is set up, so that its appointment handlers run first.
#pragma once

#include <functional>
#include <vector>

#include "cmd/varnel/config/config.h"
#include "trelvo/accounts/accounts.h"
#include "trelvo/availabilities/availabilities.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logging/logger.h"
#include "util/taskgroup.h"

namespace varnel::cmd::varnel::runner {

// Does nothing without iMedOne settings. For every account of the list
// with an `imedone.account` entry, in list order: the hospital unit's
// iMedOne client (one per unit, shared), the account's iMedOne appointment
// handler registered with its poller, and its free-slot task in the run
// group. With a listen address, then the webhook server over those
// accounts (serving at most webhookMaxConnections at once), beside the run
// group until the run context ends. Throws what
// ends start-up (a client that cannot be made, an address that cannot be
// bound); tasks already started keep running.
void runIMedOneSyncing(const util::Context& runCtx, util::TaskGroup& runGroup,
                       const std::vector<trelvo::accounts::TrelvoAPIWithPollingHandler>& accountList,
                       const config::IMedOneConnectionConfig* settings, util::logging::Logger& logger,
                       unsigned webhookMaxConnections);

// The free-slot task of one account: runs the updater; a failure is
// reported once with pingWithError (whose own failure is ignored) and
// thrown, which ends the run. The end of the context is the shutdown and
// ends the task quietly, without a report.
void freeSlotTask(const util::Context& ctx, trelvo::availabilities::Updater& updater,
                  const std::function<void(const util::Context&, const Error&)>& pingWithError);

}  // namespace varnel::cmd::varnel::runner
