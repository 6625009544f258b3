/*
 * Works on the one-word parts of the message tree: the tag of a word tells empty, text, arena
 * array, owned heap list or a chain, where one word stands for a part and its only child. The
 * detail functions take a word together with its level, because the same word reads differently at
 * each depth. Const reads follow words in place, while growing a part or splitting a chain goes
 * through ToHeap, which may still borrow an arena array. The value classes add positions and
 * copies on top, and Message keeps the arena alive until Destroy has walked the tree.
 */
#include "hl7/message.h"

#include "hl7base/compact.h"

#include <stdexcept>
#include <string>

namespace varnel::hl7 {

namespace hd = hl7base::detail;

namespace detail {

namespace {

HeapList* Heap(uint64_t w) { return hd::PointerOf<HeapList>(w); }
uint64_t HeapWord(HeapList* h) { return hd::TagPointer(h, static_cast<hd::Tag>(hd::kHeapListTag)); }

uint64_t& WordAt(Node* items, size_t i) { return items[i].Word(); }

Node* ArenaItems(uint64_t w) { return reinterpret_cast<Node*>(hd::PointerOf<hd::ArrayHeader>(w)->Items()); }

// An array can sit in the word of a part above its owner, so the tag alone does not make it this
// part's child list. The header carries the level of the items: for a field (2) an array of level
// 3 holds its repetitions, while one of level 4 means a single repetition whose components these
// are.
bool IsArenaListOf(uint64_t w, int level) {
  return hd::TagOf(w) == hd::kArenaListTag && static_cast<int>(hd::PointerOf<hd::ArrayHeader>(w)->level) == level + 1;
}

Node& HeapAt(HeapList* h, size_t i) {
  // The index must be below size, since the walk over the chunks has no end test. With 3 borrowed
  // items and a first chunk of 4, index 8 becomes 5 behind the borrowed ones, then 1 in the second
  // chunk.
  if (i < h->nborrowed) return h->borrowed[i];
  i -= h->nborrowed;
  HeapChunk* c = h->head;
  while (i >= c->used) {
    i -= c->used;
    c = c->next;
  }
  return c->Items()[i];
}

Node& HeapAppend(HeapList* h) {
  if (h->tail == nullptr || h->tail->used == h->tail->cap) {
    // A new chunk is as large as the list so far, borrowed items included, so a list that starts
    // empty gets chunks of 4, 4, 8, 16, up to the limit below. Full chunks stay where they are,
    // which keeps references to earlier elements valid.
    size_t cap = h->size < 4 ? 4 : h->size;
    if (cap > (size_t{1} << 20)) cap = size_t{1} << 20;
    auto* c = static_cast<HeapChunk*>(::operator new(sizeof(HeapChunk) + cap * sizeof(uint64_t)));
    c->next = nullptr;
    c->cap = static_cast<uint32_t>(cap);
    c->used = 0;
    if (h->tail == nullptr) {
      h->head = h->tail = c;
    } else {
      h->tail->next = c;
      h->tail = c;
    }
  }
  Node& slot = h->tail->Items()[h->tail->used++];
  // The chunk is raw memory, so the slot must become the empty word before anything reads or
  // destroys it.
  slot.Word() = 0;
  ++h->size;
  return slot;
}

template <class F>
void EachHeapItem(HeapList* h, F&& f) {
  for (size_t i = 0; i < h->nborrowed; ++i) f(h->borrowed[i].Word());
  for (HeapChunk* c = h->head; c != nullptr; c = c->next) {
    for (uint32_t i = 0; i < c->used; ++i) f(c->Items()[i].Word());
  }
}

// The word of child i; for the only child of a chain, the part's own word.
const uint64_t& ChildWord(const uint64_t& w, int level, size_t i) {
  switch (hd::TagOf(w)) {
    case hd::kArenaListTag:
      if (IsArenaListOf(w, level)) return WordAt(ArenaItems(w), i);
      return w;
    case hd::kHeapListTag:
      return HeapAt(Heap(w), i).Word();
    default:
      return w;
  }
}

// The word of the only child of a chain, which takes over what the chain
// owned.
uint64_t ChildOfChain(uint64_t w, int level) {
  // An empty chain names the level of its empty last part. With level 4 in a repetition (3), the
  // child is that empty component and gets the plain empty word; in a field (2), the child
  // repetition is still a chain and keeps the word.
  if (hd::TagOf(w) == hd::kEmptyChainTag && hd::EmptyChainLevel(w) == level + 1) return 0;
  return w;
}

bool SelfContained(uint64_t w, int level) {
  switch (hd::TagOf(w)) {
    case hd::kArenaListTag:
    case hd::kArenaTextTag:
      return false;
    case hd::kHeapListTag: {
      HeapList* h = Heap(w);
      // Borrowed items lie in an arena array, so the list depends on the arena whatever the items
      // hold.
      if (h->nborrowed > 0) return false;
      bool all = true;
      EachHeapItem(h, [&](uint64_t& item) { all = all && SelfContained(item, level + 1); });
      return all;
    }
    default:
      return true;
  }
}

// A list of its own for a part that is empty, an arena array of the next
// level or a chain.
HeapList* ToHeap(uint64_t& w, int level) {
  switch (hd::TagOf(w)) {
    case hd::kHeapListTag:
      return Heap(w);
    case hd::kEmptyTag: {
      auto* h = new HeapList;
      w = HeapWord(h);
      return h;
    }
    case hd::kArenaListTag:
      if (IsArenaListOf(w, level)) {
        auto* h = new HeapList;
        // Borrowing the array instead of copying it leaves the elements at their addresses, so
        // references taken before the list grew still hold.
        h->borrowed = ArenaItems(w);
        h->nborrowed = h->size = hd::PointerOf<hd::ArrayHeader>(w)->count;
        w = HeapWord(h);
        return h;
      }
      [[fallthrough]];
    default: {
      auto* h = new HeapList;
      // The old word moves into the new only child before w is overwritten, so a heap text or
      // array changes its place in the tree but keeps one owner.
      HeapAppend(h).Word() = ChildOfChain(w, level);
      w = HeapWord(h);
      return h;
    }
  }
}

}  // namespace

void Destroy(uint64_t& w, int level) noexcept {
  switch (hd::TagOf(w)) {
    case hd::kHeapTextTag:
      delete hd::PointerOf<std::string>(w);
      break;
    case hd::kHeapListTag: {
      HeapList* h = Heap(w);
      // Borrowed items can own heap data after a change, so they are destroyed one by one, but
      // their array belongs to the arena and is not freed here.
      for (size_t i = 0; i < h->nborrowed; ++i) Destroy(h->borrowed[i].Word(), level + 1);
      for (HeapChunk* c = h->head; c != nullptr;) {
        for (uint32_t i = 0; i < c->used; ++i) Destroy(c->Items()[i].Word(), level + 1);
        HeapChunk* next = c->next;
        ::operator delete(c);
        c = next;
      }
      delete h;
      break;
    }
    case hd::kArenaListTag: {
      // The arena holds the array; what was changed inside it is owned.
      auto* header = hd::PointerOf<hd::ArrayHeader>(w);
      uint64_t* items = header->Items();
      for (uint32_t i = 0; i < header->count; ++i) {
        // In a chain the array comes from a deeper level than the caller's, so the items are
        // destroyed at the level the header gives.
        if (hd::TagOf(items[i]) >= hd::kArenaListTag) Destroy(items[i], static_cast<int>(header->level));
      }
      break;
    }
    default:
      break;
  }
  // The word is left empty, which makes a second Destroy on it do nothing.
  w = 0;
}

uint64_t MakeText(std::string_view text) {
  if (text.size() <= hd::kInlineMax) return hd::InlineText(text);
  return hd::TagPointer(new std::string(text), static_cast<hd::Tag>(hd::kHeapTextTag));
}

// A long text keeps its buffer by moving into the new string; a short one is copied into the word.
uint64_t MakeText(std::string&& text) {
  if (text.size() <= hd::kInlineMax) return hd::InlineText(text);
  return hd::TagPointer(new std::string(std::move(text)), static_cast<hd::Tag>(hd::kHeapTextTag));
}

// Takes the word by reference because a short text lives inside it: a view made from a local copy
// would dangle.
std::string_view TextOf(const uint64_t& w) noexcept { return hd::TextView(w); }

uint64_t DeepCopy(uint64_t w, int level) {
  switch (hd::TagOf(w)) {
    case hd::kArenaTextTag:
    case hd::kHeapTextTag:
      // Long text is copied out of the message bytes or the other string, so the result depends on
      // neither.
      return MakeText(hd::TextView(w));
    case hd::kArenaListTag:
    case hd::kHeapListTag: {
      auto* h = new HeapList;
      uint64_t out = HeapWord(h);
      try {
        if (hd::TagOf(w) == hd::kHeapListTag) {
          EachHeapItem(Heap(w), [&](uint64_t& item) { HeapAppend(h).Word() = DeepCopy(item, level + 1); });
        } else if (IsArenaListOf(w, level)) {
          const auto* header = hd::PointerOf<hd::ArrayHeader>(w);
          for (uint32_t i = 0; i < header->count; ++i) {
            HeapAppend(h).Word() = DeepCopy(header->Items()[i], level + 1);
          }
        } else {
          // The array belongs further down, so this level becomes a list of one and the recursion
          // repeats until the levels match.
          HeapAppend(h).Word() = DeepCopy(w, level + 1);
        }
      } catch (...) {
        // Frees the children copied so far; out already points to the list, so a single call
        // covers them and the list itself.
        Destroy(out, level);
        throw;
      }
      return out;
    }
    default:
      return w;
  }
}

uint64_t Detach(uint64_t& w, int level) {
  // Heap data can simply change hands, but anything that reaches into the arena has to be copied,
  // because the new owner may outlive the message. Either way w ends up empty.
  if (SelfContained(w, level)) return std::exchange(w, 0);
  uint64_t copy = DeepCopy(w, level);
  Destroy(w, level);
  return copy;
}

size_t Size(uint64_t w, int level) noexcept {
  if (hd::TagOf(w) == hd::kHeapListTag) return Heap(w)->size;
  return hd::CompactSize(w, level);
}

const Node& ConstChild(const Node& n, int level, size_t i) noexcept {
  const uint64_t& w = ChildWord(n.Word(), level, i);
  return *reinterpret_cast<const Node*>(&w);
}

void Materialize(uint64_t& w, int level) {
  const hd::Tag tag = hd::TagOf(w);
  if (tag == hd::kEmptyTag || tag == hd::kHeapListTag || IsArenaListOf(w, level)) return;
  // An empty chain that ends at this level or above has no child here, so there is nothing to
  // split off.
  if (tag == hd::kEmptyChainTag && hd::EmptyChainLevel(w) <= level) return;
  ToHeap(w, level);
}

Node& MutableChild(Node& n, int level, size_t i) {
  // Without this step the child of a chain would be the part's own word, and writing to the child
  // would overwrite its parent. The index must be below the size.
  Materialize(n.Word(), level);
  const uint64_t& w = ChildWord(n.Word(), level, i);
  return *reinterpret_cast<Node*>(const_cast<uint64_t*>(&w));
}

void Grow(uint64_t& w, int level, size_t n) {
  size_t size = Size(w, level);
  if (n <= size) return;
  // Elements already there keep their places and empty ones are added behind them.
  HeapList* h = ToHeap(w, level);
  while (h->size < n) HeapAppend(h);
}

Node& AppendEmpty(uint64_t& w, int level) { return HeapAppend(ToHeap(w, level)); }

bool HasText(uint64_t w, int level) noexcept {
  switch (hd::TagOf(w)) {
    case hd::kEmptyTag:
    case hd::kEmptyChainTag:
      return false;
    case hd::kArenaListTag:
    case hd::kHeapListTag: {
      const size_t n = Size(w, level);
      for (size_t i = 0; i < n; ++i) {
        // In a chain the child is the same word seen one level deeper, so the recursion ends at
        // the level where the word's own array or text applies.
        if (HasText(ChildWord(w, level, i), level + 1)) return true;
      }
      return false;
    }
    default:
      return !hd::TextView(w).empty();
  }
}

bool Equal(uint64_t a, uint64_t b, int level) {
  // Comparing sizes and then texts makes the storage form irrelevant: a parsed part equals a built
  // one. Empty elements do count, so a field with one empty repetition differs from a field with
  // none.
  if (level == hd::kText) return hd::TextView(a) == hd::TextView(b);
  const size_t n = Size(a, level);
  if (n != Size(b, level)) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!Equal(ChildWord(a, level, i), ChildWord(b, level, i), level + 1)) return false;
  }
  return true;
}

