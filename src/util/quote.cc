/*
 * Turns text into the quoted, escaped or shortened forms that error messages and log records
 * carry. AppendQuoted drives the quoting: it copies runs of plain ASCII whole, takes ASCII escapes
 * from a table built at compile time, and passes decoded characters to AppendEscaped, which keeps
 * the printable ones. The shortening functions step with the same decoder, so a cut falls between
 * characters. SplitRune alone keeps state between calls: a writer of pieces asks OpenEnd, calls
 * Hold, then Fill with further pieces until it returns a rest, then Release.
 */
#include "util/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace varnel::util {

namespace {

// The length of the UTF-8 sequence that starts with the byte, or 0.
size_t SequenceLength(unsigned char b) {
  // 0xC0 and 0xC1 could start nothing but overlong forms, and bytes from 0xF5 on would lead past
  // U+10FFFF, so they count as no start.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  // A bad sequence takes one byte, so a caller's loop tries again at the very next one. Empty text
  // gives 1 too: callers test for the end themselves.
  constexpr std::pair<char32_t, size_t> bad{0xFFFD, 1};
  if (s.empty()) return bad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const size_t need = SequenceLength(b0);
  if (need == 0 || s.size() < need) return bad;
  // By length: the bits of the first byte that the character keeps, and
  // the least character that needs that many bytes.
  constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  char32_t r = b0 & kLeadBits[need];
  const char32_t min = kLeast[need];
  // Each continuation byte adds six bits: for C3 A4 (ä), 0xC3 & 0x1F is 3, and (3 << 6) | 0x24 is
  // 0xE4.
  for (size_t i = 1; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms fail here: E0 80 80 decodes to 0, below the 0x800 that three bytes need. F4 90
  // 80 80 gives 0x110000, past the last character.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

constexpr std::array<ByteEscape, 256> kByteEscapes = [] {
  std::array<ByteEscape, 256> escapes{};
  for (size_t b = 0; b < escapes.size(); ++b) {
    char letter = 0;
    switch (b) {
      case '"':
      case '\\':
        letter = static_cast<char>(b);
        break;
      case '\a':
        letter = 'a';
        break;
      case '\b':
        letter = 'b';
        break;
      case '\f':
        letter = 'f';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\r':
        letter = 'r';
        break;
      case '\t':
        letter = 't';
        break;
      case '\v':
        letter = 'v';
        break;
      default:
        break;
    }
    if (letter != 0) {
      escapes[b] = ByteEscape{{'\\', letter}, 2};
    } else if (b < 0x20 || b >= 0x7F) {
      escapes[b] = ByteEscape{{'\\', 'x', kHex[b >> 4], kHex[b & 0xF]}, 4};
    }
  }
  return escapes;
}();

namespace {

void AppendByteEscape(std::string& out, unsigned char b) {
  const ByteEscape& e = kByteEscapes[b];
  out.append(e.text.data(), e.size);
}

// A backslash, the letter and the value in `digits` lower-case hex digits:
// a text of control bytes is all such escapes, so no formatting per
// character.
void AppendHexEscape(std::string& out, char letter, uint32_t value, int digits) {
  // Ten chars hold the longest form, so digits may be at most 8. They are filled from the right:
  // 0x200B with 4 digits becomes 200b.
  char escape[10] = {'\\', letter};
  for (int i = digits - 1; i >= 0; --i, value >>= 4) escape[2 + i] = kHex[value & 0xF];
  out.append(escape, static_cast<size_t>(2 + digits));
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintableRune(r)) {
    AppendRune(out, r);
    return;
  }
  if (r < 0x80) {
    AppendByteEscape(out, static_cast<unsigned char>(r));
  } else if (r > 0x10FFFF) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    AppendHexEscape(out, 'u', r, 4);
  } else {
    AppendHexEscape(out, 'U', r, 8);
  }
}

}  // namespace

size_t PlainASCIIPrefix(std::string_view text) {
  const char* const begin = text.data();
  const char* p = begin;
  const char* const end = p + text.size();
  // Eight bytes at a time: whether any is below 0x20, above 0x7E, '"' or
  // '\\' (the usual tests for a byte below, above or equal to a value).
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // A hit sets the top bit of its byte. A borrow or carry spills into the next byte only from
    // one that is itself a hit, so the answer for the whole block is exact, but the position is
    // not: the loop below finds it byte by byte.
    const uint64_t below = (w - kOnes * 0x20) & ~w;
    const uint64_t above = (w + kOnes * (127 - 0x7E)) | w;
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    const uint64_t equal = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if (((below | above | equal) & kHigh) != 0) break;
    p += 8;
  }
  while (p != end) {
    if (!kPlainASCII[static_cast<unsigned char>(*p)]) break;
    ++p;
  }
  return static_cast<size_t>(p - begin);
}

