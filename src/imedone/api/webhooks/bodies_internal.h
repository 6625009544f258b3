// Request bodies in the webhook server's memory: each in memory of its own
// from the system, all of them counted against one budget, and which body
// gives way when another needs room. Kept apart from the event loop so that
// the rules can be tested on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.h"

namespace varnel::imedone::api::webhooks {

// The largest body a request may have (413 beyond).
constexpr size_t kMaxRequestBody = size_t{1} << 20;

// A body that has received nothing for this long while another waits for
// room may be told to give way (see BodyGivesWay).
constexpr std::chrono::seconds kStalledBody{2};

// A request body in memory of its own from the system, which takes it back
// the moment the body is freed (the C library would keep what it frees in
// its pools). Untouched room costs nothing until bytes arrive.
class Body {
 public:
  Body() = default;
  ~Body() { Free(); }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Room for n bytes in all; throws when the system has none.
  void Reserve(size_t n);
  char* End() { return data_ + size_; }
  size_t Room() const { return capacity_ - size_; }
  // The caller has written n bytes at End().
  void Grow(size_t n) { size_ += n; }
  void Append(std::string_view bytes);
  std::string_view View() const { return {data_, size_}; }
  void Free();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Bytes of request bodies in progress, in all and per address. A body takes
// its room before it is read. One address may take a quarter of the limit
// (at least one largest body), and the last quarter goes only to addresses
// that hold at most two largest bodies. Used from the event loop and the
// callback threads.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit);

  // Takes n bytes for the address; false when they do not fit.
  bool Take(const std::string& peer, size_t n);
  void Give(const std::string& peer, size_t n);

  // Whether n more bytes of the address could ever fit beside what the
  // address holds, were the other addresses' room given back.
  bool WithinShare(const std::string& peer, size_t n);
  // Bytes the address holds.
  size_t Holds(const std::string& peer);

 private:
  const size_t limit_;
  const size_t share_;
  const size_t reserve_;
  std::mutex mu_;
  size_t used_ = 0;
  std::unordered_map<std::string, size_t> per_address_;
};

// How a body that holds room stands when another needs room.
struct BodyStanding {
  // Bytes of room its address holds.
  size_t address_holds = 0;
  // Bytes of room it holds.
  size_t holds = 0;
  // When it last received a byte (or was given its room).
  util::Clock::TimePoint progress_at;
};

// Whether the body gives way to one of an address holding `waiterHolds`
// that needs n more bytes: when it has received nothing for kStalledBody,
// and its address holds more than the waiter's will with the n bytes. A
// body that comes on is never given up, nor is an address's room handed to
// one that would then hold more.
bool BodyGivesWay(const BodyStanding& body, size_t waiterHolds, size_t n, util::Clock::TimePoint now);

// Whether a gives way before b (both giving way): the address holding most
// first, then the body holding most, then the one stalled longest.
bool BodyGivesWayBefore(const BodyStanding& a, const BodyStanding& b);

}  // namespace varnel::imedone::api::webhooks
