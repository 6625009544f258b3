#include "api-adapter/mdm/base64.h"

#include <array>

#include "util/errors.h"

namespace varnel::api_adapter::mdm {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each table maps a character to its sextet already shifted into place for
// one of the four positions of a quantum; bytes outside the alphabet set
// kBad, so one OR over a quantum shows whether all four decode.
constexpr std::uint32_t kBad = 0x01000000;

struct tables {
  std::array<std::uint8_t, 256> sextet{};  // 0xFF outside the alphabet
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr tables MakeTables() {
  tables t;
  for (auto& s : t.sextet) s = 0xFF;
  for (int i = 0; i < 64; ++i) t.sextet[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  for (int c = 0; c < 256; ++c) {
    for (int pos = 0; pos < 4; ++pos) {
      t.shifted[pos][c] =
          t.sextet[c] == 0xFF ? kBad : static_cast<std::uint32_t>(t.sextet[c]) << (6 * (3 - pos));
    }
  }
  return t;
}

constexpr tables kTables = MakeTables();

[[noreturn]] void Corrupt(size_t offset) { throw Error(fmt::format("illegal base64 data at input byte {}", offset)); }

bool IsLineBreak(unsigned char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out((data.size() + 2) / 3 * 4, '\0');
  const std::uint8_t* in = data.data();
  const size_t whole = data.size() / 3 * 3;
  char* o = out.data();
  for (size_t i = 0; i < whole; i += 3, o += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
  }
  const size_t rest = data.size() - whole;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[whole]} << 16;
    if (rest == 2) v |= std::uint32_t{in[whole + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
  return out;
}

std::vector<std::uint8_t> DecodeBase64(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::vector<std::uint8_t> out(n / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  const auto& t = kTables.shifted;
  size_t i = 0;
  for (;;) {
    // Whole quanta without line breaks or padding: the bulk of a document.
    while (n - i >= 4) {
      const std::uint32_t v = t[0][s[i]] | t[1][s[i + 1]] | t[2][s[i + 2]] | t[3][s[i + 3]];
      if (v & kBad) break;
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
      o += 3;
      i += 4;
    }

    // One quantum byte by byte: line breaks, padding, the end and faults.
    std::uint32_t v = 0;
    int have = 0;
    size_t start = i;
    while (have < 4) {
      if (i == n) {
        if (have == 0) {
          out.resize(static_cast<size_t>(o - out.data()));
          return out;
        }
        Corrupt(start);  // the last quantum lacks its padding
      }
      const unsigned char c = s[i];
      if (IsLineBreak(c)) {
        ++i;
        continue;
      }
      if (have == 0) start = i;
      const std::uint8_t sextet = kTables.sextet[c];
      if (sextet != 0xFF) {
        v = v << 6 | sextet;
        ++have;
        ++i;
        continue;
      }
      if (c != '=' || have < 2) Corrupt(i);
      // Padding ends the text: "xx==" or "xxx=", then only line breaks.
      ++i;
      if (have == 2) {
        while (i < n && IsLineBreak(s[i])) ++i;
        if (i == n) Corrupt(n);
        if (s[i] != '=') Corrupt(i);
        ++i;
      }
      while (i < n && IsLineBreak(s[i])) ++i;
      if (i != n) Corrupt(i);
      v <<= 6 * (4 - have);
      *o++ = static_cast<std::uint8_t>(v >> 16);
      if (have == 3) *o++ = static_cast<std::uint8_t>(v >> 8);
      out.resize(static_cast<size_t>(o - out.data()));
      return out;
    }
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
}

}  // namespace varnel::api_adapter::mdm
