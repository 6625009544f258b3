#include "hl7/writer/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "hl7/message_internal.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/quote.h"

namespace varnel::hl7::writer {

namespace {

// The writer's output for Encoder::Encode: the HL7 text itself.
class TextSink {
 public:
  static constexpr bool kQuotes = false;
  static constexpr bool kHandsOn = false;
  void reserve(size_t n) { util::ReserveLarge(text_, n); }
  void operator+=(char c) { text_ += c; }
  void append(std::string_view piece) { text_.append(piece); }
  // A position to cut back to, and the cut.
  size_t Mark() const { return text_.size(); }
  void CutTo(size_t mark) { text_.resize(mark); }
  std::string Finish() { return std::move(text_); }

 private:
  std::string text_;
};

// The HL7 text handed on piece by piece (Encoder::EncodeTo), never held
// whole: written into a buffer that is handed on whenever it has grown past
// kHandOn and the writer is at the end of a text (see Writer::Text), so
// that cuts, which take back only separators after the last text, never
// reach what was handed on.
class TextPieces {
 public:
  static constexpr bool kQuotes = false;
  static constexpr bool kHandsOn = true;
  static constexpr size_t kTextSlice = size_t{16} << 10;

  explicit TextPieces(util::logging::PieceSink& on) : on_(on) {}
  void reserve(size_t n) { buffer_.reserve(std::min(n, 2 * kHandOn)); }
  void operator+=(char c) { buffer_ += c; }
  void append(std::string_view piece) { buffer_.append(piece); }
  size_t Mark() const { return handed_ + buffer_.size(); }
  void CutTo(size_t mark) { buffer_.resize(mark - handed_); }
  // The writer is at the end of a text.
  void Safe() {
    if (buffer_.size() >= kHandOn) HandOn();
  }
  void Finish() {
    if (!buffer_.empty()) HandOn();
  }

 private:
  static constexpr size_t kHandOn = size_t{64} << 10;
  void HandOn() {
    on_.Append(buffer_);
    handed_ += buffer_.size();
    buffer_.clear();
  }
  util::logging::PieceSink& on_;
  std::string buffer_;
  size_t handed_ = 0;
};

// Whether the log form's quoting keeps the byte as it is: printable ASCII
// other than '"' and '\\' (an r only where no backslash goes before it).
constexpr bool QuotePlain(unsigned char b) { return util::kPlainASCII[b]; }

// The ASCII bytes that quoting escapes one after another (AppendRun),
// each as util::kByteEscapes says: those it changes, other than the two
// that the log form treats apart (carriage return and backslash).
constexpr std::array<bool, 256> kASCIIRun = [] {
  std::array<bool, 256> run{};
  for (size_t b = 0; b < 0x80; ++b) run[b] = !QuotePlain(static_cast<unsigned char>(b)) && b != '\r' && b != '\\';
  return run;
}();

// The log form of each escape sequence that the writer writes for a
// delimiter in a text, with the default delimiters (the log form's): the
// escape character quoted as two backslashes around the letter; nothing
// for the segment separator, which a text cannot hold.
struct LogEscape {
  std::array<char, 8> text;
  unsigned char size;
};
constexpr std::array<LogEscape, 256> kLogEscapes = [] {
  constexpr Delimiters d = hl7base::Delimiters{};
  std::array<LogEscape, 256> escapes{};
  const auto set = [&](char c, std::string_view letter) {
    LogEscape& e = escapes[static_cast<unsigned char>(c)];
    e.text[0] = e.text[1] = '\\';
    for (size_t i = 0; i < letter.size(); ++i) e.text[2 + i] = letter[i];
    e.text[2 + letter.size()] = e.text[3 + letter.size()] = '\\';
    e.size = static_cast<unsigned char>(letter.size() + 4);
  };
  set(d.Field, "F");
  set(d.Component, "S");
  set(d.Repeat, "R");
  set(d.Escape, "E");
  set(d.Subcomponent, "T");
  set(d.NewLine, ".br");
  return escapes;
}();
static_assert(hl7base::Delimiters{}.Escape == '\\');

// The writer's output for the log form: what quoting the whole HL7 text in
// one pass would give (see MessageLogger::AppendLogValue), written piece by
// piece straight behind the caller's text in out. Two rules span pieces:
// - a backslash followed by the letter r is shown as a backslash and a line
//   break: a lone backslash is written "\\" at once, and an r that
//   follows it turns the second of those into the line break. So a quoted
//   value that ends in a backslash always ends in such a pair;
// - a character's UTF-8 bytes can arrive in two pieces (a text holding a
//   carriage return, which the writer drops, between them): the start of
//   a sequence at the end of a piece waits for the rest.
// Cuts land only next to a separator (see Writer), and the log form's
// separators are ASCII and never the letter r, so at a cut neither rule
// has anything pending.
class LogSink {
 public:
  static constexpr bool kQuotes = true;
  static constexpr bool kHandsOn = false;

