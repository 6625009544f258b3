// An ordered list whose elements never move once made. The message model
// hands out references into its lists (a segment, a field) while callers go
// on growing the same message, so growth must not relocate what is already
// there. The first element lives inside the list object; the others in a
// chain of chunks: growing adds a chunk, it never copies. A list built in
// one go (parsing, copying) needs at most one exact-size chunk, and a list of
// one element none.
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

  // Walks the first element (kept inside the list itself, so that the many
  // one-element lists of a message cost no allocation), then the chunks.
  template <class L, class Ch, class V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iter() = default;
    // An empty list may still hold a reserved chunk: it has nothing to walk.
    explicit Iter(L* list)
        : list_(list->size_ > 0 ? list : nullptr), c_(list->size_ > 0 ? list->head_ : nullptr) {}
    V& operator*() const { return list_ != nullptr ? list_->First() : Items(c_)[i_]; }
    V* operator->() const { return &**this; }
    Iter& operator++() {
      if (list_ != nullptr) {
        list_ = nullptr;
        i_ = 0;
      } else {
        ++i_;
      }
      while (c_ != nullptr && i_ >= c_->used) {
        c_ = c_->next;
        i_ = 0;
      }
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& o) const { return list_ == o.list_ && c_ == o.c_ && i_ == o.i_; }

   private:
    L* list_ = nullptr;  // set while on the first element
    Ch* c_ = nullptr;
    size_t i_ = 0;
  };

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = Iter<StableList, Chunk, T>;
  using const_iterator = Iter<const StableList, const Chunk, const T>;

  StableList() noexcept {}
  StableList(std::initializer_list<T> items) {
    Reserve(items.size());
    for (const T& item : items) emplace_back(item);
  }
  StableList(const StableList& other) {
    Reserve(other.size_);
    for (const T& item : other) emplace_back(item);
  }
  StableList(StableList&& other) noexcept { Steal(other); }
  StableList& operator=(const StableList& other) {
    if (this != &other) {
      StableList copy(other);
      clear();
      Steal(copy);
    }
    return *this;
  }
  StableList& operator=(StableList&& other) noexcept {
    if (this != &other) {
      clear();
      Steal(other);
    }
    return *this;
  }
  ~StableList() { clear(); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](size_t i) { return i == 0 ? First() : *Locate(head_, i - 1); }
  const T& operator[](size_t i) const {
    return i == 0 ? First() : *Locate(static_cast<const Chunk*>(head_), i - 1);
  }
  // The tail chunk may be a reserved one that holds nothing yet.
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(this); }
  const_iterator end() const { return const_iterator(); }

  // Calls f on every element in order: the tight walk that whole-message
  // passes (decoding, writing) use instead of iterators.
  template <class F>
  void for_each(F&& f) {
    if (size_ == 0) return;
    f(First());
    for (Chunk* c = head_; c != nullptr; c = c->next) {
      T* items = Items(c);
      for (size_t i = 0, n = c->used; i < n; ++i) f(items[i]);
    }
  }
  template <class F>
  void for_each(F&& f) const {
    if (size_ == 0) return;
    f(First());
    for (const Chunk* c = head_; c != nullptr; c = c->next) {
      const T* items = Items(c);
      for (size_t i = 0, n = c->used; i < n; ++i) f(items[i]);
    }
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    T* item;
    if (size_ == 0) {
      item = new (slot_) T(std::forward<Args>(args)...);
    } else {
      if (tail_ == nullptr || tail_->used == tail_->cap) Reserve(size_ < 4 ? 4 : size_);
      item = new (Items(tail_) + tail_->used) T(std::forward<Args>(args)...);
      ++tail_->used;
    }
    ++size_;
    return *item;
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }

  // Extends the list with empty elements up to n; never shrinks it.
  void grow(size_t n) {
    if (n <= size_) return;
    Reserve(n - size_ > size_ ? n - size_ : size_);
    while (size_ < n) emplace_back();
  }

  // Makes room for n elements in all: growing up to n allocates at most
  // once more.
  void reserve(size_t n) {
    if (n > size_) Reserve(n - size_);
  }

  // Replaces the content with the elements of items, moved, in at most one
  // allocation.
  void assign_moved(std::vector<T>& items) {
    clear();
    Reserve(items.size());
    for (T& item : items) emplace_back(std::move(item));
  }

  void clear() noexcept {
    if (size_ > 0) First().~T();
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
  T& First() { return *std::launder(reinterpret_cast<T*>(slot_)); }
  const T& First() const { return *std::launder(reinterpret_cast<const T*>(slot_)); }

  // Takes the other's elements: the chunks as they are, the first by move.
  void Steal(StableList& other) noexcept {
    if (other.size_ > 0) {
      new (slot_) T(std::move(other.First()));
      other.First().~T();
    }
    head_ = std::exchange(other.head_, nullptr);
    tail_ = std::exchange(other.tail_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }

  // Makes sure n more elements fit without moving any: the first one goes
  // into the list itself, the rest into the tail chunk or a new one.
  void Reserve(size_t n) {
    if (size_ == 0 && n > 0) --n;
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
  alignas(T) unsigned char slot_[sizeof(T)];
};

}  // namespace varnel::hl7
