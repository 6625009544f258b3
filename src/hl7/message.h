// The HL7 v2 message model that the whole system reads and builds.
//
// A message is a list of segments, a segment a list of fields (element 0
// holds the segment type; in MSH element n is MSH-n), a field a list of
// repetitions, a repetition a list of components, a component a list of
// subcomponents, and a subcomponent a text. All are plain values: copying
// copies the lists.
//
// Positions are 1-based except the field position of a segment, which is
// 0-based. Getters are tolerant: a position outside its list (or below 1)
// reads as not found, never as an error; an element that exists but is empty
// is found. `At` grows the list up to the position and returns a reference.
//
// References handed out (by `At`, `SegmentByType`, `Segments`, or by indexing)
// stay valid while the message grows: lists never move their elements. They
// end with the element itself, or when an ancestor is replaced by `Set` or
// assignment.
//
// Storage: every part is one 64-bit word (see hl7base/compact.h). A parsed
// message keeps its bytes and an arena of exactly sized arrays; a short
// text lives in its word, a long one is a view of the message bytes, and a
// part with one child is not stored apart from it. Reading never
// allocates. Changing a part, or taking a non-const reference to the child
// of a part that has only one, gives that part a list of its own. A const
// reference to the only child of a part shows the part's own word: it
// follows that part when the part is later changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::hl7base::detail {
class Arena;
}

namespace varnel::hl7 {

class Message;

namespace detail {

// The word of one part; the types of the model add nothing to it.
class Node {
 public:
  uint64_t& Word() noexcept { return bits_; }
  const uint64_t& Word() const noexcept { return bits_; }

 protected:
  Node() noexcept = default;
  explicit Node(uint64_t bits) noexcept : bits_(bits) {}
  uint64_t bits_ = 0;
};

// Storage of a list that was changed: first the items of the arena array
// it grew from (not owned), then chunks of its own.
struct HeapChunk {
  HeapChunk* next;
  uint32_t cap;
  uint32_t used;
  Node* Items() { return reinterpret_cast<Node*>(this + 1); }
};
struct HeapList {
  Node* borrowed = nullptr;
  size_t nborrowed = 0;
  size_t size = 0;
  HeapChunk* head = nullptr;
  HeapChunk* tail = nullptr;
};

// Operations on words of a part of the given level (hl7base::detail::Level).
void Destroy(uint64_t& w, int level) noexcept;
uint64_t DeepCopy(uint64_t w, int level);
// An equivalent word that needs no arena; w is left empty.
uint64_t Detach(uint64_t& w, int level);
size_t Size(uint64_t w, int level) noexcept;
// The child; const access may give the part itself for its only child.
const Node& ConstChild(const Node& n, int level, size_t i) noexcept;
Node& MutableChild(Node& n, int level, size_t i);
// Gives the part a list of its own children (a no-op for an arena array
// of the next level or an owned list).
void Materialize(uint64_t& w, int level);
void Grow(uint64_t& w, int level, size_t n);
Node& AppendEmpty(uint64_t& w, int level);
bool Equal(uint64_t a, uint64_t b, int level);
bool HasText(uint64_t w, int level) noexcept;
std::string_view TextOf(const uint64_t& w) noexcept;
uint64_t MakeText(std::string_view text);
uint64_t MakeText(std::string&& text);
// Bytes of the text the message was parsed from; 0 for a built one.
size_t ParsedBytes(const Message& message) noexcept;

// A run of items stored one after the other, and where the next run is.
struct Run {
  Node* first = nullptr;
  Node* last = nullptr;  // one past
  HeapChunk* next = nullptr;
};
Run FirstRun(const Node& n, int level) noexcept;
inline Run NextRun(HeapChunk* c) noexcept {
  for (; c != nullptr; c = c->next) {
    if (c->used > 0) return Run{c->Items(), c->Items() + c->used, c->next};
  }
  return Run{};
}

}  // namespace detail

// A list of parts of the next level: Item is that level's type.
template <class Item, int kLevel>
class NodeList : public detail::Node {
  template <class V>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    Iter() = default;
    explicit Iter(detail::Run run) : run_(run) {
      if (run_.first == run_.last) run_ = detail::Run{};
    }
    V& operator*() const { return static_cast<V&>(*run_.first); }
    V* operator->() const { return &**this; }
    Iter& operator++() {
      if (++run_.first == run_.last) run_ = detail::NextRun(run_.next);
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iter& o) const { return run_.first == o.run_.first; }

   private:
    detail::Run run_;
  };

 public:
  using value_type = Item;
  using size_type = size_t;
  using iterator = Iter<Item>;
  using const_iterator = Iter<const Item>;

  NodeList() noexcept = default;
  NodeList(std::initializer_list<Item> items) {
    for (const Item& item : items) emplace_back(item);
  }
  NodeList(const NodeList& o) : Node(detail::DeepCopy(o.bits_, kLevel)) {}
  NodeList(NodeList&& o) : Node(detail::Detach(o.bits_, kLevel)) {}
  NodeList& operator=(const NodeList& o) {
    if (this != &o) {
      uint64_t copy = detail::DeepCopy(o.bits_, kLevel);
      detail::Destroy(bits_, kLevel);
      bits_ = copy;
    }
    return *this;
  }
  NodeList& operator=(NodeList&& o) {
    if (this != &o) {
      uint64_t taken = detail::Detach(o.bits_, kLevel);
      detail::Destroy(bits_, kLevel);
      bits_ = taken;
    }
    return *this;
  }
  ~NodeList() { detail::Destroy(bits_, kLevel); }

