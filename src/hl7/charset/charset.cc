/*
 * Converts text between UTF-8 and the supported character sets, one string at a time or over every
 * subcomponent of a message. Each conversion first asks NeedsWork, so text that would not change
 * skips the table work. Decoding from a single-byte set copies ready-made UTF-8 for each input
 * byte; encoding decodes each rune and searches a table sorted by code point. Both kinds of table
 * are derived from the same byte tables, built on first use and then only read. Malformed or
 * unrepresentable input is replaced, so only Load raises an error of its own.
 */
#include "hl7/charset/charset.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/errors.h"
#include "util/quote.h"

namespace varnel::hl7::charset {

namespace {

// The single-byte sets as byte -> code point tables. Bytes below 0xA0 are
// the same in all three (ASCII and the C1 controls).
using ByteTable = std::array<char16_t, 256>;

constexpr ByteTable Latin1Table() {
  ByteTable t{};
  for (int b = 0; b < 256; ++b) t[static_cast<size_t>(b)] = static_cast<char16_t>(b);
  return t;
}

// Differs from Latin-1 in eight positions; the characters displaced there, such as U+00A4 at 0xA4,
// have no byte in this set.
constexpr ByteTable Latin9Table() {
  ByteTable t = Latin1Table();
  t[0xA4] = 0x20AC;
  t[0xA6] = 0x0160;
  t[0xA8] = 0x0161;
  t[0xB4] = 0x017D;
  t[0xB8] = 0x017E;
  t[0xBC] = 0x0152;
  t[0xBD] = 0x0153;
  t[0xBE] = 0x0178;
  return t;
}

constexpr ByteTable Latin2Table() {
  constexpr char16_t upper[96] = {
      0x00A0, 0x0104, 0x02D8, 0x0141, 0x00A4, 0x013D, 0x015A, 0x00A7, 0x00A8, 0x0160, 0x015E, 0x0164, 0x0179, 0x00AD,
      0x017D, 0x017B, 0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7, 0x00B8, 0x0161, 0x015F, 0x0165,
      0x017A, 0x02DD, 0x017E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9,
      0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
      0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A,
      0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3,
      0x00F4, 0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
  };
  ByteTable t = Latin1Table();
  // The list starts at byte 0xA0, so 0xA1 takes upper[1], U+0104; lower bytes stay as in Latin-1.
  for (int i = 0; i < 96; ++i) t[static_cast<size_t>(0xA0 + i)] = upper[i];
  return t;
}

constexpr ByteTable kLatin1 = Latin1Table();
constexpr ByteTable kLatin9 = Latin9Table();
constexpr ByteTable kLatin2 = Latin2Table();

// The byte a set writes for a character it cannot represent (ASCII SUB).
constexpr char kSubstitute = 0x1A;

// Byte -> its character in UTF-8 (up to three bytes), then the length.
using Utf8Table = std::array<std::array<char, 4>, 256>;

// Slot 3 is free for the length because a char16_t code point takes at most three bytes: 0xA4 in
// Latin-9 is U+20AC, stored as E2 82 AC with length 3.
Utf8Table Utf8(const ByteTable& t) {
  Utf8Table u{};
  for (size_t b = 0; b < t.size(); ++b) {
    std::string bytes;
    util::AppendRune(bytes, t[b]);
    std::memcpy(u[b].data(), bytes.data(), bytes.size());
    u[b][3] = static_cast<char>(bytes.size());
  }
  return u;
}

const Utf8Table& Utf8Of(Set set) {
  static const Utf8Table latin1 = Utf8(kLatin1);
  static const Utf8Table latin9 = Utf8(kLatin9);
  static const Utf8Table latin2 = Utf8(kLatin2);
  switch (set) {
    case Set::Iso8859_15:
      return latin9;
    case Set::Iso8859_2:
      return latin2;
    // Set::None and Set::UTF8 would land here too, but callers have dealt with both before they
    // ask for a table.
    default:
      return latin1;
  }
}

// Code point -> byte for the upper half of a table, sorted by code point.
using ReverseTable = std::array<std::pair<char16_t, unsigned char>, 128>;

ReverseTable Reverse(const ByteTable& t) {
  ReverseTable r{};
  for (int b = 0x80; b < 256; ++b) {
    r[static_cast<size_t>(b - 0x80)] = {t[static_cast<size_t>(b)], static_cast<unsigned char>(b)};
  }
  std::sort(r.begin(), r.end());
  return r;
}

const ReverseTable& ReverseOf(Set set) {
  static const ReverseTable latin1 = Reverse(kLatin1);
  static const ReverseTable latin9 = Reverse(kLatin9);
  static const ReverseTable latin2 = Reverse(kLatin2);
  switch (set) {
    case Set::Iso8859_15:
      return latin9;
    case Set::Iso8859_2:
      return latin2;
    default:
      return latin1;
  }
}

bool IsASCII(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  // Takes eight bytes at a time: the mask picks the top bit of each, so a single non-ASCII byte
  // makes the result non-zero. The memcpy allows any alignment.
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    if ((static_cast<unsigned char>(*p) & 0x80) != 0) return false;
    ++p;
    --n;
  }
  return true;
}

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      size_t run = i;
      while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
      i = run;
      continue;
    }
    auto [r, n] = util::DecodeRune(text.substr(i));
    // U+FFFD with length 1 marks a bad byte; a genuine U+FFFD in the text has length 3 and is
    // valid.
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

