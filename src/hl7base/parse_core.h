// The one HL7 parse, into the compact form of compact.h: the low-level tree
// of this package and the message model of package hl7 are both made from
// it.
//
// Internal to the HL7 library.
#pragma once

#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "hl7base/compact.h"
#include "hl7base/hl7base.h"
#include "util/quote.h"

namespace varnel::hl7base::detail {

// Throws an error of the kind whose text is the message followed by a line
// break and the call stack.
[[noreturn]] void Raise(const Error& kind, const std::string& message);
// The same for an error without a kind (the path query's).
[[noreturn]] void Raise(const std::string& message);

// Checks the header (steps that can fail before the body) and returns the
// delimiters.
Delimiters ReadHeader(std::string_view bytes);

// Resolves escape sequences. Only E F R S T are resolved; the byte after
// the letter is skipped unexamined; any other sequence is copied up to the
// next escape character and closed with one; a final lone escape character
// is dropped.
std::string unescape(std::string_view text, const Delimiters& d);

// The first byte at or after p that is one of the six stops or above 0x7F,
// 32 bytes at a time with AVX2; a position from which fewer than 64 bytes
// are left when there is none. Only for processors that have AVX2.
const unsigned char* SkipPlainWide(const unsigned char* p, const unsigned char* end, const std::array<char, 6>& stops);
// Whether this processor can run SkipPlainWide.
bool HasWideScan();

// Finds the bytes the parse stops at: up to six given ones, and those
// above 0x7F. Long texts (documents in base64) are the bulk of big
// messages, so where SSE2 is there sixteen bytes are checked at once, and
// a text that goes on past them is scanned 32 bytes at a time where the
// processor has AVX2; the rest is left to the caller's per-byte loop.
class ByteScanner {
 public:
  explicit ByteScanner(std::array<char, 6> stops) : stops_bytes_(stops) {
#ifdef __SSE2__
    for (size_t i = 0; i < stops.size(); ++i) stops_[i] = _mm_set1_epi8(stops[i]);
    wide_ = HasWideScan();
#endif
  }

  // The first byte at or after p that may be a stop, or a position from
  // which fewer than sixteen bytes are left; never beyond end.
  const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) const {
#ifdef __SSE2__
    // Most texts are short and end within the first sixteen bytes.
    if (end - p >= 16) {
      if (const int mask = Mask(p)) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
      if (wide_ && end - p >= 64) p = SkipPlainWide(p, end, stops_bytes_);
    }
    while (end - p >= 16) {
      if (const int mask = Mask(p)) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    (void)end;
    return p;
  }

 private:
#ifdef __SSE2__
  // Bit i is set when byte i may be a stop.
  int Mask(const unsigned char* p) const {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(v, stops_[0]);
    for (size_t i = 1; i < std::size(stops_); ++i) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, stops_[i]));
    // The sign bit of each byte is set by a match or by a byte above 0x7F.
    return _mm_movemask_epi8(_mm_or_si128(hit, v));
  }

  __m128i stops_[6];
  bool wide_ = false;
#endif
  std::array<char, 6> stops_bytes_;
};

// What the parse does with the texts. The low-level tree keeps the bytes
// as they are; the message model decodes them from the character set that
// the header names.
struct KeepBytes {
  // Called before the parse with the text of MSH-18 (repetition 1,
  // component 1, subcomponent 1, escapes resolved, not decoded).
  void Start(std::string_view /*msh18*/) {}
  // Called with each text that holds an escape character or a byte above
  // 0x7F, after its escapes are resolved (other texts are plain ASCII and
  // kept as they are): whether Decode would change it, the size of the
  // decoded text, and the decoded text.
  bool Changes(std::string_view /*text*/) const { return false; }
  size_t DecodedSize(std::string_view text) const { return text.size(); }
  std::string Decode(std::string_view text) const { return std::string(text); }
};

