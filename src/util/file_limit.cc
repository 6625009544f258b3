/*
 * Raises the soft descriptor limit, counts the descriptors the process holds, and shrinks
 * connection caps that do not fit. FitCaps takes a limit in the form RaiseFileLimit returns, plus
 * a reserve the caller chooses, and its result feeds WarnLoweredCaps, which derives the limit to
 * advise from the total needed. kUnlimited stands for no bound in all of them, so sums stop at it
 * instead of wrapping to a small number.
 */
#include "util/file_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <string>

#include "util/errors.h"

namespace varnel::util {

namespace {

uint64_t FromRlim(rlim_t value) { return value == RLIM_INFINITY ? kUnlimited : static_cast<uint64_t>(value); }

logging::Value LimitValue(uint64_t value) {
  if (value == kUnlimited) return std::string("unlimited");
  return value;
}

// The comparison subtracts from the maximum, so the test itself cannot wrap.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > kUnlimited - b ? kUnlimited : a + b; }

}  // namespace

FileLimit RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logging::LogWarn("cannot read the open-file limit", {{"error", errors::ErrnoText(errno)}});
    // With an unlimited value FitCaps keeps every wanted cap, since no saturated sum exceeds it.
    return FileLimit{kUnlimited, kUnlimited, kUnlimited};
  }
  // soft begins as the current value, so a failed setrlimit still leaves the true number to log
  // and return.
  FileLimit out{FromRlim(limit.rlim_cur), FromRlim(limit.rlim_cur), FromRlim(limit.rlim_max)};
  std::optional<std::string> failed;
  if (limit.rlim_cur != limit.rlim_max) {
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      out.soft = out.hard;
    } else {
      failed = errors::ErrnoText(errno);
    }
  }
  std::vector<logging::Attr> attrs{
      {"soft", LimitValue(out.soft)}, {"hard", LimitValue(out.hard)}, {"softAtStart", LimitValue(out.soft_at_start)}};
  if (failed) attrs.emplace_back("error", *failed);
  logging::LogInfo("open-file limit", std::move(attrs));
  return out;
}

uint64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 3;
  uint64_t entries = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are no descriptors.
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(dir);
  // The listing's own descriptor is among them.
  return entries > 3 ? entries - 1 : 3;
}

FittedCaps FitCaps(uint64_t limit, uint64_t reserved, std::span<const size_t> wanted) {
  FittedCaps out;
  out.caps.assign(wanted.begin(), wanted.end());
  out.reserved = reserved;
  uint64_t sum = 0;
  for (size_t w : wanted) sum = SaturatingAdd(sum, w);
  out.needed = SaturatingAdd(reserved, sum);
  if (sum == 0 || limit >= out.needed) return out;
  out.lowered = true;
  // A reserve at or above the limit leaves no room; a plain subtraction would wrap to a huge one.
  const uint64_t room = limit > reserved ? limit - reserved : 0;
  // A cap whose share falls below its floor takes the floor out of the
  // room, and the others share what is left; each round fixes at least one
  // cap or ends.
  std::vector<bool> floored(out.caps.size(), false);
  // With limit 200, reserve 100 and wanted caps 1000 and 20, the room is 100. The first round
  // gives 98 and 1; the second is below its floor and becomes 16. The next round shares the
  // remaining 84 among the rest, so the first cap ends at 84.
  for (;;) {
    uint64_t restWanted = 0, restRoom = room;
    for (size_t i = 0; i < out.caps.size(); ++i) {
      if (!floored[i]) {
        restWanted += wanted[i];
      } else {
        restRoom = restRoom > out.caps[i] ? restRoom - out.caps[i] : 0;
      }
    }
    bool raised = false;
    for (size_t i = 0; i < out.caps.size(); ++i) {
      if (floored[i]) continue;
      // restRoom < restWanted, so the share is below the wanted cap.
      out.caps[i] =
          static_cast<size_t>(std::floor(static_cast<long double>(wanted[i]) * static_cast<long double>(restRoom) /
                                         static_cast<long double>(restWanted)));
      const size_t floor = std::min(wanted[i], kMinConnectionCap);
      if (out.caps[i] < floor) {
        out.caps[i] = floor;
        floored[i] = true;
        raised = true;
      }
    }
    if (!raised) break;
  }
  return out;
}

uint64_t AdvisedFileLimit(uint64_t needed) {
  constexpr uint64_t kStep = 1024;
  // Rounding up this close to the maximum would wrap. Below that, 1120 becomes 2048 and 1024 stays
  // 1024.
  if (needed > kUnlimited - kStep) return kUnlimited;
  return (needed + kStep - 1) / kStep * kStep;
}

void WarnLoweredCaps(uint64_t limit, const FittedCaps& fit, std::vector<logging::Attr> caps) {
  std::vector<logging::Attr> attrs{{"limit", LimitValue(limit)}, {"reserved", fit.reserved}};
  for (auto& a : caps) attrs.push_back(std::move(a));
  attrs.emplace_back("LimitNOFILE", AdvisedFileLimit(fit.needed));
  logging::LogWarn("open-file limit too low for the default connection caps: lowered them", std::move(attrs));
}

}  // namespace varnel::util