  explicit LogSink(std::string& out) : out_(out), start_(out.size()) {}

  void reserve(size_t n) { util::ReserveLarge(out_, out_.size() + n + n / 8 + 16); }

  void operator+=(char c) {
    if (!split_.Holding()) {
      if (QuotePlain(static_cast<unsigned char>(c)) && c != 'r') {
        out_ += c;
        return;
      }
      if (c == '\\') {
        out_.append("\\\\", 2);
        return;
      }
    }
    append(std::string_view(&c, 1));
  }

  // A text whose bytes are all printable ASCII other than '"' and '\\'.
  void AppendPlain(std::string_view text) {
    if (split_.Holding()) return append(text);
    if (!text.empty() && text.front() == 'r' && EndsInBackslash()) {
      out_.back() = '\n';
      text.remove_prefix(1);
    }
    out_.append(text);
  }

  void append(std::string_view piece) {
    if (split_.Holding()) {
      const std::optional<std::string_view> rest = split_.Fill(piece);
      if (!rest) return;
      FlushHeld();
      piece = *rest;
    }
    if (piece.empty()) return;
    if (piece.front() == 'r' && EndsInBackslash()) {
      out_.back() = '\n';
      piece.remove_prefix(1);
    }
    Quote(piece);
  }

  // Positions count from the start of out_, handed-on bytes included.
  size_t Mark() {
    FlushHeld();
    return handed_ + out_.size();
  }
  void CutTo(size_t mark) {
    (void)split_.Release();
    out_.resize(mark - handed_);
  }
  void Finish() { FlushHeld(); }

  // Whether the start of a character waits for the rest of its bytes.
  bool Holding() const { return split_.Holding(); }

  // The log forms of the escape sequences for a run of bytes from p that
  // the writer escapes in a text (`special`), up to a bounded number;
  // returns where the run stopped. Nothing may be held: an escape sequence
  // breaks a held character (a dropped carriage return does not), which
  // append() sees to.
  const unsigned char* AppendEscapes(const unsigned char* p, const unsigned char* end,
                                     const std::array<bool, 256>& special) {
    return AppendRun(p, end, special, kLogEscapes);
  }

 protected:
  std::string& out_;
  size_t handed_ = 0;  // bytes taken from the front of out_ and handed on (LogPieces)

 private:
  // Whether the value so far ends in a backslash that an r would join.
  bool EndsInBackslash() const { return out_.size() > start_ && out_.back() == '\\'; }

