// Request bodies in the webhook server's memory: each in memory of its own
// from the system, all of them counted against one budget, and which body
// gives way when another needs room. Kept apart from the event loop so that
// the rules can be tested on their own.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace varnel::imedone::api::webhooks {

// The largest body a request may have (413 beyond).
constexpr size_t kMaxRequestBody = size_t{1} << 20;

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

}  // namespace varnel::imedone::api::webhooks