// The parse of the bytes of an arena into compact words.
//
// Parts are collected bottom-up: each open list (one per level) gathers its
// children's words, and a list that closes becomes one word: nothing for no
// child, the child's own word for one, an exactly sized arena array for
// more. A list gathers up to kPending children in the parser itself; at the
// next one it counts how many are still to come, makes its array and fills
// it in place, so that no part is held twice.
template <class Texts = KeepBytes>
class CompactParser {
 public:
  CompactParser(Arena& arena, const Delimiters& d, Texts texts = {}) : arena_(arena), d_(d), texts_(std::move(texts)) {}

  // Returns the message's word.
  uint64_t Run() {
    const std::string& bytes = arena_.Bytes();
    b_ = reinterpret_cast<const unsigned char*>(bytes.data());
    n_ = bytes.size();
    texts_.Start(Msh18());
    // Elements 0 to 2 of the header: the type, the field separator as a
    // character, and the encoding characters exactly as received.
    Append(kSegment, InlineText("MSH"), false);
    std::string separator;
    util::AppendRune(separator, static_cast<unsigned char>(d_.Field));
    Append(kSegment, HeaderText(std::move(separator)), false);
    Append(kSegment, HeaderText(std::string(bytes.substr(4, 4))), false);
    start_ = n_;
    if (n_ > 8) Body();
    pos_ = n_;
    CloseText(n_);
    CloseIfAny(kComponent);
    CloseIfAny(kRepetition);
    CloseIfAny(kField);
    CloseIfAny(kSegment);
    return Close(kMessage);
  }

 private:
  static constexpr uint32_t kPending = 64;
  // Texts made by the parse from this size on are moved into the arena.
  static constexpr size_t kKeepFrom = size_t{64} << 10;

  // The list being gathered at one level (its children are one level down).
  struct Open {
    uint32_t n = 0;
    uint32_t cap = 0;                // of direct
    ArrayHeader* direct = nullptr;   // the array, once it is made
    uint64_t pending[kPending + 1];  // room for one final child
  };

  enum ByteClass : unsigned char { kPlain, kMarked, kDelimiter };

  void Body() {
    ByteClass classes[256];
    for (int c = 0; c < 256; ++c) classes[c] = c < 0x80 ? kPlain : kMarked;
    classes[static_cast<unsigned char>(d_.Escape)] = kMarked;
    for (char c : {'\r', d_.Field, d_.Component, d_.Repeat, d_.Subcomponent}) {
      classes[static_cast<unsigned char>(c)] = kDelimiter;
    }
    const ByteScanner scanner({'\r', d_.Field, d_.Component, d_.Repeat, d_.Subcomponent, d_.Escape});
    const unsigned char* const end = b_ + n_;
    const unsigned char* p = b_ + 9;
    start_ = 9;
    for (;;) {
      p = scanner.SkipPlain(p, end);
      while (p != end && classes[*p] == kPlain) ++p;
      if (p == end) break;
      if (classes[*p] == kMarked) {
        marked_ = true;
        ++p;
        continue;
      }
      const char c = static_cast<char>(*p);
      const auto i = static_cast<size_t>(p - b_);
      pos_ = i;
      if (c == '\r') {
        // A run of carriage returns ends one segment.
        if (b_[i - 1] != '\r') {
          CloseText(i);
          CloseIfAny(kComponent);
          CloseIfAny(kRepetition);
          CloseIfAny(kField);
          Append(kMessage, Close(kSegment), false);
        }
      } else if (c == d_.Field) {
        CloseText(i);
        CloseIfAny(kComponent);
        CloseIfAny(kRepetition);
        Append(kSegment, Close(kField), false);  // kept even when empty
      } else if (c == d_.Repeat) {
        CloseText(i);
        CloseIfAny(kComponent);
        Append(kField, Close(kRepetition), false);
      } else if (c == d_.Component) {
        CloseText(i);
        Append(kRepetition, Close(kComponent), false);
      } else {  // subcomponent delimiter: an absent text is an empty one
        Append(kComponent, i > start_ ? TextWord(start_, i) : 0, false);
      }
      ++p;
      start_ = i + 1;
      marked_ = false;
    }
  }