// Every byte that is not part of a valid sequence becomes U+FFFD.
void AppendSanitizedUTF8(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 8);
  while (!text.empty()) {
    auto [r, n] = util::DecodeRune(text);
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data(), n);
    }
    text.remove_prefix(n);
  }
}

// Whether transcoding would change the text at all.
bool NeedsWork(Set set, std::string_view text) {
  switch (set) {
    case Set::None:
      return false;
    case Set::UTF8:
      return !IsValidUTF8(text);
    default:
      // The single-byte sets agree with UTF-8 on ASCII, so pure ASCII text needs no conversion in
      // either direction.
      return !IsASCII(text);
  }
}

// Descends from segments to subcomponents; fn gets each subcomponent by reference and can replace
// its text in place.
template <class Fn>
void ForEachText(Message& message, Fn&& fn) {
  message.for_each([&](Segment& segment) {
    segment.for_each([&](Field& field) {
      field.for_each(
          [&](Repetition& repetition) { repetition.for_each([&](Component& component) { component.for_each(fn); }); });
    });
  });
}

}  // namespace

bool detail::Unchanged(const Encoding& encoding, std::string_view text) { return !NeedsWork(encoding.set, text); }

// Has to be kept in step with Decode, whose size it predicts: for UTF-8 each bad byte counts as
// the 3 bytes of U+FFFD, and for the single-byte sets the length slots of the table are summed.
size_t detail::DecodedSize(const Encoding& encoding, std::string_view text) {
  if (!NeedsWork(encoding.set, text)) return text.size();
  size_t size = 0;
  if (encoding.set == Set::UTF8) {
    while (!text.empty()) {
      auto [r, n] = util::DecodeRune(text);
      size += r == 0xFFFD && n == 1 ? 3 : n;
      text.remove_prefix(n);
    }
    return size;
  }
  const Utf8Table& table = Utf8Of(encoding.set);
  for (char c : text) size += static_cast<size_t>(table[static_cast<unsigned char>(c)][3]);
  return size;
}

const std::vector<std::string_view>& ValidNames() {
  static const std::vector<std::string_view> names{Iso8859_1.Name, Iso8859_15.Name, Iso8859_2.Name, UTF8.Name};
  return names;
}

