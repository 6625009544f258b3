// The compact form of a parsed message, shared by the low-level tree of
// this package and the message model of package hl7.
//
// Every part of a message (segment, field, repetition, component,
// subcomponent) is one 64-bit word. Parsing fills one arena per message and
// keeps the message's own bytes beside it, so that a message costs a few
// bytes per byte of HL7 text whatever its shape: an empty part is one word,
// a short text lives inside its word, a long text is a view of the message
// bytes, and a part with a single child is not stored at all (the child's
// word stands for the whole chain). Lists of two or more children are
// arrays in the arena, sized exactly.
//
// Internal to the HL7 library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <string_view>

#include "hl7base/budget.h"
#include "util/errors.h"

namespace varnel::hl7base::detail {

static_assert(std::endian::native == std::endian::little, "inline texts assume a little-endian word");

// The level of a part: the children of a part of level L are of level L+1.
enum Level : int { kMessage = 0, kSegment = 1, kField = 2, kRepetition = 3, kComponent = 4, kText = 5 };

// The kind of a word, in its low three bits.
enum Tag : uint64_t {
  // 0: an empty list; at the text level the empty text.
  kEmptyTag = 0,
  // A text of up to seven bytes inside the word: bits 3 to 5 its length,
  // bytes 1 to 7 the text. Above the text level: a chain of single
  // children down to that text.
  kInlineTag = 1,
  // An ArrayHeader in the arena, followed by its items. When the items are
  // more than one level below the word, the word is a chain of single
  // children down to the list.
  kArenaListTag = 2,
  // A TextRef in the arena (a text of the message bytes or of the arena).
  kArenaTextTag = 3,
  // Owned by the word, made by the message model when a part is changed.
  kHeapListTag = 4,
  kHeapTextTag = 5,
  // A chain of single children down to an empty list at the level in bits
  // 3 to 5.
  kEmptyChainTag = 6,
};
inline constexpr uint64_t kTagMask = 7;
inline constexpr size_t kInlineMax = 7;

struct ArrayHeader {
  uint32_t count;
  uint32_t level;  // of the items
  uint64_t* Items() { return reinterpret_cast<uint64_t*>(this + 1); }
  const uint64_t* Items() const { return reinterpret_cast<const uint64_t*>(this + 1); }
};
static_assert(sizeof(ArrayHeader) == 8);

struct TextRef {
  const char* data;
  size_t size;
};

inline Tag TagOf(uint64_t w) { return static_cast<Tag>(w & kTagMask); }

template <class T>
T* PointerOf(uint64_t w) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(w & ~kTagMask));
}

inline uint64_t TagPointer(const void* p, Tag tag) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) | tag;
}

inline uint64_t InlineText(std::string_view text) {
  uint64_t w = (static_cast<uint64_t>(text.size()) << 3) | kInlineTag;
  if (!text.empty()) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes + 1, text.data(), text.size());
    uint64_t rest;
    std::memcpy(&rest, bytes, 8);
    w |= rest;
  }
  return w;
}

inline uint64_t EmptyChain(int level) { return (static_cast<uint64_t>(level) << 3) | kEmptyChainTag; }
inline int EmptyChainLevel(uint64_t w) { return static_cast<int>((w >> 3) & 7); }

// The text of a word of one of the text kinds; the view of an inline text
// points into the word itself.
inline std::string_view TextView(const uint64_t& w) {
  switch (TagOf(w)) {
    case kInlineTag:
      return {reinterpret_cast<const char*>(&w) + 1, static_cast<size_t>((w >> 3) & 7)};
    case kArenaTextTag: {
      const auto* ref = PointerOf<const TextRef>(w);
      return {ref->data, ref->size};
    }
    case kHeapTextTag:
      return *PointerOf<const std::string>(w);
    default:
      return {};
  }
}

inline bool IsText(uint64_t w) {
  Tag t = TagOf(w);
  return t == kInlineTag || t == kArenaTextTag || t == kHeapTextTag;
}

// The word that stands for a part holding only the given child (of the
// given level).
inline uint64_t Wrap(uint64_t child, int child_level) {
  if (child != 0) return child;
  return child_level == kText ? InlineText({}) : EmptyChain(child_level);
}

// The number of children of a part of the level, for the kinds a parse
// makes (the model adds its own).
inline size_t CompactSize(uint64_t w, int level) {
  switch (TagOf(w)) {
    case kEmptyTag:
      return 0;
    case kEmptyChainTag:
      return level < EmptyChainLevel(w) ? 1 : 0;
    case kArenaListTag: {
      const auto* h = PointerOf<const ArrayHeader>(w);
      return static_cast<int>(h->level) == level + 1 ? h->count : 1;
    }
    default:
      return 1;  // a text chain
  }
}

// Child i of a part of a parsed message: an item of its array, or, for a
// chain, the same word one level down.
inline uint64_t CompactChild(uint64_t w, int level, size_t i) {
  if (TagOf(w) == kArenaListTag) {
    const auto* h = PointerOf<const ArrayHeader>(w);
    if (static_cast<int>(h->level) == level + 1) return h->Items()[i];
    return w;
  }
  if (TagOf(w) == kEmptyChainTag && EmptyChainLevel(w) == level + 1) return 0;
  return w;
}

// A message parse: more parts than a few words per byte of the message.
inline const Error ErrTooManyParts{errors::kSentinel, "message has too many parts"};

// The memory of one parsed message: its bytes and the arrays and texts of
// its parts. Allocation is bounded by a budget of a few bytes per message
// byte, so that no message can make its parsed form much larger than
// itself; past it the parse fails.
class Arena {
 public:
  // Bytes of parsed form allowed per byte of message, and for any message
  // (small ones that are mostly delimiters come near the rate).
  static constexpr size_t kBytesPerByte = 8;
  static constexpr size_t kBudgetFloor = 4096;

  // Bytes of parsed form of one message that a shared budget does not count.
  static constexpr size_t kOwnAllowance = 64 * 1024;

  // The budget, when given, must outlive the arena.
  explicit Arena(std::string bytes, SharedBudget* budget = nullptr);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  const std::string& Bytes() const { return bytes_; }

  // 8-byte aligned room; throws ErrTooManyParts past the budget.
  void* Allocate(size_t size);
  // Bytes allocated from the system so far.
  size_t Allocated() const { return allocated_; }
  // Hands the message bytes back (after a failed parse).
  std::string ReleaseBytes() { return std::move(bytes_); }
  // Keeps a large text made during the parse (decoded or unescaped) as it
  // is, counted like room of its size, and returns its bytes: moving it in
  // saves a copy of what may be hundreds of megabytes. Throws as Allocate
  // does, and then the text is freed.
  const char* Keep(std::string&& text);
  // Counts room for a text of `size` bytes before the parse makes it, so
  // that a text the budget has no room for is never made; Keep then takes
  // from what was counted here.
  void Reserve(size_t size);

 private:
  struct Chunk {
    Chunk* next;
    size_t size;
  };
  void* NewChunk(size_t size, bool make_current);
  // Counts total more bytes against the message's bound and the shared
  // budget; throws when they would pass either.
  void Charge(size_t total);

  std::string bytes_;
  Chunk* chunks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t allocated_ = 0;
  size_t budget_;
  SharedBudget* shared_;
  // Taken from shared_.
  size_t charged_ = 0;
  std::list<std::string> kept_;
  // Counted by Reserve, not yet taken by Keep.
  size_t reserved_ = 0;
};

}  // namespace varnel::hl7base::detail