  size_t size() const noexcept { return detail::Size(bits_, kLevel); }
  bool empty() const noexcept { return size() == 0; }

  Item& operator[](size_t i) { return static_cast<Item&>(detail::MutableChild(*this, kLevel, i)); }
  const Item& operator[](size_t i) const { return static_cast<const Item&>(detail::ConstChild(*this, kLevel, i)); }
  Item& back() { return (*this)[size() - 1]; }
  const Item& back() const { return (*this)[size() - 1]; }

  iterator begin() {
    detail::Materialize(bits_, kLevel);
    return iterator(detail::FirstRun(*this, kLevel));
  }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(detail::FirstRun(*this, kLevel)); }
  const_iterator end() const { return const_iterator(); }

  // Calls f on every element in order.
  template <class F>
  void for_each(F&& f) {
    detail::Materialize(bits_, kLevel);
    for (detail::Run r = detail::FirstRun(*this, kLevel); r.first != nullptr; r = detail::NextRun(r.next)) {
      for (detail::Node* p = r.first; p != r.last; ++p) f(static_cast<Item&>(*p));
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (detail::Run r = detail::FirstRun(*this, kLevel); r.first != nullptr; r = detail::NextRun(r.next)) {
      for (detail::Node* p = r.first; p != r.last; ++p) f(static_cast<const Item&>(*p));
    }
  }

  template <class... Args>
  Item& emplace_back(Args&&... args) {
    auto& slot = static_cast<Item&>(detail::AppendEmpty(bits_, kLevel));
    if constexpr (sizeof...(Args) > 0) slot = Item(std::forward<Args>(args)...);
    return slot;
  }
  void push_back(const Item& item) { emplace_back(item); }
  void push_back(Item&& item) { emplace_back(std::move(item)); }

  // Extends the list with empty elements up to n; never shrinks it.
  void grow(size_t n) { detail::Grow(bits_, kLevel, n); }
  // Growing never moves elements; kept for callers that size a list first.
  void reserve(size_t /*n*/) {}
  void assign_moved(std::vector<Item>& items) {
    clear();
    for (Item& item : items) emplace_back(std::move(item));
  }
  void clear() noexcept {
    detail::Destroy(bits_, kLevel);
    bits_ = 0;
  }

  bool operator==(const NodeList& o) const { return detail::Equal(bits_, o.bits_, kLevel); }

 protected:
  struct Adopt {};
  NodeList(Adopt, uint64_t w) noexcept : Node(w) {}
};

class Subcomponent : public detail::Node {
 public:
  Subcomponent() noexcept = default;
  Subcomponent(std::string text) : Node(detail::MakeText(std::move(text))) {}  // NOLINT: a text is a subcomponent
  Subcomponent(std::string_view text) : Node(detail::MakeText(text)) {}        // NOLINT
  Subcomponent(const char* text) : Node(detail::MakeText(std::string_view(text))) {}  // NOLINT
  Subcomponent(const Subcomponent& o) : Node(detail::DeepCopy(o.bits_, 5)) {}
  Subcomponent(Subcomponent&& o) : Node(detail::Detach(o.bits_, 5)) {}
  Subcomponent& operator=(const Subcomponent& o) {
    if (this != &o) Replace(detail::DeepCopy(o.bits_, 5));
    return *this;
  }
  Subcomponent& operator=(Subcomponent&& o) {
    if (this != &o) Replace(detail::Detach(o.bits_, 5));
    return *this;
  }
  ~Subcomponent() { detail::Destroy(bits_, 5); }

  // The text as a copy; View gives it without one, valid while the
  // subcomponent is neither changed nor gone.
  std::string String() const { return std::string(View()); }
  std::string_view View() const noexcept { return detail::TextOf(bits_); }
  void Set(std::string text) { Replace(detail::MakeText(std::move(text))); }
  void SetString(std::string text) { Replace(detail::MakeText(std::move(text))); }

  bool operator==(const Subcomponent& o) const { return View() == o.View(); }

 private:
  void Replace(uint64_t w) {
    detail::Destroy(bits_, 5);
    bits_ = w;
  }
};

class Component : public NodeList<Subcomponent, 4> {
 public:
  using NodeList::NodeList;

  std::optional<Subcomponent> Get(int subcomponent) const;
  std::optional<std::string> GetString(int subcomponent) const;
  // Position of the last non-empty subcomponent, 0 when none.
  int Length() const;
  Subcomponent& At(int subcomponent);
  void Set(Component component) { *this = std::move(component); }
  // Makes the component one subcomponent holding the text.
  void SetString(std::string text);
};

class Repetition : public NodeList<Component, 3> {
 public:
  using NodeList::NodeList;

