#include "hl7base/compact.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

namespace varnel::hl7base::detail {

namespace {

constexpr size_t kAlign = 8;
// Requests at least this large get a block of their own, sized exactly.
constexpr size_t kOwnBlock = 4096;
constexpr size_t kMaxChunk = size_t{1} << 20;

size_t RoundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

Arena::Arena(std::string bytes, SharedBudget* budget) : bytes_(std::move(bytes)), shared_(budget) {
  budget_ = bytes_.size() * kBytesPerByte + kBudgetFloor;
}

Arena::~Arena() {
  for (Chunk* c = chunks_; c != nullptr;) {
    Chunk* next = c->next;
    ::operator delete(c);
    c = next;
  }
  if (shared_ != nullptr) shared_->Give(charged_);
}

void Arena::Charge(size_t total) {
  if (allocated_ + total > budget_) {
    throw errors::OfKind(ErrTooManyParts,
                         fmt::format("message has too many parts: its parsed form would take more than {} "
                                     "bytes per byte of its {} bytes",
                                     kBytesPerByte, bytes_.size()));
  }
  if (shared_ != nullptr) {
    // Only what passes the allowance counts against the shared budget.
    const size_t after = allocated_ + total;
    const size_t take = after > kOwnAllowance ? after - std::max(allocated_, kOwnAllowance) : 0;
    if (take > 0) {
      if (charged_ + take > shared_->Limit()) {
        throw errors::OfKind(ErrOverBudget, fmt::format("the parsed form of the message would take more than "
                                                        "the {} bytes allowed for all messages",
                                                        shared_->Limit()));
      }
      if (!shared_->Take(take)) throw ErrBudgetSpent;
      charged_ += take;
    }
  }
  allocated_ += total;
}

void Arena::Reserve(size_t size) {
  Charge(size + sizeof(std::string));
  reserved_ += size + sizeof(std::string);
}

const char* Arena::Keep(std::string&& text) {
  const size_t need = text.capacity() + sizeof(std::string);
  const size_t counted = std::min(need, reserved_);
  reserved_ -= counted;
  if (need > counted) Charge(need - counted);
  kept_.push_back(std::move(text));
  return kept_.back().data();
}

void* Arena::NewChunk(size_t size, bool make_current) {
  const size_t total = sizeof(Chunk) + size;
  Charge(total);
  auto* c = static_cast<Chunk*>(::operator new(total));
  c->next = chunks_;
  c->size = size;
  chunks_ = c;
  char* data = reinterpret_cast<char*>(c + 1);
  if (make_current) {
    cur_ = data;
    end_ = data + size;
  }
  return data;
}

void* Arena::Allocate(size_t size) {
  size = RoundUp(size);
  if (static_cast<size_t>(end_ - cur_) >= size) {
    void* p = cur_;
    cur_ += size;
    return p;
  }
  if (size >= kOwnBlock) return NewChunk(size, false);
  // A chunk in proportion to what the message needed so far, never more
  // than the budget leaves.
  // The first chunk stays small: when a long list follows, it takes a
  // block of its own, and room left unused here would count against the
  // message's bound.
  size_t want = chunks_ == nullptr ? std::min<size_t>(bytes_.size() * 4 + 64, kOwnBlock - sizeof(Chunk))
                                   : std::min(std::max<size_t>(allocated_ / 2, kOwnBlock), kMaxChunk);
  const size_t left = budget_ > allocated_ + sizeof(Chunk) ? budget_ - allocated_ - sizeof(Chunk) : 0;
  want = RoundUp(std::max(std::min(want, left & ~(kAlign - 1)), size));
  char* data = static_cast<char*>(NewChunk(want, true));
  cur_ = data + size;
  return data;
}

}  // namespace varnel::hl7base::detail
