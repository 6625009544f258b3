// The parse as it was before the compact form, kept as an independent
// reference: the same rules, building each tree of vectors directly.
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

#include "hl7base/hl7base.h"
#include "hl7base/parse_core.h"
#include "util/quote.h"

namespace varnel::hl7base::reference {

using detail::unescape;

// Finds the bytes the parse stops at: up to six given ones, and those
// above 0x7F. Long texts (documents in base64) are the bulk of big
// messages, so where SSE2 is there sixteen bytes are checked at once; the
// rest is left to the caller's per-byte loop.
class RefByteScanner {
 public:
  explicit RefByteScanner(std::array<char, 6> stops) {
#ifdef __SSE2__
    for (size_t i = 0; i < stops.size(); ++i) stops_[i] = _mm_set1_epi8(stops[i]);
#else
    (void)stops;
#endif
  }

  // The first byte at or after p that may be a stop, or a position from
  // which fewer than sixteen bytes are left; never beyond end.
  const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) const {
#ifdef __SSE2__
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_cmpeq_epi8(v, stops_[0]);
      for (size_t i = 1; i < std::size(stops_); ++i) {
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, stops_[i]));
      }
      // The sign bit of each byte is set by a match or by a byte above 0x7F.
      const int mask = _mm_movemask_epi8(_mm_or_si128(hit, v));
      if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    (void)end;
    return p;
  }

 private:
#ifdef __SSE2__
  __m128i stops_[6];
#endif
};

// How often the byte occurs in the text before its first carriage return.
inline size_t CountBeforeCR(std::string_view text, char byte) {
  const char* p = text.data();
  const char* end = p + text.size();
  size_t n = 0;
#ifdef __SSE2__
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i wanted = _mm_set1_epi8(byte);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)));
    if (crs != 0) {
      hits &= (crs & -crs) - 1;  // only those before the carriage return
      return n + static_cast<size_t>(__builtin_popcount(hits));
    }
    n += static_cast<size_t>(__builtin_popcount(hits));
  }
#endif
  for (; p != end && *p != '\r'; ++p) n += *p == byte;
  return n;
}

// What the parse does with the texts. The low-level tree keeps the bytes
// as they are; the message model decodes them from the character set that
// the header names.
struct KeepBytes {
  // Called once the header segment is complete, before any later text.
  template <class Seg>
  void HeaderDone(Seg& /*header*/) {}
  // Called with each text that holds an escape character or a byte above
  // 0x7F, after its escapes are resolved; other texts are plain ASCII and
  // stored as they are.
  void Finish(std::string& /*text*/) const {}
};

// The list types of a tree, from the text up to the message: the text (made
// from std::string and std::string_view), component, repetition, field,
// segment and message; the lists have reserve().
template <class SubT, class CompT, class RepT, class FldT, class SegT, class MsgT>
struct Tree {
  using Sub = SubT;
  using Comp = CompT;
  using Rep = RepT;
  using Fld = FldT;
  using Seg = SegT;
  using Msg = MsgT;
};

// Tree is one of the Tree types above.
//
// Parts are built where they will live: a part is added to its parent when
// its first text arrives, or when a delimiter closes it while it is still
// empty and the rules keep empty parts of that kind. That gives the same
// tree as collecting each part and appending it when it closes, without
// moving anything. Only the last part of each level is ever pointed at, and
// its list grows only after that pointer is dropped.
template <class TreeT, class Texts = KeepBytes>
class Parser {
  using Sub = typename TreeT::Sub;
  using Comp = typename TreeT::Comp;
  using Rep = typename TreeT::Rep;
  using Fld = typename TreeT::Fld;
  using Seg = typename TreeT::Seg;
  using Msg = typename TreeT::Msg;

 public:
  Parser(std::string_view bytes, const Delimiters& d, Texts texts = {})
      : bytes_(bytes), d_(d), texts_(std::move(texts)) {}

  Msg Run() {
    // Elements 0 to 2 of the header: the type, the field separator as a
    // character, and the encoding characters exactly as received.
    seg_ = header_ = &msg_.emplace_back();
    seg_->reserve(3 + (bytes_.size() > 9 ? FieldDelimitersFrom(9) + 1 : 0));
    Single("MSH");
    std::string separator;
    util::AppendRune(separator, static_cast<unsigned char>(d_.Field));
    Single(std::move(separator));
    Single(std::string(bytes_.substr(4, 4)));
    start_ = bytes_.size();
    if (bytes_.size() > 8) Body();
    CloseText(bytes_.size());
    HeaderDone();
    return std::move(msg_);
  }

