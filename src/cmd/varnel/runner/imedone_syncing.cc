#include "cmd/varnel/runner/imedone_syncing.h"

namespace varnel::cmd::varnel::runner {

// The iMedOne clients, their appointment handlers, free-slot tasks and the
// webhook server are not part of this build yet: a configuration with an
// `imedone` section runs without them.
void runIMedOneSyncing(const util::Context&, util::TaskGroup&,
                       const std::vector<trelvo::accounts::TrelvoAPIWithPollingHandler>&,
                       const config::IMedOneConnectionConfig*, util::logging::Logger&) {}

}  // namespace varnel::cmd::varnel::runner
