/*
 * Counts connections per address and decides who may enter and who leaves for a newcomer. Admit
 * only judges; the caller changes the counts, with one Remove for each Add. GivingWay works on
 * standings the caller gathers and returns an index into them, without touching the table.
 */
#include "imedone/api/webhooks/connections_internal.h"

#include <algorithm>
#include <tuple>

namespace varnel::imedone::api::webhooks {

ConnectionLimits ConnectionLimits::Of(unsigned maxConnections, std::optional<unsigned> perAddress) {
  ConnectionLimits l;
  l.total = std::max(1u, maxConnections);
  l.per_address = std::max(1u, perAddress.value_or(l.total / kShareDivisor));
  l.reserved = l.total / kShareDivisor;
  // A total of 256 with no limit per address given yields 64 per address, 64 reserved and light 4.
  // A total of 3 yields 1 per address and no reserve.
  l.light = std::max(1u, l.per_address / 16);
  return l;
}

namespace {

// The lower, the sooner it gives way.
auto Order(const Standing& s) {
  const bool receiving = s.activity == Standing::Activity::kReceiving;
  // Tuples compare from the left and false sorts before true, so idle connections come first. Idle
  // ones all get 0 for the bytes received, which leaves the stamp to decide.
  return std::make_tuple(receiving, ~uint64_t{s.address_holds}, receiving ? s.received : 0, s.stamp);
}

}  // namespace

std::optional<size_t> GivingWay(std::span<const Standing> all, unsigned newcomerHolds) {
  std::optional<size_t> best;
  for (size_t i = 0; i < all.size(); ++i) {
    const Standing& s = all[i];
    if (s.activity == Standing::Activity::kBusy || s.address_holds < newcomerHolds) continue;
    // The strict comparison keeps the earlier index on a tie.
    if (!best || Order(s) < Order(all[*best])) best = i;
  }
  return best;
}

ConnectionTable::Admission ConnectionTable::Admit(const std::string& peer) const {
  const unsigned mine = Holds(peer);
  if (mine >= limits_.per_address) return {Verdict::kRefuse, "too many connections from this address"};
  if (count_ >= limits_.total) return {Verdict::kMakeRoom, "too many connections"};
  if (count_ >= limits_.total - limits_.reserved && mine >= limits_.light) {
    return {Verdict::kMakeRoom, "too many connections"};
  }
  return {};
}

void ConnectionTable::Add(const std::string& peer) {
  ++count_;
  ++per_address_[peer];
}

void ConnectionTable::Remove(const std::string& peer) {
  --count_;
  if (auto it = per_address_.find(peer); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

unsigned ConnectionTable::Holds(const std::string& peer) const {
  auto it = per_address_.find(peer);
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace varnel::imedone::api::webhooks