  void Quote(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
      const size_t plain = util::PlainASCIIPrefix(std::string_view(p, static_cast<size_t>(end - p)));
      out_.append(p, plain);
      p += plain;
      // The bytes that quoting changes, one after another up to the next
      // plain one: a hostile message may be megabytes of control bytes.
      while (p != end && !util::kPlainASCII[static_cast<unsigned char>(*p)]) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\r') {
          out_ += '\n';
          ++p;
        } else if (c == '\\') {
          const bool r = end - p > 1 && p[1] == 'r';
          out_.append(r ? "\\\n" : "\\\\", 2);
          p += r ? 2 : 1;
        } else if (c < 0x80) {
          p = AppendRun(p, end, kASCIIRun, util::kByteEscapes);
        } else {
          const std::string_view rest(p, static_cast<size_t>(end - p));
          if (rest.size() < 4 && util::SplitRune::OpenEnd(rest) == rest.size()) {
            split_.Hold(rest);
            return;
          }
          // A run of printable characters of two or three bytes (a name in
          // any script, or a whole text of them) goes out as it is, at once.
          const char* q = p;
          for (size_t k; (k = PrintableMultiByte(q, end)) != 0;) q += k;
          if (q != p) {
            out_.append(p, static_cast<size_t>(q - p));
            p = q;
            continue;
          }
          // What util::AppendQuoted writes for the character, the usual
          // cases written directly: a byte that starts no valid character
          // as \xNN, a printable character as it is.
          const auto [rune, n] = util::DecodeRune(rest);
          if (n == 1) {
            const util::ByteEscape& e = util::kByteEscapes[c];
            out_.append(e.text.data(), e.size);
          } else if (util::IsPrintableRune(rune)) {
            out_.append(p, n);
          } else {
            util::AppendQuoted(out_, rest.substr(0, n));
          }
          p += n;
        }
      }
    }
  }

  // The length of the printable character of two or three bytes at p, or 0
  // for anything else (a byte of ASCII, a longer or broken sequence, a
  // character quoting changes), which the caller looks at one by one.
  static size_t PrintableMultiByte(const char* p, const char* end) {
    if (p == end) return 0;
    const auto b0 = static_cast<unsigned char>(p[0]);
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (end - p < 2) return 0;
      const auto b1 = static_cast<unsigned char>(p[1]);
      if ((b1 & 0xC0) != 0x80) return 0;
      const char32_t rune = (char32_t{b0 & 0x1Fu} << 6) | (b1 & 0x3Fu);
      return util::IsPrintableRune(rune) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (end - p < 3) return 0;
      const auto b1 = static_cast<unsigned char>(p[1]);
      const auto b2 = static_cast<unsigned char>(p[2]);
      if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
      // Overlong forms and surrogates are no characters.
      if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0)) return 0;
      const char32_t rune = (char32_t{b0 & 0x0Fu} << 12) | (char32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
      return util::IsPrintableRune(rune) ? 3 : 0;
    }
    return 0;
  }

  // The escapes of the run of bytes from p that in_run marks, up to a
  // bounded number, written into room made for exactly them (the run is
  // measured first: a text may alternate escaped and plain bytes); returns
  // where the run stopped.
  template <class Byte, class Escape>
  const Byte* AppendRun(const Byte* p, const Byte* end, const std::array<bool, 256>& in_run,
                        const std::array<Escape, 256>& escapes) {
    const Byte* const stop = end - p > 4096 ? p + 4096 : end;
    size_t size = 0;
    const Byte* q = p;
    for (; q != stop && in_run[static_cast<unsigned char>(*q)]; ++q)
      size += escapes[static_cast<unsigned char>(*q)].size;
    const size_t start = out_.size();
    // Each escape is copied whole (its unused bytes are overwritten by the
    // next): room for one more past the last.
    out_.resize(start + size + sizeof(Escape::text));
    char* to = out_.data() + start;
    for (; p != q; ++p) {
      const Escape& e = escapes[static_cast<unsigned char>(*p)];
      std::memcpy(to, e.text.data(), e.text.size());
      to += e.size;
    }
    out_.resize(start + size);
    return q;
  }

  // Quotes what is held as it stands: at a cut and at the end, where no
  // continuation byte can follow.
  void FlushHeld() {
    if (split_.Holding()) util::AppendQuoted(out_, split_.Release());
  }

  const size_t start_;  // where the log value starts: the caller's text before it is not quoted
  util::SplitRune split_;
};

