// The entry of the varnel service: error reporting, the command line, the
// working directory, the configuration, the runner, and the exit path that
// logs, reports and ends the process on the first error.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varnel/config/config.h"
#include "servicewrapper/servicewrapper.h"
#include "util/clock.h"

namespace varnel::cmd::varnel {

inline constexpr std::string_view programName = "varnel";
inline constexpr std::string_view sentryEnvironment = "development";
// The built-in error-reporting DSN, a build setting (empty unless the
// build names one: then nothing is reported unless SENTRY_DSN is set).
extern const std::string_view sentryDSNDefault;

// Makes the runner from the program version and the configuration.
using RunnerFactory = std::function<std::shared_ptr<servicewrapper::AsyncRunner>(
    std::string_view version, std::shared_ptr<const config::Config> configuration)>;

struct Program {
  RunnerFactory newRunner;
  // The DSN used when SENTRY_DSN is not set.
  std::string dsnDefault = std::string(sentryDSNDefault);
  // The clock of the exit path's one-second wait for error reports.
  const util::Clock* clock = nullptr;
  // Where help and version go (nullptr: standard output).
  std::ostream* out = nullptr;
  // Ends the process after the exit path (nullptr: std::_Exit, so that no
  // destructor runs under threads of the service that may still run).
  std::function<void(int)> exit;
};

// Runs the program with the command line (without the program name) and
// the process environment, and returns the exit code: 0 for help, version
// and a run that ended without error, 3 for an unknown command. Any other
// failure takes the exit path ("exit" record, error report, at most one
// second's wait for it) and ends with program.exit(1); when that returns,
// so does Main, with 1.
int Main(const std::vector<std::string>& args, const Program& program);

}  // namespace varnel::cmd::varnel
