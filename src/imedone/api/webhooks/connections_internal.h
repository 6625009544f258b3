// The webhook server's connections as a count per address: who is let in.
// Kept apart from the event loop so that the rules can be tested on their
// own.
#pragma once

#include <optional>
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

// The connections served, counted per address.
class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  enum class Verdict {
    kAdmit,   // there is a place
    kRefuse,  // not at all
  };
  struct Admission {
    Verdict verdict = Verdict::kAdmit;
    std::string_view reason;  // of kRefuse, for the log
  };

  // Whether a newcomer from the address finds a place: none beyond the
  // address's own limit or the total, nor within the reserve for an
  // address that is not light.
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