// The log form handed on piece by piece, never held whole: written into a
// buffer that is handed on whenever it has grown past kHandOn and the writer
// is at the end of a text (see Writer::Text). Nothing written up to there
// is ever cut back (cuts take back only separators after the last text),
// except that a backslash at the end stays: an r that follows turns it
// into a line break. Texts are quoted in slices of kTextSlice, so the
// buffer stays within a few hundred kilobytes unless a run of separators
// without text is longer.
class LogPieces final : public LogSink {
 public:
  static constexpr bool kHandsOn = true;
  static constexpr size_t kTextSlice = size_t{16} << 10;

  // buffer: empty; it is the sink's own.
  LogPieces(std::string& buffer, util::logging::PieceSink& on) : LogSink(buffer), on_(on) {}

  // Room for a small message's value, or for what is handed on at once.
  void reserve(size_t n) { out_.reserve(std::min(n + n / 8 + 16, 2 * kHandOn)); }

  // The writer is at the end of a text.
  void Safe() {
    if (out_.size() < kHandOn) return;
    const size_t n = out_.size() - (out_.back() == '\\' ? 1 : 0);
    on_.Append(std::string_view(out_.data(), n));
    handed_ += n;
    out_.erase(0, n);
  }

  void Finish() {
    LogSink::Finish();
    if (out_.empty()) return;
    on_.Append(out_);
    handed_ += out_.size();
    out_.clear();
  }

 private:
  static constexpr size_t kHandOn = size_t{64} << 10;
  util::logging::PieceSink& on_;
};

// What the log form's sink relies on: the separators and escape sequences
// the writer adds are ASCII, hold no r, and only the escape byte is a
// backslash.
constexpr bool LogFormDelimiters(const Delimiters& d) {
  for (char c : {d.Field, d.Component, d.Repeat, d.Escape, d.Subcomponent, d.NewLine, d.Segment}) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == 'r') return false;
  }
  for (char c : {d.Field, d.Component, d.Repeat, d.Subcomponent, d.NewLine, d.Segment}) {
    if (c == '\\') return false;
  }
  return true;
}
static_assert(LogFormDelimiters(DefaultEncoder.delimiters));

// Finds the first byte of a text that the writer must look at: a
// delimiter, or (when transcoding) a byte above 0x7F; with kQuoted also
// any byte that the log form's quoting does not keep as it is. Documents in
// base64 are the bulk of big messages, so where SSE2 is there sixteen
// bytes are checked at once; the rest is left to the caller's per-byte
// loop.
template <bool kQuoted>
class ByteScan {
 public:
  ByteScan(const Delimiters& d, bool high) {
#ifdef __SSE2__
    const char stops[] = {d.Field, d.Component, d.Repeat, d.Escape, d.Subcomponent, d.NewLine, d.Segment};
    for (size_t i = 0; i < std::size(stops); ++i) stops_[i] = _mm_set1_epi8(stops[i]);
    high_ = _mm_set1_epi8(high ? static_cast<char>(0x80) : 0);
#else
    (void)d, (void)high;
#endif
  }

  // The first byte at or after p that is a stop, or a position from which
  // fewer than sixteen bytes are left; never beyond end.
  const unsigned char* Skip(const unsigned char* p, const unsigned char* end) const {
#ifdef __SSE2__
    // Held in registers for the whole scan.
    const __m128i s0 = stops_[0], s1 = stops_[1], s2 = stops_[2], s3 = stops_[3], s4 = stops_[4], s5 = stops_[5],
                  s6 = stops_[6];
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // The sign bit of each byte is set by a match, or by a byte above 0x7F
      // that counts.
      __m128i hit;
      if constexpr (kQuoted) {
        // Below 0x20 or above 0x7F (a signed comparison), DEL, '"'.
        hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      } else {
        hit = _mm_and_si128(v, high_);
      }
      const __m128i a = _mm_or_si128(_mm_cmpeq_epi8(v, s0), _mm_cmpeq_epi8(v, s1));
      const __m128i b = _mm_or_si128(_mm_cmpeq_epi8(v, s2), _mm_cmpeq_epi8(v, s3));
      const __m128i c = _mm_or_si128(_mm_cmpeq_epi8(v, s4), _mm_cmpeq_epi8(v, s5));
      hit = _mm_or_si128(_mm_or_si128(hit, _mm_cmpeq_epi8(v, s6)), _mm_or_si128(_mm_or_si128(a, b), c));
      if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
      p += 16;
    }
#endif
    (void)end;
    return p;
  }

 private:
