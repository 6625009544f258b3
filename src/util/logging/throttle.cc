/*
 * Counts events per key under a mutex and logs after releasing it, so a slow handler does not
 * block other callers.
 */
#include "util/logging/throttle.h"

#include <utility>

namespace varnel::util::logging {

void Throttle::Log(std::string_view message, std::string_view key, std::vector<Attr> attrs,
                   std::optional<Clock::TimePoint> at) {
  uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    const Clock::TimePoint now = at ? *at : clock_.Steady();
    auto it = states_.find(key);
    if (it == states_.end()) {
      if (states_.size() >= max_keys_) key = "other";
      it = states_.try_emplace(std::string(key)).first;
    }
    State& s = it->second;
    ++s.count;
    // With an interval of 10 s, events at 0, 3 and 12 s log count 1, nothing, then count 2.
    if (s.logged && now - s.last < interval_) return;
    count = std::exchange(s.count, 0);
    s.last = now;
    s.logged = true;
  }
  attrs.emplace_back("count", count);
  LogWarn(message, std::move(attrs));
}

}  // namespace varnel::util::logging
