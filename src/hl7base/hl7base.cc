/*
 * Turns the bytes of an HL7 message into nested vectors of strings and reads single values back
 * out by path. ParseMessage takes the delimiters from the header first, because the compact parser
 * needs them, then copies the parsed words out of a temporary arena into a tree that owns its
 * text. Lookup is a separate step: ParseQuery turns a path into zero-based numbers, and Query::Get
 * walks the tree with them.
 */
#include "hl7base/hl7base.h"

#include <climits>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "hl7base/parse_core.h"
#include "util/quote.h"

namespace varnel::hl7base {

namespace detail {

void Raise(const Error& kind, const std::string& message) {
  throw errors::OfKind(kind, message + "\n" + errors::CaptureStack(2));
}

void Raise(const std::string& message) { throw Error(message + "\n" + errors::CaptureStack(2)); }

#if defined(__x86_64__)

// The processor is asked once and the answer kept. SkipPlainWide needs a true answer first on
// x86-64, since its AVX2 instructions fault on a processor without them.
bool HasWideScan() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

namespace {

// The sign bit of each byte is set by a stop or by a byte above 0x7F.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Marks(const unsigned char* at, const __m256i (&stops)[6]) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  // Starting from the bytes themselves is what marks those above 0x7F; a match with a stop adds
  // 0xFF, which sets the sign bit too.
  __m256i hit = v;
  for (const __m256i& stop : stops) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, stop));
  return hit;
}

}  // namespace

// Returns the first stop or byte above 0x7F, or else a point with fewer than 64 bytes left, which
// are unexamined and remain for the caller to scan.
[[gnu::target("avx2")]] const unsigned char* SkipPlainWide(const unsigned char* p, const unsigned char* end,
                                                           const std::array<char, 6>& stops) {
  __m256i s[6];
  for (size_t i = 0; i < 6; ++i) s[i] = _mm256_set1_epi8(stops[i]);
  while (end - p >= 64) {
    const __m256i a = Marks(p, s);
    const __m256i b = Marks(p + 32, s);
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) != 0) {
      // Bit k of a mask stands for byte k, so the count of trailing zeros is the offset. The lower
      // half goes first to find the earliest hit: for one at byte 37, lo is 0 and the other mask
      // gives 32 + 5.
      const auto lo = static_cast<uint32_t>(_mm256_movemask_epi8(a));
      if (lo != 0) return p + __builtin_ctz(lo);
      return p + 32 + __builtin_ctz(static_cast<uint32_t>(_mm256_movemask_epi8(b)));
    }
    p += 64;
  }
  return p;
}

#else

bool HasWideScan() { return false; }

// No progress is a valid answer here: the whole range stays with the caller.
const unsigned char* SkipPlainWide(const unsigned char* p, const unsigned char*, const std::array<char, 6>&) {
  return p;
}

#endif

Delimiters ReadHeader(std::string_view bytes) {
  if (bytes.size() < 8) {
    Raise(ErrTooShort, fmt::format("message must be at least eight bytes long; instead was {}", bytes.size()));
  }
  if (bytes.substr(0, 3) != "MSH") {
    Raise(ErrInvalidHeader,
          fmt::format("expected message to begin with MSH; instead found {}", util::Quote(bytes.substr(0, 3))));
  }
  // Bytes 3 to 7 are compared pairwise, because a byte with two roles would make splitting
  // ambiguous. "MSH|^~\&" passes.
  for (size_t i = 3; i < 8; ++i) {
    for (size_t j = i + 1; j < 8; ++j) {
      if (bytes[i] == bytes[j]) Raise(ErrInvalidHeader, "all control characters must be unique");
    }
  }
  Delimiters d{bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]};
  // A message of exactly eight bytes is accepted; a longer one must go on with the field
  // separator.
  if (bytes.size() > 8 && bytes[8] != d.Field) {
    Raise(ErrInvalidHeader, fmt::format("invalid character found after header content; expected \\x{:02x} but got "
                                        "\\x{:02x}",
                                        static_cast<unsigned char>(d.Field), static_cast<unsigned char>(bytes[8])));
  }
  return d;
}