Run FirstRun(const Node& n, int level) noexcept {
  const uint64_t& w = n.Word();
  auto* self = const_cast<Node*>(&n);
  switch (hd::TagOf(w)) {
    case hd::kEmptyTag:
      return Run{};
    case hd::kEmptyChainTag:
      if (hd::EmptyChainLevel(w) <= level) return Run{};
      // The only child of a chain is the part itself, given as a run of one. Mutable iteration
      // calls Materialize first, so it does not write through this alias.
      return Run{self, self + 1, nullptr};
    case hd::kArenaListTag:
      if (IsArenaListOf(w, level)) {
        Node* items = ArenaItems(w);
        return Run{items, items + hd::PointerOf<hd::ArrayHeader>(w)->count, nullptr};
      }
      return Run{self, self + 1, nullptr};
    case hd::kHeapListTag: {
      HeapList* h = Heap(w);
      if (h->nborrowed > 0) return Run{h->borrowed, h->borrowed + h->nborrowed, h->head};
      return NextRun(h->head);
    }
    default:
      return Run{self, self + 1, nullptr};
  }
}

}  // namespace detail

namespace {

// The element at a 1-based position, or null when outside the list.
template <class List>
auto Find(const List& list, int pos) -> decltype(&list[0]) {
  // Positions below 1 are rejected before the cast, which would turn a negative one into a huge
  // index.
  if (pos < 1 || static_cast<size_t>(pos) > list.size()) return nullptr;
  return &list[static_cast<size_t>(pos) - 1];
}

template <class List>
auto& Grow(List& list, int pos) {
  if (pos < 1) throw std::out_of_range("hl7: position " + std::to_string(pos) + " below 1");
  list.grow(static_cast<size_t>(pos));
  return list[static_cast<size_t>(pos) - 1];
}

// 1 + index of the last element holding text; 0 when none.
int LastWithText(uint64_t w, int level) {
  const size_t n = detail::Size(w, level);
  for (size_t i = n; i > 0; --i) {
    // For a chain the child is the local w itself, so the reference must not leave this function.
    // With three elements of which only the first holds text, the result is 1.
    if (detail::HasText(detail::ConstChild(*reinterpret_cast<const detail::Node*>(&w), level, i - 1).Word(),
                        level + 1)) {
      return static_cast<int>(i);
    }
  }
  return 0;
}

}  // namespace

