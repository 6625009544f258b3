// Warnings about events that a hostile peer can repeat at will (refused or
// dropped connections, failed handshakes): at most one record per reason in
// an interval, with how often the event happened since the last one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/logging/slog.h"

namespace varnel::util::logging {

class Throttle {
 public:
  // Reasons past max_keys share one ("other"), so that varying reasons
  // cannot grow the table.
  explicit Throttle(const Clock& clock, std::chrono::nanoseconds interval = std::chrono::seconds(10),
                    size_t max_keys = 64)
      : clock_(clock), interval_(interval), max_keys_(max_keys) {}

  // Logs message at warn level with attrs and "count" when no record of
  // this key went out in the interval; otherwise only counts. `at` is when
  // the event happened when the caller knows it (several events handled at
  // one moment); otherwise now.
  void Log(std::string_view message, std::string_view key, std::vector<Attr> attrs,
           std::optional<Clock::TimePoint> at = std::nullopt);

 private:
  struct State {
    bool logged = false;
    Clock::TimePoint last;
    uint64_t count = 0;
  };
  const Clock& clock_;
  const std::chrono::nanoseconds interval_;
  const size_t max_keys_;
  std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;
};

}  // namespace varnel::util::logging