#ifdef __SSE2__
  __m128i stops_[7];
  __m128i high_;
#endif
};

// What the writer keeps for a sink that quotes: the bytes that neither
// stop the writer nor change in quoting, and their scan.
struct PlainBytes {
  explicit PlainBytes(const Delimiters& d) : scan(d, true), table(util::kPlainASCII) {
    // The bytes that may need transcoding are not plain anyway.
    for (char c : {d.Field, d.Component, d.Repeat, d.Escape, d.Subcomponent, d.NewLine, d.Segment}) {
      table[static_cast<unsigned char>(c)] = false;
    }
  }
  ByteScan<true> scan;
  std::array<bool, 256> table;
};
struct NoPlainBytes {
  explicit NoPlainBytes(const Delimiters&) {}
};

// Writes the message as the encoder's copy would read after
// EncodeMessageWithEncoding (MSH of the first MSH segment padded and MSH-18
// set to the name, every text transcoded), without making that copy, into
// the sink.
template <class Sink>
class Writer {
 public:
  Writer(const Delimiters& d, const charset::Encoding& encoding, Sink out = Sink())
      : d_(d), encoding_(encoding), scan_(d, encoding.set != charset::Set::None), plain_(d), out_(std::move(out)) {
    for (char c : {d.Field, d.Component, d.Repeat, d.Escape, d.Subcomponent, d.NewLine, d.Segment}) {
      special_[static_cast<unsigned char>(c)] = true;
    }
    stop_ = special_;
    if (encoding.set != charset::Set::None) {
      for (size_t b = 0x80; b < stop_.size(); ++b) stop_[b] = true;
    }
  }

  // Trailing empty parts are left out without measuring any list first:
  // each list is written whole and then cut back to the end of its last
  // item holding text. A textless item writes nothing of its own, only the
  // separators in front of it, so the cut takes back exactly those.
  auto Write(const Message& message) {
    out_.reserve(SizeHint(message));
    if (!encoding_.Name.empty()) named_ = message.SegmentByType("MSH").index();
    size_t kept = out_.Mark();
    int i = 0;
    detail::ForEachChild(message.Word(), 0, [&](const uint64_t& segment) {
      if (i > 0) out_ += d_.Segment;
      if (WriteSegment(static_cast<const Segment&>(*reinterpret_cast<const detail::Node*>(&segment)), i == named_)) {
        kept = out_.Mark();
      }
      ++i;
    });
    out_.CutTo(kept);
    return out_.Finish();
  }

  // Returns whether an element of the segment holds text.
  bool WriteSegment(const Segment& segment, bool named) {
    const bool header = segment.TypeView() == "MSH";
    size_t kept = out_.Mark();
    bool any = false;
    int i = 0;
    detail::ForEachChild(segment.Word(), 1, [&](const uint64_t& field) {
      if (WriteElement(static_cast<const Field&>(*reinterpret_cast<const detail::Node*>(&field)), i++, header, named)) {
        kept = out_.Mark(), any = true;
      }
    });
    // The encoding's name goes into MSH-18 even when the segment is shorter.
    if (named && i <= kCharsetField) {
      const Field empty;
      while (i <= kCharsetField) WriteElement(empty, i++, header, named);
      kept = out_.Mark(), any = true;
    }
    out_.CutTo(kept);
    return any;
  }

  bool WriteField(const Field& field) { return WriteWord(field.Word(), 2); }

