/*
 * Builds the standard error handler, joins it with a file handler when a path is given, and
 * installs the result as the process default before the adapter is returned.
 */
#include "util/logging/setup.h"

#include "util/logging/handlers.h"
#include "util/logging/rotating.h"
#include "util/logging/slogmulti/fanout.h"

namespace varnel::util::logging {

std::shared_ptr<Logger> MakeLogger(const std::string& log_file_path, std::optional<int64_t> log_file_count, bool json,
                                   const Clock& clock) {
  int64_t backups = log_file_count.value_or(kDefaultLogFileBackups);
  std::shared_ptr<Handler> handler = handlerForJSON(std::make_shared<StandardErrorWriter>(), json);
  if (!log_file_path.empty()) {
    auto file = std::make_shared<RotatingFileWriter>(log_file_path, backups, clock);
    // Fanout calls its handlers in list order, so standard error gets a record first.
    handler = slogmulti::Fanout({handler, handlerForJSON(file, json)});
  }
  SetDefault(std::move(handler));
  return std::make_shared<StandardLogger>(false);
}

}  // namespace varnel::util::logging