std::optional<Subcomponent> Component::Get(int subcomponent) const {
  // The result is a deep copy, so changing it leaves the component as it was.
  if (const auto* s = Find(*this, subcomponent)) return *s;
  return std::nullopt;
}

std::optional<std::string> Component::GetString(int subcomponent) const {
  if (const auto* s = Find(*this, subcomponent)) return s->String();
  return std::nullopt;
}

int Component::Length() const { return LastWithText(bits_, 4); }

Subcomponent& Component::At(int subcomponent) { return Grow(*this, subcomponent); }

void Component::SetString(std::string text) {
  // The new word is built before the old content is destroyed, so a failed allocation leaves the
  // component unchanged. The text sits directly in the component's word and reads as its only
  // subcomponent.
  uint64_t w = detail::MakeText(std::move(text));
  detail::Destroy(bits_, 4);
  bits_ = w;
}

std::optional<Component> Repetition::Get(int component) const {
  if (const auto* c = Find(*this, component)) return *c;
  return std::nullopt;
}

std::optional<std::string> Repetition::GetString(int component, int subcomponent) const {
  if (const auto* c = Find(*this, component)) return c->GetString(subcomponent);
  return std::nullopt;
}

int Repetition::Length() const { return LastWithText(bits_, 3); }

Component& Repetition::At(int component) { return Grow(*this, component); }