 private:
  bool WriteElement(const Field& field, int i, bool header, bool named) {
    if (named && i == kCharsetField) {
      out_ += d_.Field;
      Text(encoding_.Name);
      return true;
    }
    if (header && i == 1) {
      out_ += d_.Field;
      return field.Length() > 0;
    }
    if (header && i == 2) {
      out_ += d_.Component;
      out_ += d_.Repeat;
      out_ += d_.Escape;
      out_ += d_.Subcomponent;
      return field.Length() > 0;
    }
    if (i > 0) out_ += d_.Field;
    return WriteField(field);
  }

  // Writes a part of the level (a field or below) and returns whether it
  // holds text. A chain is its text alone: it has no separators.
  bool WriteWord(const uint64_t& w, int level) {
    namespace hd = hl7base::detail;
    switch (hd::TagOf(w)) {
      case hd::kEmptyTag:
      case hd::kEmptyChainTag:
        return false;
      case hd::kArenaListTag:
      case hd::kHeapListTag: {
        size_t kept = out_.Mark();
        bool any = false;
        bool first = true;
        int child_level = level + 1;
        if (hd::TagOf(w) == hd::kArenaListTag) {
          // A chain down to a list writes as that list.
          child_level = static_cast<int>(hd::PointerOf<const hd::ArrayHeader>(w)->level);
        }
        const char sep = child_level == 3 ? d_.Repeat : child_level == 4 ? d_.Component : d_.Subcomponent;
        detail::ForEachChild(w, child_level - 1, [&](const uint64_t& item) {
          if (!first) out_ += sep;
          first = false;
          if (WriteWord(item, child_level)) kept = out_.Mark(), any = true;
        });
        out_.CutTo(kept);
        return any;
      }
      default: {
        const std::string_view text = hd::TextView(w);
        if (text.empty()) return false;
        Text(text);
        return true;
      }
    }
  }

  static constexpr int kCharsetField = 18;

  // A rough size of the output, so that large texts are not copied again
  // and again while the output grows: for a parsed message the size of its
  // text, for a built one the sum of its texts.
  static size_t SizeHint(const Message& message) {
    if (const size_t parsed = detail::ParsedBytes(message)) return 64 + parsed;
    return 64 + TextSize(message.Word(), 0);
  }
  static size_t TextSize(const uint64_t& w, int level) {
    namespace hd = hl7base::detail;
    if (hd::IsText(w)) return hd::TextView(w).size() + 1;
    size_t n = 1;
    if (hd::TagOf(w) == hd::kArenaListTag || hd::TagOf(w) == hd::kHeapListTag) {
      detail::ForEachChild(w, level, [&](const uint64_t& item) { n += TextSize(item, level + 1); });
    }
    return n;
  }

  void Text(std::string_view text) {
    if constexpr (!Sink::kHandsOn) {
      OneText(text);
    } else {
      // A text of many megabytes is written in slices, each handed on
      // before the next. Escapes are of single bytes, and the log form does
      // not transcode, so a cut between any two bytes changes nothing; a
      // text that is transcoded is cut between characters.
      do {
        size_t cut = std::min(text.size(), Sink::kTextSlice);
        if (cut < text.size() && encoding_.set != charset::Set::None) {
          size_t back = 0;
          while (back < 3 && back < cut && (static_cast<unsigned char>(text[cut - back]) & 0xC0) == 0x80) ++back;
          cut -= back;
        }
        OneText(text.substr(0, cut));
        out_.Safe();
        text.remove_prefix(cut);
      } while (!text.empty());
    }
  }

