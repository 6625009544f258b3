// An ordered list whose elements never move once made. The message model
// hands out references into its lists (a segment, a field) while callers go
// on growing the same message, so growth must not relocate what is already
// there. Elements live in a chain of chunks: growing adds a chunk, it never
// copies. A list built in one go (parsing, copying) is one exact-size chunk,
// which keeps the allocation count at one per non-empty list.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

namespace varnel::hl7 {

template <class T>
class StableList {
  struct Chunk {
    Chunk* next;
    size_t cap;
    size_t used;
  };
  static constexpr size_t kHeader = (sizeof(Chunk) + alignof(T) - 1) / alignof(T) * alignof(T);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  static T* Items(Chunk* c) {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(c) + kHeader));
  }
  static const T* Items(const Chunk* c) {
    return std::launder(reinterpret_cast<const T*>(reinterpret_cast<const char*>(c) + kHeader));
  }

  template <class Ch, class V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iter() = default;
    Iter(Ch* c, size_t i) : c_(c), i_(i) { Skip(); }
    V& operator*() const { return Items(c_)[i_]; }
    V* operator->() const { return &Items(c_)[i_]; }
    Iter& operator++() {
      ++i_;
      Skip();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& o) const { return c_ == o.c_ && i_ == o.i_; }

   private:
    void Skip() {
      while (c_ != nullptr && i_ >= c_->used) {
        c_ = c_->next;
        i_ = 0;
      }
    }
    Ch* c_ = nullptr;
    size_t i_ = 0;
  };

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = Iter<Chunk, T>;
  using const_iterator = Iter<const Chunk, const T>;

  StableList() noexcept = default;
  StableList(std::initializer_list<T> items) {
    Reserve(items.size());
    for (const T& item : items) emplace_back(item);
  }
  StableList(const StableList& other) {
    Reserve(other.size_);
    for (const T& item : other) emplace_back(item);
  }
  StableList(StableList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  StableList& operator=(const StableList& other) {
    if (this != &other) {
      StableList copy(other);
      swap(copy);
    }
    return *this;
  }
  StableList& operator=(StableList&& other) noexcept {
    if (this != &other) {
      StableList moved(std::move(other));
      swap(moved);
    }
    return *this;
  }
  ~StableList() { clear(); }

  void swap(StableList& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(size_, other.size_);
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](size_t i) { return *Locate(head_, i); }
  const T& operator[](size_t i) const { return *Locate(static_cast<const Chunk*>(head_), i); }
  T& back() { return Items(tail_)[tail_->used - 1]; }
  const T& back() const { return Items(tail_)[tail_->used - 1]; }

  iterator begin() { return iterator(head_, 0); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(head_, 0); }
  const_iterator end() const { return const_iterator(); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (tail_ == nullptr || tail_->used == tail_->cap) Reserve(size_ < 4 ? 4 : size_);
    T* item = new (Items(tail_) + tail_->used) T(std::forward<Args>(args)...);
    ++tail_->used;
    ++size_;
    return *item;
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }

  // Extends the list with empty elements up to n; never shrinks it.
  void grow(size_t n) {
    if (n <= size_) return;
    size_t room = tail_ == nullptr ? 0 : tail_->cap - tail_->used;
    if (room < n - size_) Reserve(n - size_ > size_ ? n - size_ : size_);
    while (size_ < n) emplace_back();
  }

  // Replaces the content with the elements of items, moved, in one chunk.
  void assign_moved(std::vector<T>& items) {
    clear();
    Reserve(items.size());
    for (T& item : items) emplace_back(std::move(item));
  }

  void clear() noexcept {
    for (Chunk* c = head_; c != nullptr;) {
      Chunk* next = c->next;
      T* items = Items(c);
      for (size_t i = 0; i < c->used; ++i) items[i].~T();
      c->~Chunk();
      ::operator delete(c);
      c = next;
    }
    head_ = tail_ = nullptr;
    size_ = 0;
  }

  bool operator==(const StableList& other) const {
    if (size_ != other.size_) return false;
    auto a = begin();
    for (const T& item : other) {
      if (!(*a == item)) return false;
      ++a;
    }
    return true;
  }

 private:
  // Makes sure the tail chunk can take n more elements without moving any.
  void Reserve(size_t n) {
    if (n == 0) return;
    if (tail_ != nullptr && tail_->cap - tail_->used >= n) return;
    void* mem = ::operator new(kHeader + n * sizeof(T));
    Chunk* c = new (mem) Chunk{nullptr, n, 0};
    if (tail_ == nullptr) {
      head_ = tail_ = c;
    } else {
      tail_->next = c;
      tail_ = c;
    }
  }

  template <class Ch>
  static auto Locate(Ch* c, size_t i) {
    while (i >= c->used) {
      i -= c->used;
      c = c->next;
    }
    return Items(c) + i;
  }

  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace varnel::hl7