std::optional<Repetition> Field::Get(int repetition) const {
  if (const auto* r = Find(*this, repetition)) return *r;
  return std::nullopt;
}

std::optional<std::string> Field::GetString(int repetition, int component, int subcomponent) const {
  if (const auto* r = Find(*this, repetition)) return r->GetString(component, subcomponent);
  return std::nullopt;
}

int Field::Length() const { return LastWithText(bits_, 2); }

Repetition& Field::At(int repetition) { return Grow(*this, repetition); }

void Field::Append(Repetition repetition) {
  // Length is also the 0-based index behind the last text. With "A" and two empty repetitions it
  // is 1, and the second is replaced; with "A" and "B" it is 2, equal to the size, and the field
  // grows.
  auto index = static_cast<size_t>(Length());
  if (index < size()) {
    (*this)[index] = std::move(repetition);
  } else {
    emplace_back(std::move(repetition));
  }
}

void Field::SetString(std::string text) {
  uint64_t w = detail::MakeText(std::move(text));
  detail::Destroy(bits_, 2);
  bits_ = w;
}

std::optional<Field> Segment::Get(int field) const {
  // Find counts from 1 while field positions start at 0; -1 becomes 0 and is not found.
  if (const auto* f = Find(*this, field + 1)) return *f;
  return std::nullopt;
}