 private:
  void Single(std::string text) { seg_->emplace_back().emplace_back().emplace_back().emplace_back(std::move(text)); }

  // How the body scan treats a byte: most bytes are copied as they are; a
  // marked byte (escape character, byte above 0x7F) sends its text through
  // the slower path; a delimiter ends a text.
  enum ByteClass : unsigned char { kPlain, kMarked, kDelimiter };

  // The bytes after the header's closing field delimiter.
  void Body() {
    ByteClass classes[256];
    for (int b = 0; b < 256; ++b) classes[b] = b < 0x80 ? kPlain : kMarked;
    classes[static_cast<unsigned char>(d_.Escape)] = kMarked;
    for (char c : {'\r', d_.Field, d_.Component, d_.Repeat, d_.Subcomponent}) {
      classes[static_cast<unsigned char>(c)] = kDelimiter;
    }
    const RefByteScanner scanner({'\r', d_.Field, d_.Component, d_.Repeat, d_.Subcomponent, d_.Escape});

    const auto* const b = reinterpret_cast<const unsigned char*>(bytes_.data());
    const auto* const end = b + bytes_.size();
    const auto* p = b + 9;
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
      const auto i = static_cast<size_t>(p - b);
      if (c == '\r') {
        // Closes the segment; a run of carriage returns ends just one.
        CloseText(i);
        HeaderDone();
        seg_ = nullptr;
        fld_ = nullptr;
        rep_ = nullptr;
        comp_ = nullptr;
      } else if (c == d_.Field) {
        CloseText(i);
        EnsureField();  // kept even when empty
        fld_ = nullptr;
        rep_ = nullptr;
        comp_ = nullptr;
      } else if (c == d_.Repeat) {
        CloseText(i);
        EnsureRep();
        rep_ = nullptr;
        comp_ = nullptr;
      } else if (c == d_.Component) {
        CloseText(i);
        EnsureComp();
        comp_ = nullptr;
      } else {  // subcomponent delimiter: an absent text is an empty one
        AddText(i);
      }
      ++p;
      start_ = i + 1;
      marked_ = false;
    }
  }

  void HeaderDone() {
    if (header_ == nullptr) return;
    texts_.HeaderDone(*header_);
    header_ = nullptr;
  }

  // The field delimiters from the position to the end of its segment; one
  // more is the most elements the rest of the segment can add, so that its
  // list is made once.
  size_t FieldDelimitersFrom(size_t from) const { return CountBeforeCR(bytes_.substr(from), d_.Field); }

  void EnsureSegment() {
    if (seg_ == nullptr) {
      seg_ = &msg_.emplace_back();
      seg_->reserve(FieldDelimitersFrom(start_) + 1);
    }
  }
  void EnsureField() {
    EnsureSegment();
    if (fld_ == nullptr) fld_ = &seg_->emplace_back();
  }
  void EnsureRep() {
    EnsureField();
    if (rep_ == nullptr) rep_ = &fld_->emplace_back();
  }
  void EnsureComp() {
    EnsureRep();
    if (comp_ == nullptr) comp_ = &rep_->emplace_back();
  }
  void AddText(size_t end) {
    EnsureComp();
    const std::string_view raw = bytes_.substr(start_, end - start_);
    if (!marked_) {
      comp_->emplace_back(raw);
      return;
    }
    std::string text = unescape(raw, d_);
    texts_.Finish(text);
    comp_->emplace_back(std::move(text));
  }
  void CloseText(size_t end) {
    if (end > start_) AddText(end);
  }

  std::string_view bytes_;
  Delimiters d_;
  Texts texts_;
  size_t start_ = 0;     // first byte of the text being collected
  bool marked_ = false;  // the text so far holds a marked byte
  Msg msg_;
  Seg* header_ = nullptr;  // until the header segment is complete
  // The part being built at each level, null until something goes into it.
  Seg* seg_ = nullptr;
  Fld* fld_ = nullptr;
  Rep* rep_ = nullptr;
  Comp* comp_ = nullptr;
};

inline Message Parse(std::string_view bytes) {
  const Delimiters d = detail::ReadHeader(bytes);
  using T = Tree<Subcomponent, Component, FieldItem, Field, Segment, Message>;
  return Parser<T>(bytes, d).Run();
}

}  // namespace varnel::hl7base::reference