  void OneText(std::string_view text) {
    // Most texts hold neither a delimiter nor a byte to transcode: one scan
    // and a copy.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    if constexpr (Sink::kQuotes) {
      // Nor, mostly, a byte that quoting changes: then one scan for both.
      p = plain_.scan.Skip(p, end);
      while (p != end && plain_.table[*p]) ++p;
      if (p == end) return out_.AppendPlain(text);
    }
    p = scan_.Skip(p, end);
    while (p != end && !stop_[*p]) ++p;
    if (p == end) {
      out_.append(text);
      return;
    }
    if (charset::detail::Unchanged(encoding_, text)) return Escape(text);
    transcoded_.clear();
    charset::detail::AppendEncoded(encoding_, text, transcoded_);
    Escape(transcoded_);
  }

  // The escape sequences of the run of delimiters from p (the segment
  // separator, which a text cannot hold, dropped); returns where it ends.
  const unsigned char* AppendEscapes(const unsigned char* p, const unsigned char* end) {
    char stretch[1024];
    size_t n = 0;
    for (; p != end && special_[*p]; ++p) {
      if (n + 5 > sizeof stretch) {
        out_.append(std::string_view(stretch, n));
        n = 0;
      }
      const char c = static_cast<char>(*p);
      const char letter = c == d_.Field          ? 'F'
                          : c == d_.Component    ? 'S'
                          : c == d_.Repeat       ? 'R'
                          : c == d_.Escape       ? 'E'
                          : c == d_.Subcomponent ? 'T'
                                                 : '\0';
      if (letter != '\0') {
        stretch[n] = d_.Escape;
        stretch[n + 1] = letter;
        stretch[n + 2] = d_.Escape;
        n += 3;
      } else if (c == d_.NewLine) {
        stretch[n] = d_.Escape;
        std::memcpy(stretch + n + 1, ".br", 3);
        stretch[n + 4] = d_.Escape;
        n += 5;
      }
    }
    out_.append(std::string_view(stretch, n));
    return p;
  }

  void Escape(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    for (;;) {
      const auto* run = p;
      while (p != end && !special_[*p]) ++p;
      out_.append(std::string_view(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)));
      if (p == end) return;
      if constexpr (Sink::kQuotes) {
        // A text of delimiters goes into the log form a run at a time (its
        // delimiters are the default ones).
        if (!out_.Holding()) {
          p = out_.AppendEscapes(p, end, special_);
          continue;
        }
      }
      // Else the run's escapes are gathered a stretch at a time (a hostile
      // text may be megabytes of delimiters).
      p = AppendEscapes(p, end);
    }
  }

  Delimiters d_;
  charset::Encoding encoding_;
  ByteScan<false> scan_;
  int named_ = -1;                   // index of the segment whose MSH-18 is the encoding's name
  std::array<bool, 256> special_{};  // bytes written as escapes (or dropped)
  std::array<bool, 256> stop_{};     // those and the bytes that may need transcoding
  [[no_unique_address]] std::conditional_t<Sink::kQuotes, PlainBytes, NoPlainBytes> plain_;
  Sink out_;
  std::string transcoded_;  // reused for every text that needs transcoding
};

}  // namespace

std::string Encoder::Encode(const Message& message) const {
  return Writer<TextSink>(delimiters, encoding).Write(message);
}

void Encoder::EncodeTo(const Message& message, util::logging::PieceSink& out) const {
  Writer<TextPieces>(delimiters, encoding, TextPieces(out)).Write(message);
}

std::string WriteField(const Field& field) {
  Message message;
  message.emplace_back().push_back(field);
  return DefaultEncoder.Encode(message);
}

std::string MessageLogger::LogValue() const {
  std::string out;
  AppendLogValue(out);
  return out;
}

void MessageLogger::WriteTo(util::logging::PieceSink& out) const {
  std::string buffer;
  Writer<LogPieces>(DefaultEncoder.delimiters, DefaultEncoder.encoding, LogPieces(buffer, out)).Write(*message_);
}

void MessageLogger::AppendLogValue(std::string& out) const {
  // The quoted form of the HL7 text with every backslash-r of it turned
  // into a line break: a backslash-r of the quoted form comes from a
  // carriage return, or from a backslash (quoted as two) followed by the
  // letter r. Written as the writer goes, without the HL7 text itself: a
  // document in OBX-5 would otherwise be held twice.
  Writer<LogSink>(DefaultEncoder.delimiters, DefaultEncoder.encoding, LogSink(out)).Write(*message_);
}

}  // namespace varnel::hl7::writer