  // The text of MSH-18, for the character set.
  std::string Msh18() const {
    if (n_ <= 9) return {};
    size_t i = 9;
    for (int field = 3; field < 18; ++i) {
      if (i >= n_ || b_[i] == '\r') return {};
      if (b_[i] == static_cast<unsigned char>(d_.Field)) ++field;
    }
    size_t from = i;
    while (i < n_ && b_[i] != '\r' && b_[i] != static_cast<unsigned char>(d_.Field) &&
           b_[i] != static_cast<unsigned char>(d_.Repeat) && b_[i] != static_cast<unsigned char>(d_.Component) &&
           b_[i] != static_cast<unsigned char>(d_.Subcomponent)) {
      ++i;
    }
    return unescape(View(from, i), d_);
  }

  std::string_view View(size_t from, size_t to) const { return {reinterpret_cast<const char*>(b_) + from, to - from}; }

  uint64_t HeaderText(std::string text) {
    if (texts_.Changes(text)) return Store(texts_.Decode(text));
    return Store(text);
  }

  // The word of the text [from, to) of the message.
  uint64_t TextWord(size_t from, size_t to) {
    if (!marked_) return Reference(from, to);
    // A large text (an id or a document of bytes above 0x7F) is made at
    // most once more: unescaped only when it holds an escape, decoded
    // straight from the message bytes otherwise, and the result moved
    // into the arena rather than copied.
    std::string_view text = View(from, to);
    const bool escaped = std::memchr(text.data(), d_.Escape, text.size()) != nullptr;
    if (escaped) {
      scratch_ = unescape(text, d_);
      text = scratch_;
    }
    if (texts_.Changes(text)) {
      // Decoding at most triples a text: the room of a large result is
      // counted before it is made.
      if (text.size() * 3 >= kKeepFrom) {
        const size_t size = texts_.DecodedSize(text);
        if (size >= kKeepFrom) arena_.Reserve(size);
      }
      return Keep(texts_.Decode(text));
    }
    if (!escaped) return Reference(from, to);
    if (text.size() >= kKeepFrom) return Keep(std::move(scratch_));
    return Store(text);
  }

  // The text [from, to) of the message bytes, referred to where it is.
  uint64_t Reference(size_t from, size_t to) {
    const size_t len = to - from;
    if (len <= kInlineMax) return InlineText(View(from, to));
    auto* ref = static_cast<TextRef*>(arena_.Allocate(sizeof(TextRef)));
    ref->data = reinterpret_cast<const char*>(b_) + from;
    ref->size = len;
    return TagPointer(ref, kArenaTextTag);
  }

  // A text made by the parse: a large one moved into the arena, a small one
  // copied there.
  uint64_t Keep(std::string&& text) {
    if (text.size() < kKeepFrom) return Store(text);
    auto* ref = static_cast<TextRef*>(arena_.Allocate(sizeof(TextRef)));
    ref->size = text.size();
    ref->data = arena_.Keep(std::move(text));
    return TagPointer(ref, kArenaTextTag);
  }

  // A text that is not part of the message bytes.
  uint64_t Store(std::string_view text) {
    if (text.size() <= kInlineMax) return InlineText(text);
    auto* ref = static_cast<TextRef*>(arena_.Allocate(sizeof(TextRef) + text.size()));
    char* data = reinterpret_cast<char*>(ref + 1);
    std::memcpy(data, text.data(), text.size());
    ref->data = data;
    ref->size = text.size();
    return TagPointer(ref, kArenaTextTag);
  }

  void CloseText(size_t end) {
    if (end > start_) Append(kComponent, TextWord(start_, end), true);
  }

  // Closes the list of the level into its parent when it holds anything.
  void CloseIfAny(int level) {
    if (open_[level].n > 0) Append(level - 1, Close(level), true);
  }