std::optional<std::string> Segment::GetString(int field, int repetition, int component, int subcomponent) const {
  if (const auto* f = Find(*this, field + 1)) {
    return f->GetString(repetition, component, subcomponent);
  }
  return std::nullopt;
}

// Element 0 counts too, so a segment with only its type gives 1, and one whose last text is in
// field 5 gives 6.
int Segment::Length() const { return LastWithText(bits_, 1); }

Field& Segment::At(int field) {
  // Checked here so that the error names the position the caller passed, not the shifted one.
  if (field < 0) throw std::out_of_range("hl7: field position " + std::to_string(field) + " below 0");
  return Grow(*this, field + 1);
}

std::string_view Segment::TypeView() const noexcept {
  const uint64_t* w = &bits_;
  // Follows the first child from the segment down to the text through const access, so looking up
  // a type does not allocate or change the segment. In a chain the word stays the same at each
  // step.
  for (int level = 1; level < 5; ++level) {
    if (detail::Size(*w, level) == 0) return {};
    w = &detail::ConstChild(*reinterpret_cast<const detail::Node*>(w), level, 0).Word();
  }
  return detail::TextOf(*w);
}

namespace {

template <class Msg>
auto FindAfter(Msg& message, std::string_view type, int start) {
  using S = std::remove_reference_t<decltype(message[0])>;
  // Counts all segments, not just those of the type, so the index found plus one can serve as the
  // next start. A negative start acts like 0.
  int index = 0;
  for (auto& segment : message) {
    if (index >= start && segment.TypeView() == type) return BasicSegmentMatch<S>(&segment, index);
    ++index;
  }
  return BasicSegmentMatch<S>();
}

template <class Ptr, class Msg>
std::vector<Ptr> FindAll(Msg& message, std::string_view type) {
  std::vector<Ptr> out;
  for (auto& segment : message) {
    if (segment.TypeView() == type) out.push_back(&segment);
  }
  return out;
}

template <class Msg>
auto FirstOfType(Msg& message, std::string_view type) -> decltype(&message[0]) {
  for (auto& segment : message) {
    if (segment.TypeView() == type) return &segment;
  }
  return nullptr;
}

}  // namespace