// The Name in the result refers to a constant, never to the argument, so the argument may be a
// temporary.
Encoding Load(std::string_view name) {
  if (name.empty()) return Default;
  for (const Encoding* e : {&Iso8859_1, &Iso8859_15, &Iso8859_2, &UTF8}) {
    if (e->Name == name) return *e;
  }
  std::string valid;
  for (std::string_view n : ValidNames()) {
    if (!valid.empty()) valid += ", ";
    valid += n;
  }
  throw errors::Errorf("hl7/encoding: unsupported message encoding \"{}\", valid encodings are: {}", name, valid);
}

std::string Decode(const Encoding& encoding, std::string_view text) {
  if (!NeedsWork(encoding.set, text)) return std::string(text);
  if (encoding.set == Set::UTF8) {
    std::string out;
    AppendSanitizedUTF8(text, out);
    return out;
  }
  // Every byte becomes one to three bytes of UTF-8, copied from a table;
  // the output is sized exactly first so that short texts stay in place.
  const Utf8Table& table = Utf8Of(encoding.set);
  size_t size = 0;
  for (char c : text) size += static_cast<size_t>(table[static_cast<unsigned char>(c)][3]);
  std::string out(size, '\0');
  char* w = out.data();
  for (char c : text) {
    const auto& utf8 = table[static_cast<unsigned char>(c)];
    // Only the bytes in use are written: the output is sized exactly, and storing all three for a
    // short last character would run past its end.
    w[0] = utf8[0];
    if (utf8[3] > 1) {
      w[1] = utf8[1];
      if (utf8[3] > 2) w[2] = utf8[2];
    }
    w += utf8[3];
  }
  return out;
}

std::string Encode(const Encoding& encoding, std::string_view text) {
  std::string out;
  detail::AppendEncoded(encoding, text, out);
  return out;
}

void detail::AppendEncoded(const Encoding& encoding, std::string_view text, std::string& out) {
  if (!NeedsWork(encoding.set, text)) {
    out.append(text);
    return;
  }
  if (encoding.set == Set::UTF8) {
    AppendSanitizedUTF8(text, out);
    return;
  }
  const ReverseTable& reverse = ReverseOf(encoding.set);
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    auto [r, n] = util::DecodeRune(text);
    if (r < 0x80 && n == 1) {
      out += static_cast<char>(r);
    } else if (r == 0xFFFD && n == 1) {
      out += kSubstitute;  // a byte that is not valid UTF-8
    } else {
      // Paired with byte 0, the key sorts before the entry of the same code point, so lower_bound
      // lands on that entry. The cast keeps only the low 16 bits and turns U+100E9 into U+00E9;
      // the test against the full r then rejects the false hit.
      auto it = std::lower_bound(reverse.begin(), reverse.end(),
                                 std::pair<char16_t, unsigned char>(static_cast<char16_t>(r), 0));
      bool found = r <= 0xFFFF && it != reverse.end() && it->first == r;
      out += found ? static_cast<char>(it->second) : kSubstitute;
    }
    text.remove_prefix(n);
  }
}

// MSH-18 still names the old set afterwards, so a message must be decoded only once: with 8859/1,
// a second run would take the UTF-8 bytes C3 A9 of one character for two characters.
void DecodeMessage(Message& message) {
  Encoding encoding = Load(message.GetString("MSH", 18, 1, 1, 1));
  if (encoding.set == Set::None) return;
  ForEachText(message, [&](Subcomponent& sub) {
    if (NeedsWork(encoding.set, sub.View())) sub.Set(Decode(encoding, sub.View()));
  });
}

// A message without MSH is still transcoded, but then nothing in it names the set.
void EncodeMessageWithEncoding(Message& message, const Encoding& encoding) {
  if (!encoding.Name.empty()) {
    if (auto msh = message.SegmentByType("MSH")) {
      // A short header may end before MSH-18, so index 18 has to exist before it is written.
      msh->grow(19);
      (*msh)[18].SetString(std::string(encoding.Name));
    }
  }
  if (encoding.set == Set::None) return;
  ForEachText(message, [&](Subcomponent& sub) {
    if (NeedsWork(encoding.set, sub.View())) sub.Set(Encode(encoding, sub.View()));
  });
}

}  // namespace varnel::hl7::charset
