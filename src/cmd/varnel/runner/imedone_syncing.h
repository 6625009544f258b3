// The iMedOne integration's start-up inside the service: called once by the
// runner after the accounts are signed in and before any MLLP listener or
// outgoing handler is set up, so that its appointment handlers run first.
#pragma once

#include <vector>

#include "cmd/varnel/config/config.h"
#include "trelvo/accounts/accounts.h"
#include "util/context.h"
#include "util/logging/logger.h"
#include "util/taskgroup.h"

namespace varnel::cmd::varnel::runner {

// Does nothing without iMedOne settings. Throws what ends start-up.
void runIMedOneSyncing(const util::Context& runCtx, util::TaskGroup& runGroup,
                       const std::vector<trelvo::accounts::TrelvoAPIWithPollingHandler>& accountList,
                       const config::IMedOneConnectionConfig* settings, util::logging::Logger& logger);

}  // namespace varnel::cmd::varnel::runner
