/*
 * Keeps request bodies in anonymous memory mappings and counts the room granted to each address.
 * Body and BodyBudget do not call each other: whoever owns a body takes its bytes from the budget
 * first and gives the same number back later. BodyGivesWay tells which bodies may be given up for
 * a waiter, and BodyGivesWayBefore ranks them.
 */
#include "imedone/api/webhooks/bodies_internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "imedone/api/webhooks/connections_internal.h"
#include "util/errors.h"

namespace varnel::imedone::api::webhooks {

namespace {

constexpr size_t kPage = 4096;

// An address that holds no more body bytes than this (the bodies of two
// requests) may use the budget's reserve.
constexpr size_t kLightBodies = 2 * kMaxRequestBody;

}  // namespace

void Body::Reserve(size_t n) {
  if (n <= capacity_) return;
  // Rounded up to whole pages: 1 byte asks for 4096, 4097 bytes for 8192. Growing may move the
  // mapping, so pointers and views taken earlier no longer hold.
  const size_t want = (n + kPage - 1) / kPage * kPage;
  void* p = capacity_ == 0 ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                           : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw errors::Errorf("mmap: {}", errors::ErrnoText(errno));
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

void Body::Append(std::string_view bytes) {
  // The caller must have reserved the room, as the copy goes straight to End().
  std::memcpy(End(), bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Body::Free() {
  if (capacity_ != 0) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

BodyBudget::BodyBudget(size_t limit)
    : limit_(std::max(limit, kMaxRequestBody)),
      share_(std::max(limit_ / kShareDivisor, kMaxRequestBody)),
      reserve_(limit_ / kShareDivisor) {}

bool BodyBudget::Take(const std::string& peer, size_t n) {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(peer);
  const size_t mine = it == per_address_.end() ? 0 : it->second;
  if (used_ + n > limit_ || mine + n > share_) return false;
  // With a limit of 64 MiB the reserve is 16 MiB: a request that takes the total past 48 MiB fits
  // only if its address then holds 2 MiB at most.
  if (used_ + n > limit_ - reserve_ && mine + n > kLightBodies) return false;
  used_ += n;
  per_address_[peer] += n;
  return true;
}

void BodyBudget::Give(const std::string& peer, size_t n) {
  std::lock_guard lock(mu_);
  // n must match what Take granted, since these unsigned counts would wrap below zero.
  used_ -= n;
  auto it = per_address_.find(peer);
  if (it != per_address_.end() && (it->second -= n) == 0) per_address_.erase(it);
}

bool BodyBudget::WithinShare(const std::string& peer, size_t n) {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(peer);
  const size_t mine = it == per_address_.end() ? 0 : it->second;
  // A share never reaches into the reserve: alone, an address may fill it.
  return mine + n <= share_;
}

size_t BodyBudget::Holds(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(peer);
  return it == per_address_.end() ? 0 : it->second;
}

bool BodyGivesWay(const BodyStanding& body, size_t waiterHolds, size_t n, util::Clock::TimePoint now) {
  return body.holds > 0 && now - body.progress_at >= kStalledBody && body.address_holds > waiterHolds + n;
}

bool BodyGivesWayBefore(const BodyStanding& a, const BodyStanding& b) {
  // The complement turns the largest count into the smallest key, so an ascending comparison puts
  // it first.
  return std::make_tuple(~a.address_holds, ~a.holds, a.progress_at) <
         std::make_tuple(~b.address_holds, ~b.holds, b.progress_at);
}

}  // namespace varnel::imedone::api::webhooks
