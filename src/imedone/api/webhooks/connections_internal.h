// The webhook server's connections as a count per address: who is let in,
// and who gives way when a newcomer finds every place taken. Kept apart
// from the event loop so that the rules can be tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varnel::imedone::api::webhooks {

// Connections of one address may take at most this part of the places (and
// of the body memory), and the last part goes only to addresses that hold
// little, so that a few busy or hostile callers cannot lock the others out.
constexpr unsigned kShareDivisor = 4;

// The connection limits that follow from the options.
struct ConnectionLimits {
  unsigned total = 0;
  unsigned per_address = 0;
  // The last `reserved` places go only to addresses holding fewer than
  // `light`.
  unsigned reserved = 0;
  unsigned light = 0;

  // per_address absent: a quarter of the total.
  static ConnectionLimits Of(unsigned maxConnections, std::optional<unsigned> perAddress);
};

// How a connection stands when a newcomer needs its place.
struct Standing {
  enum class Activity {
    kIdle,       // nothing of a request received: never sent one, between requests, or answered and closing
    kReceiving,  // a request's head or body under way (or waiting for body room)
    kBusy,       // its callback runs or its reply goes out: never gives way
  };
  Activity activity = Activity::kIdle;
  // Connections its address holds.
  unsigned address_holds = 0;
  // Order of its last activity (accepted, answered): the lower, the longer
  // it has been idle.
  uint64_t stamp = 0;
  // Bytes of the request under way received so far.
  uint64_t received = 0;
};

// Which connection gives way to a newcomer from an address that holds
// `newcomerHolds` connections: an index into `all`, none when nobody may.
// Idle connections before those receiving a request, busy ones never;
// within that, the address holding most first, then the connection idle
// longest (among those receiving, the one that has received least). A
// connection never gives way to a newcomer whose address holds more than
// its own, so a newcomer cannot buy a place with one connection from
// callers that hold less.
std::optional<size_t> GivingWay(std::span<const Standing> all, unsigned newcomerHolds);

// The connections served, counted per address.
class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  enum class Verdict {
    kAdmit,     // there is a place
    kMakeRoom,  // only in place of a connection that gives way
    kRefuse,    // not at all
  };
  struct Admission {
    Verdict verdict = Verdict::kAdmit;
    std::string_view reason;  // of kMakeRoom and kRefuse, for the log
  };

  // Whether a newcomer from the address finds a place: none beyond the
  // address's own limit, and at the total or within the reserve (for an
  // address that is not light) only in place of another.
  Admission Admit(const std::string& peer) const;

  void Add(const std::string& peer);
  void Remove(const std::string& peer);

  unsigned Holds(const std::string& peer) const;
  unsigned Count() const { return count_; }

 private:
  const ConnectionLimits limits_;
  unsigned count_ = 0;
  std::unordered_map<std::string, unsigned> per_address_;
};

}  // namespace varnel::imedone::api::webhooks