  std::optional<Component> Get(int component) const;
  std::optional<std::string> GetString(int component, int subcomponent) const;
  int Length() const;
  Component& At(int component);
  void Set(Repetition repetition) { *this = std::move(repetition); }
};

class Field : public NodeList<Repetition, 2> {
 public:
  using NodeList::NodeList;

  std::optional<Repetition> Get(int repetition) const;
  std::optional<std::string> GetString(int repetition, int component, int subcomponent) const;
  int Length() const;
  Repetition& At(int repetition);
  // Puts the repetition directly behind the last one that holds text,
  // replacing an empty repetition there or extending the field by one.
  void Append(Repetition repetition);
  void Set(Field field) { *this = std::move(field); }
  // Makes the field one repetition of one component of one subcomponent
  // holding the text; the text is not split at delimiters.
  void SetString(std::string text);
};

class Segment : public NodeList<Field, 1> {
 public:
  using NodeList::NodeList;

  // Field positions are 0-based (0 is the type); a negative one is not found.
  std::optional<Field> Get(int field) const;
  std::optional<std::string> GetString(int field, int repetition, int component, int subcomponent) const;
  // Count of elements from element 0 up to the last one holding text.
  int Length() const;
  // Grows to field + 1 elements.
  Field& At(int field);
  // Element 0, repetition 1, component 1, subcomponent 1; empty when missing.
  std::string Type() const { return std::string(TypeView()); }
  std::string_view TypeView() const noexcept;
};

// MSH-9 seen as the message type.
class UnparsedMSG : public Repetition {
 public:
  UnparsedMSG() = default;
  explicit UnparsedMSG(Repetition repetition) : Repetition(std::move(repetition)) {}

  std::string MessageCode() const { return GetString(1, 1).value_or(""); }
  std::string TriggerEvent() const { return GetString(2, 1).value_or(""); }
  std::string MessageStructure() const { return GetString(3, 1).value_or(""); }
};

// What SegmentByType finds: a segment of the message, or (not found) an
// empty segment of its own that is not part of the message, index -1.
template <class S>
class BasicSegmentMatch {
 public:
  BasicSegmentMatch(S* segment, int index) : segment_(segment), index_(index) {}
  BasicSegmentMatch() = default;

  S& segment() const { return segment_ != nullptr ? *segment_ : detached_; }
  S* operator->() const { return &segment(); }
  S& operator*() const { return segment(); }
  int index() const noexcept { return index_; }
  bool found() const noexcept { return segment_ != nullptr; }
  explicit operator bool() const noexcept { return found(); }

 private:
  S* segment_ = nullptr;
  int index_ = -1;
  mutable Segment detached_;
};
using SegmentMatch = BasicSegmentMatch<Segment>;
using ConstSegmentMatch = BasicSegmentMatch<const Segment>;

class Message : public NodeList<Segment, 0> {
 public:
  using NodeList::NodeList;
  Message() noexcept = default;
  Message(const Message& o) : NodeList(o) {}
  Message(Message&& o) noexcept;
  Message& operator=(const Message& o);
  Message& operator=(Message&& o) noexcept;
  ~Message();

  // The first segment of the type at or after the 0-based start index
  // (between 0 and the number of segments).
  SegmentMatch SegmentByTypeAfterIndex(std::string_view type, int start);
  ConstSegmentMatch SegmentByTypeAfterIndex(std::string_view type, int start) const;
  SegmentMatch SegmentByType(std::string_view type) { return SegmentByTypeAfterIndex(type, 0); }
  ConstSegmentMatch SegmentByType(std::string_view type) const { return SegmentByTypeAfterIndex(type, 0); }
  // Every segment of the type, in message order.
  std::vector<Segment*> Segments(std::string_view type);
  std::vector<const Segment*> Segments(std::string_view type) const;
  // The first segment of the type, appending one that holds only the type
  // when there is none.
  Segment& At(std::string_view type);
  // Text of the first segment of the type; empty when anything is missing.
  std::string GetString(std::string_view type, int field, int repetition, int component, int subcomponent) const;
  // Position of the last segment whose Length is above 0.
  int Length() const;
  // A deep copy sharing nothing with this message.
  Message Copy() const { return *this; }
  // MSH-10, repetition 1, component 1, subcomponent 1.
  std::string MessageID() const;
  // MSH-9 repetition 1. On a message with MSH, that MSH is padded to 10
  // elements and MSH-9 given one empty repetition when it has none; these
  // additions change nothing in the encoded form. Without MSH the message is
  // left alone and the view is empty.
  UnparsedMSG MessageType();
  UnparsedMSG MessageType() const;

  // A parsed message over its arena (the parse adapter's way in).
  static Message FromArena(std::unique_ptr<hl7base::detail::Arena> arena, uint64_t root);

 private:
  friend size_t detail::ParsedBytes(const Message& message) noexcept;
  void Release() noexcept;

  struct ArenaDeleter {
    void operator()(hl7base::detail::Arena* arena) const noexcept;
  };
  std::unique_ptr<hl7base::detail::Arena, ArenaDeleter> arena_;
};

}  // namespace varnel::hl7