std::string unescape(std::string_view in, const Delimiters& d) {
  const char esc = d.Escape;
  const void* first = std::memchr(in.data(), esc, in.size());
  if (first == nullptr) return std::string(in);
  std::string out;
  // The result outgrows the input by at most one byte, when a sequence left open at the end gets
  // closed: "\H" becomes "\H\".
  out.reserve(in.size() + 1);
  size_t i = static_cast<size_t>(static_cast<const char*>(first) - in.data());
  out.append(in.data(), i);
  const size_t n = in.size();
  while (i < n) {
    const char c = in[i];
    if (c != esc) {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) break;  // a lone escape character at the end is dropped
    const char letter = in[i + 1];
    char resolved = 0;
    bool known = true;
    switch (letter) {
      case 'E':
        resolved = d.Escape;
        break;
      case 'F':
        resolved = d.Field;
        break;
      case 'R':
        resolved = d.Repeat;
        break;
      case 'S':
        resolved = d.Component;
        break;
      case 'T':
        resolved = d.Subcomponent;
        break;
      default:
        known = false;
        break;
    }
    if (known) {
      out += resolved;
      // With the default delimiters "a\F\b" becomes "a|b". For "\F" at the very end this steps
      // past n, which the loop condition allows.
      i += 3;  // the byte after the letter is taken as the closing escape
      continue;
    }
    // Sequences we do not resolve (\.br\, \X0D\, \H\, ...) pass through
    // whole, closed even when the input did not close them.
    out += esc;
    out += letter;
    size_t j = i + 2;
    while (j < n && in[j] != esc) out += in[j++];
    out += esc;
    // j is on the closing escape or at n, so the next round starts after the sequence or the loop
    // ends.
    i = j + 1;
  }
  return out;
}

}  // namespace detail

namespace {

// The low-level tree of a compact word: one vector per list.
template <class List>
List ToTree(uint64_t w, int level);

// Ends the recursion with an owned copy, which is needed because the view of an inline text points
// into w, a parameter gone after the return.
template <>
Subcomponent ToTree<Subcomponent>(uint64_t w, int /*level*/) {
  return std::string(detail::TextView(w));
}

// Each call goes one level down, and single-child chains are spelled out again: a field stored as
// the one word "A" becomes one repetition with one component with one subcomponent.
template <class List>
List ToTree(uint64_t w, int level) {
  using Item = typename List::value_type;
  List list;
  const size_t n = detail::CompactSize(w, level);
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) list.push_back(ToTree<Item>(detail::CompactChild(w, level, i), level + 1));
  return list;
}

// The type is the first text of element 0. Every list on the way is checked before it is indexed,
// and an empty type matches no segment, even when asked for.
bool HasType(const Segment& segment, std::string_view type) {
  if (segment.empty() || segment[0].empty() || segment[0][0].empty() || segment[0][0][0].empty()) {
    return false;
  }
  const std::string& text = segment[0][0][0][0];
  return !text.empty() && text == type;
}

}  // namespace

ParsedMessage ParseMessage(std::string_view bytes) {
  Delimiters d = detail::ReadHeader(bytes);
  // The words under root can point into this arena, so it has to live until the loop below has
  // copied every segment.
  detail::Arena arena{std::string(bytes)};
  const uint64_t root = detail::CompactParser<>(arena, d).Run();
  Message message;
  const size_t n = detail::CompactSize(root, detail::kMessage);
  message.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    message.push_back(ToTree<Segment>(detail::CompactChild(root, detail::kMessage, i), detail::kSegment));
  }
  return ParsedMessage{std::move(message), d};
}

std::vector<Segment> Message::Segments(std::string_view type) const {
  std::vector<hl7base::Segment> out;
  for (const auto& segment : *this) {
    if (HasType(segment, type)) out.push_back(segment);
  }
  return out;
}

Segment Message::Segment(std::string_view type, int index) const {
  int seen = 0;
  for (const auto& segment : *this) {
    // The count moves only on segments of the right type, so index 1 means the second of that
    // type; a negative index matches none.
    if (HasType(segment, type) && seen++ == index) return segment;
  }
  return {};
}

std::optional<std::string> Message::Query(std::string_view path) const { return ParseQuery(path).Get(*this); }

namespace {

// A cursor over the path that only moves forward. Each read leaves it on the first byte not
// consumed, where the next Peek looks. The path is viewed, not copied, so it must outlive the
// reader.
class QueryReader {
 public:
  explicit QueryReader(std::string_view path) : path_(path) {}

