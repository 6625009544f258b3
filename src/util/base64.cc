#include "util/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/memory.h"

namespace varnel::util {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each table maps a character to its sextet already shifted into place for
// one of the four positions of a quantum; bytes outside the alphabet set
// kBad, so one OR over a quantum shows whether all four decode.
constexpr std::uint32_t kBad = 0x01000000;

struct Alphabet {
  std::array<std::uint8_t, 256> sextet{};  // 0xFF outside the alphabet
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr Alphabet MakeAlphabet(const char* chars) {
  Alphabet t;
  for (auto& s : t.sextet) s = 0xFF;
  for (int i = 0; i < 64; ++i) t.sextet[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  for (int c = 0; c < 256; ++c) {
    for (int pos = 0; pos < 4; ++pos) {
      t.shifted[pos][c] = t.sextet[c] == 0xFF ? kBad : static_cast<std::uint32_t>(t.sextet[c]) << (6 * (3 - pos));
    }
  }
  return t;
}

constexpr Alphabet kStandardTables = MakeAlphabet(kStandard);

// Every 12-bit value as its two characters: half a quantum per look-up.
struct Pairs {
  std::array<std::array<char, 2>, 4096> chars{};
};

constexpr Pairs MakePairs(const char* chars) {
  Pairs t;
  for (int v = 0; v < 4096; ++v) t.chars[v] = {chars[v >> 6], chars[v & 0x3F]};
  return t;
}

constexpr Pairs kStandardPairs = MakePairs(kStandard);
constexpr Alphabet kURLSafeTables = MakeAlphabet(kURLSafe);

[[noreturn]] void Corrupt(size_t offset) { throw errors::Errorf("illegal base64 data at input byte {}", offset); }

bool IsLineBreak(unsigned char c) { return c == '\r' || c == '\n'; }

// The last `have` sextets (2 or 3) of `v` as their 1 or 2 bytes.
std::uint8_t* Partial(std::uint32_t v, int have, std::uint8_t* o) {
  v <<= 6 * (4 - have);
  *o++ = static_cast<std::uint8_t>(v >> 16);
  if (have == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
  return o;
}

std::vector<std::uint8_t> Decode(std::string_view text, const Alphabet& a, bool padded, Base64ShortEnd shortEnd) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Decoded through a small block that stays in the cache and appended to
  // room reserved once, so a document's bytes are not first cleared.
  constexpr size_t kBlockOut = 6 * 1024;
  std::vector<std::uint8_t> out;
  ReserveLarge(out, n / 4 * 3 + 3);
  std::uint8_t block[kBlockOut + 3];  // one quantum beyond: the byte-by-byte path writes after a full block
  std::uint8_t* o = block;
  const auto flush = [&] {
    out.insert(out.end(), block, o);
    o = block;
  };
  const auto done = [&] {
    flush();
    return std::move(out);
  };
  const auto& t = a.shifted;
  size_t i = 0;
  for (;;) {
    // Whole quanta without line breaks or padding: the bulk of a document.
    for (;;) {
      if (static_cast<size_t>(o - block) + 3 > kBlockOut) flush();
      const size_t room = (kBlockOut - static_cast<size_t>(o - block)) / 3;
      const size_t stop = i + std::min(room, (n - i) / 4) * 4;
      while (i < stop) {
        const std::uint32_t v = t[0][s[i]] | t[1][s[i + 1]] | t[2][s[i + 2]] | t[3][s[i + 3]];
        if (v & kBad) break;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o += 3;
        i += 4;
      }
      if (i < stop || n - i < 4) break;  // a quantum to read byte by byte, or the end
    }

    // One quantum byte by byte: line breaks, padding, the end and faults.
    std::uint32_t v = 0;
    int have = 0;
    size_t start = i;
    while (have < 4) {
      if (i == n) {
        if (have == 0) return done();
        if (!padded) {
          if (have == 1) Corrupt(n);
          o = Partial(v, have, o);
          return done();
        }
        Corrupt(shortEnd == Base64ShortEnd::kQuantumStart ? start : n);  // the last quantum lacks its padding
      }
      const unsigned char c = s[i];
      if (IsLineBreak(c)) {
        ++i;
        continue;
      }
      if (have == 0) start = i;
      const std::uint8_t sextet = a.sextet[c];
      if (sextet != 0xFF) {
        v = v << 6 | sextet;
        ++have;
        ++i;
        continue;
      }
      if (c != '=' || !padded || have < 2) Corrupt(i);
      // Padding ends the text: "xx==" or "xxx=", then only line breaks.
      const size_t pad = i++;
      if (have == 2) {
        while (i < n && IsLineBreak(s[i])) ++i;
        if (i == n) Corrupt(shortEnd == Base64ShortEnd::kQuantumStart ? n : pad);
        if (s[i] != '=') Corrupt(i);
        ++i;
      }
      while (i < n && IsLineBreak(s[i])) ++i;
      if (i != n) Corrupt(i);
      o = Partial(v, have, o);
      return done();
    }
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
}

// Whole quanta of in[0, n) (n a multiple of 3) into o; `readable` bytes
// from in may be loaded. Returns the end of what was written.
char* EncodeQuanta(const std::uint8_t* in, size_t n, size_t readable, char* o) {
  const auto& pair = kStandardPairs.chars;
  size_t i = 0;
  // Two quanta at a time from one 8-byte load where it stays inside the data.
  for (; i + 6 <= n && i + 8 <= readable; i += 6, o += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);  // the first byte highest
    std::memcpy(o + 0, pair[(w >> 52) & 0xFFF].data(), 2);
    std::memcpy(o + 2, pair[(w >> 40) & 0xFFF].data(), 2);
    std::memcpy(o + 4, pair[(w >> 28) & 0xFFF].data(), 2);
    std::memcpy(o + 6, pair[(w >> 16) & 0xFFF].data(), 2);
  }
  for (; i < n; i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(o + 0, pair[v >> 12].data(), 2);
    std::memcpy(o + 2, pair[v & 0xFFF].data(), 2);
  }
  return o;
}

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

void AppendBase64(std::string& out, std::span<const std::uint8_t> data) {
  // Written through a small block that stays in the cache and appended to
  // room reserved once, so a document's text is not first cleared.
  constexpr size_t kBlockIn = 6 * 1024;
  ReserveLarge(out, out.size() + (data.size() + 2) / 3 * 4);
  const std::uint8_t* in = data.data();
  const size_t whole = data.size() / 3 * 3;
  char block[kBlockIn / 3 * 4];
  for (size_t i = 0; i < whole; i += kBlockIn) {
    const size_t n = std::min(kBlockIn, whole - i);
    const char* end = EncodeQuanta(in + i, n, data.size() - i, block);
    out.append(block, static_cast<size_t>(end - block));
  }
  const size_t rest = data.size() - whole;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{in[whole + 1]} << 8;
    out += kStandard[v >> 18];
    out += kStandard[(v >> 12) & 0x3F];
    out += rest == 2 ? kStandard[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
}

std::vector<std::uint8_t> DecodeBase64(std::string_view text, Base64ShortEnd shortEnd) {
  return Decode(text, kStandardTables, true, shortEnd);
}

std::vector<std::uint8_t> DecodeBase64URLRaw(std::string_view text) {
  return Decode(text, kURLSafeTables, false, Base64ShortEnd::kTextEnd);
}

}  // namespace varnel::util