  // Adds a child to the list of the level. closing: the child is the last
  // one, its list closes next; otherwise a delimiter of the children's level
  // at pos_ ended it, and more may follow.
  [[gnu::always_inline]] void Append(int level, uint64_t word, bool closing) {
    Open& o = open_[level];
    if (o.direct == nullptr && (o.n < kPending || closing)) {
      o.pending[o.n++] = word;
      return;
    }
    AppendSlow(level, word, closing);
  }

  [[gnu::noinline]] void AppendSlow(int level, uint64_t word, bool closing) {
    Open& o = open_[level];
    if (o.direct != nullptr) {
      if (o.n >= o.cap) throw Error("hl7base: parse miscounted the parts of a list");
      o.direct->Items()[o.n++] = word;
      return;
    }
    if (o.n < kPending || closing) {
      o.pending[o.n++] = word;
      return;
    }
    // A long list: the rest is counted and the array made once.
    const size_t total = size_t{kPending} + 1 + CountRemaining(level, pos_ + 1);
    ArrayHeader* h = NewArray(total, level + 1);
    std::memcpy(h->Items(), o.pending, sizeof(uint64_t) * o.n);
    o.direct = h;
    o.cap = static_cast<uint32_t>(total);
    h->Items()[o.n++] = word;
  }

  // The children of the level's list after position from, up to the end of
  // that list.
  size_t CountRemaining(int level, size_t from) const {
    size_t count = 0;
    if (level == kMessage) {
      bool in = false;
      for (size_t i = from; i < n_; ++i) {
        const bool cr = b_[i] == '\r';
        if (!cr && !in) ++count;
        in = !cr;
      }
      return count;
    }
    const char seps[] = {'\r', d_.Field, d_.Repeat, d_.Component, d_.Subcomponent};
    bool stop[256] = {};
    for (int l = kSegment; l <= level; ++l) stop[static_cast<unsigned char>(seps[l - 1])] = true;
    const auto sep = static_cast<unsigned char>(seps[level]);
    size_t last = from;
    size_t i = from;
    for (; i < n_ && !stop[b_[i]]; ++i) {
      if (b_[i] == sep) {
        ++count;
        last = i + 1;
      }
    }
    return count + (i > last ? 1 : 0);
  }

  ArrayHeader* NewArray(size_t count, int item_level) {
    if (count > UINT32_MAX) throw errors::OfKind(ErrTooManyParts, "message has too many parts");
    auto* h = static_cast<ArrayHeader*>(arena_.Allocate(sizeof(ArrayHeader) + sizeof(uint64_t) * count));
    h->count = static_cast<uint32_t>(count);
    h->level = static_cast<uint32_t>(item_level);
    return h;
  }

  // The word of the level's list, which starts anew.
  uint64_t Close(int level) {
    Open& o = open_[level];
    uint64_t w;
    if (o.direct != nullptr) {
      if (o.n != o.cap) throw Error("hl7base: parse miscounted the parts of a list");
      w = TagPointer(o.direct, kArenaListTag);
    } else if (o.n == 0) {
      w = 0;
    } else if (o.n == 1) {
      w = Wrap(o.pending[0], level + 1);
    } else {
      ArrayHeader* h = NewArray(o.n, level + 1);
      std::memcpy(h->Items(), o.pending, sizeof(uint64_t) * o.n);
      w = TagPointer(h, kArenaListTag);
    }
    o.n = 0;
    o.cap = 0;
    o.direct = nullptr;
    return w;
  }

  Arena& arena_;
  Delimiters d_;
  Texts texts_;
  const unsigned char* b_ = nullptr;
  size_t n_ = 0;
  size_t start_ = 0;     // first byte of the text being collected
  size_t pos_ = 0;       // the delimiter being handled
  bool marked_ = false;  // the text so far holds a marked byte
  std::string scratch_;
  Open open_[5];
};

}  // namespace varnel::hl7base::detail
