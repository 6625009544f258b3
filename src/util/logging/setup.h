// The service's logging set-up: every record goes to standard error and,
// when a log file is configured, also to the rotating log file, both in the
// same form (text lines or JSON lines).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/clock.h"
#include "util/logging/logger.h"

namespace varnel::util::logging {

// Rotated log files kept when the configuration names no count.
inline constexpr int64_t kDefaultLogFileBackups = 3;

// Builds the structured logger (standard error first, then the file when
// log_file_path is not empty; rotated files kept: log_file_count, 3 when
// absent, 0 keeps all), makes it the process-wide default, routes the
// standard text logger into it, and returns the Logger adapter (debug off).
// It cannot fail: a log file that cannot be opened shows up when records are
// written (reported once on standard error). The clock names rotated files.
std::shared_ptr<Logger> MakeLogger(const std::string& log_file_path, std::optional<int64_t> log_file_count, bool json,
                                   const Clock& clock = System());

}  // namespace varnel::util::logging