  bool Peek(char c) const { return pos_ < path_.size() && path_[pos_] == c; }

  // Digits up to the first other byte, 1-based, stored 0-based (0 and 1
  // both give 0).
  int Number() {
    long long n = 0;
    while (pos_ < path_.size() && path_[pos_] >= '0' && path_[pos_] <= '9') {
      n = n * 10 + (path_[pos_] - '0');
      // Clamping after every digit keeps n from overflowing however long the number is; the
      // largest result is INT_MAX - 1.
      if (n > INT_MAX) n = INT_MAX;
      ++pos_;
    }
    // A missing number gives 0 as well, so "PID-" reads like "PID-1".
    return n > 0 ? static_cast<int>(n - 1) : 0;
  }

  // "(n)": called on the opening parenthesis.
  int Parenthesised() {
    ++pos_;
    int n = Number();
    // The end is tested before the byte is read, so "PID(1" reports an unclosed parenthesis at
    // offset 5.
    if (pos_ >= path_.size()) {
      detail::Raise(fmt::format("unclosed parenthesis found at offset {}", pos_));
    }
    if (path_[pos_] != ')') {
      detail::Raise(fmt::format("invalid byte ({}) found at offset {}",
                                util::QuoteRune(static_cast<unsigned char>(path_[pos_])), pos_));
    }
    ++pos_;
    return n;
  }

  // "-n": called on the dash.
  int Dashed() {
    ++pos_;
    return Number();
  }

  // May be empty: for "pid-3" nothing is consumed here, and End then throws for position 0.
  std::string Name() {
    size_t start = pos_;
    while (pos_ < path_.size() &&
           ((path_[pos_] >= 'A' && path_[pos_] <= 'Z') || (path_[pos_] >= '0' && path_[pos_] <= '9'))) {
      ++pos_;
    }
    return std::string(path_.substr(start, pos_ - start));
  }

  void End() const {
    if (pos_ < path_.size()) detail::Raise(fmt::format("junk data found at position {}", pos_));
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
};

}  // namespace

// The parts are tried in a fixed order and each may be absent, its flag telling that from a
// written 1. "PID(1)-3(2)-1-1" gives segment offset 0, field 2, field offset 1, component 0 and
// subcomponent 0. Whatever is left over makes End throw.
Query ParseQuery(std::string_view path) {
  QueryReader r(path);
  Query q;
  q.Segment = r.Name();
  if (r.Peek('(')) q.HasSegmentOffset = true, q.SegmentOffset = r.Parenthesised();
  if (r.Peek('-')) q.HasField = true, q.Field = r.Dashed();
  if (r.Peek('(')) q.HasFieldOffset = true, q.FieldOffset = r.Parenthesised();
  if (r.Peek('-')) q.HasComponent = true, q.Component = r.Dashed();
  if (r.Peek('-')) q.HasSubComponent = true, q.SubComponent = r.Dashed();
  r.End();
  return q;
}

// The Has flags play no part here: absent steps count as 0, so "PID" alone reads the first text of
// PID-1.
std::optional<std::string> Query::Get(const Message& message) const {
  int seen = 0;
  for (const auto& segment : message) {
    // Only the chosen segment gets past this line, and a step missing in it ends the search
    // without trying later ones.
    if (!HasType(segment, Segment) || seen++ != SegmentOffset) continue;
    auto at = [](const auto& list, long long i) { return i >= 0 && static_cast<size_t>(i) < list.size(); };
    // Element 0 is the type, so field n sits at element n: "PID-3" is stored as 2 and reads
    // element 3. Widening before adding 1 avoids overflow at INT_MAX.
    if (!at(segment, static_cast<long long>(Field) + 1)) return std::nullopt;
    const auto& field = segment[static_cast<size_t>(Field) + 1];
    if (!at(field, FieldOffset)) return std::nullopt;
    const auto& rep = field[static_cast<size_t>(FieldOffset)];
    if (!at(rep, Component)) return std::nullopt;
    const auto& comp = rep[static_cast<size_t>(Component)];
    if (!at(comp, SubComponent)) return std::nullopt;
    // A part that is present but empty gives an empty string, not nullopt.
    return comp[static_cast<size_t>(SubComponent)];
  }
  return std::nullopt;
}

}  // namespace varnel::hl7base