void AppendQuoted(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const size_t plain = PlainASCIIPrefix(text);
    out.append(text.data(), plain);
    text.remove_prefix(plain);
    if (text.empty()) break;
    const auto b = static_cast<unsigned char>(text[0]);
    // PlainASCIIPrefix stopped at this byte, so if it is ASCII it is a control, a quote or a
    // backslash and has an entry in kByteEscapes.
    if (b < 0x80) {
      AppendByteEscape(out, b);
      text.remove_prefix(1);
      continue;
    }
    auto [r, n] = DecodeRune(text);
    // A real U+FFFD in the text takes three bytes (EF BF BD) and is kept; the length of 1 marks a
    // decoding failure.
    if (r == 0xFFFD && n == 1) {
      AppendByteEscape(out, b);
    } else {
      AppendEscaped(out, r, '"');
    }
    text.remove_prefix(n);
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendQuoted(out, text);
  out += '"';
  return out;
}

std::string QuoteRune(char32_t rune) {
  std::string out = "'";
  AppendEscaped(out, rune, '\'');
  out += '\'';
  return out;
}

size_t SplitRune::OpenEnd(std::string_view text) {
  // An unfinished character shows at most three of its four bytes. The first non-continuation byte
  // from the end decides: in 61 E2 82 that is E2 at k = 2, which starts a sequence of 3, so 2
  // bytes are open.
  for (size_t k = 1; k <= std::min<size_t>(3, text.size()); ++k) {
    const char c = text[text.size() - k];
    if (!IsContinuation(c)) return SequenceLength(static_cast<unsigned char>(c)) > k ? k : 0;
  }
  return 0;
}

void SplitRune::Hold(std::string_view start) {
  std::copy(start.begin(), start.end(), bytes_.begin());
  size_ = start.size();
}

std::optional<std::string_view> SplitRune::Fill(std::string_view piece) {
  const size_t need = SequenceLength(static_cast<unsigned char>(bytes_[0]));
  size_t i = 0;
  while (size_ < need && i < piece.size() && IsContinuation(piece[i])) bytes_[size_++] = piece[i++];
  // An empty rest is still a result: the piece's last byte completed the character. nullopt means
  // that the piece is used up and more bytes are needed.
  if (size_ < need && i == piece.size()) return std::nullopt;
  return piece.substr(i);
}

std::string_view SplitRune::Release() {
  const size_t size = size_;
  size_ = 0;
  // The view points into bytes_, so it must be written out before the next Hold overwrites them.
  return std::string_view(bytes_.data(), size);
}

namespace {

// Where a long text is cut: after at most limit bytes, never inside a
// character.
size_t ShortCut(std::string_view text, size_t limit = kQuotedValueLimit) {
  size_t cut = 0;
  while (cut < text.size()) {
    const size_t n = DecodeRune(text.substr(cut)).second;
    // With a limit of 256, 255 ASCII bytes followed by a two-byte ä are cut at 255.
    if (cut + n > limit) break;
    cut += n;
  }
  return cut;
}

}  // namespace

std::string QuoteShort(std::string_view text) {
  if (text.size() <= kQuotedValueLimit) return Quote(text);
  // The limit and the count both refer to the text before escaping, so the quoted part can be
  // longer than the limit.
  return fmt::format("{}... ({} bytes)", Quote(text.substr(0, ShortCut(text))), text.size());
}

std::string ShortenMiddle(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // For 256, head and tail keep up to 128 bytes each; the note between them comes on top of the
  // limit.
  const size_t half = limit / 2;
  const size_t head = ShortCut(text, half);
  // The tail starts at the first character that begins within its last
  // half bytes: continuation bytes are skipped, never split.
  size_t tail = text.size() - half;
  while (tail < text.size() && IsContinuation(text[tail])) ++tail;
  return fmt::format("{}... ({} bytes) ...{}", text.substr(0, head), text.size(), text.substr(tail));
}

std::string Shorten(std::string_view text) {
  if (text.size() <= kQuotedValueLimit) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, ShortCut(text)), text.size());
}

}  // namespace varnel::util