SegmentMatch Message::SegmentByTypeAfterIndex(std::string_view type, int start) {
  return FindAfter(*this, type, start);
}

ConstSegmentMatch Message::SegmentByTypeAfterIndex(std::string_view type, int start) const {
  return FindAfter(*this, type, start);
}

std::vector<Segment*> Message::Segments(std::string_view type) { return FindAll<Segment*>(*this, type); }

std::vector<const Segment*> Message::Segments(std::string_view type) const {
  return FindAll<const Segment*>(*this, type);
}

Segment& Message::At(std::string_view type) {
  if (Segment* s = FirstOfType(*this, type)) return *s;
  Segment& s = emplace_back();
  // Writing the type into element 0 lets later lookups find the new segment.
  s.At(0).SetString(std::string(type));
  return s;
}

std::string Message::GetString(std::string_view type, int field, int repetition, int component,
                               int subcomponent) const {
  // Only the first segment of the type is consulted; a later one is not tried when the text is
  // missing here.
  if (const Segment* s = FirstOfType(*this, type)) {
    return s->GetString(field, repetition, component, subcomponent).value_or("");
  }
  return "";
}

// Word and arena move together, so nothing is copied and pointers to segments stay valid. The
// NodeList move would instead detach the tree from its arena.
Message::Message(Message&& o) noexcept : NodeList(Adopt{}, std::exchange(o.bits_, 0)), arena_(std::move(o.arena_)) {}

Message& Message::operator=(const Message& o) {
  // The copy is complete before this message is touched, so a failure while copying leaves it
  // intact. The copy needs no arena.
  if (this != &o) *this = Message(o);
  return *this;
}

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    Release();
    bits_ = std::exchange(o.bits_, 0);
    arena_ = std::move(o.arena_);
  }
  return *this;
}

// Release has to run here: members are destroyed before the base, so the base destructor would
// otherwise walk arena arrays already freed. After it, the base finds an empty word.
Message::~Message() { Release(); }

void Message::Release() noexcept {
  // Destroy reads the array headers in the arena, so the arena must go last.
  detail::Destroy(bits_, 0);
  arena_.reset();
}

Message Message::FromArena(std::unique_ptr<hl7base::detail::Arena> arena, uint64_t root) {
  Message m;
  m.bits_ = root;
  // Ownership passes through a raw pointer because the member uses its own deleter type, which
  // lets the header leave Arena incomplete. The root word may point into this arena, so both must
  // belong together.
  m.arena_.reset(arena.release());
  return m;
}

size_t detail::ParsedBytes(const Message& message) noexcept {
  // Changing a parsed message does not alter this number, since the arena stays; a copy of the
  // message reports 0.
  return message.arena_ ? message.arena_->Bytes().size() : 0;
}

void Message::ArenaDeleter::operator()(hl7base::detail::Arena* arena) const noexcept { delete arena; }

int Message::Length() const {
  int n = 0;
  int i = 0;
  for (const Segment& segment : *this) {
    ++i;
    if (segment.Length() > 0) n = i;
  }
  return n;
}

std::string Message::MessageID() const { return GetString("MSH", 10, 1, 1, 1); }

UnparsedMSG Message::MessageType() {
  Segment* msh = FirstOfType(*this, "MSH");
  if (msh == nullptr) return UnparsedMSG();
  // Ten elements are indexes 0 to 9, so index 9 exists below. The repetition is then copied into
  // the result, so edits to that do not reach the message.
  msh->grow(10);
  Field& type = (*msh)[9];
  type.grow(1);
  return UnparsedMSG(type[0]);
}

UnparsedMSG Message::MessageType() const {
  const Segment* msh = FirstOfType(*this, "MSH");
  if (msh == nullptr) return UnparsedMSG();
  // Works on copies and pads nothing; a missing field or repetition gives an empty type.
  if (auto rep = msh->Get(9).value_or(Field()).Get(1)) return UnparsedMSG(std::move(*rep));
  return UnparsedMSG();
}

}  // namespace varnel::hl7
