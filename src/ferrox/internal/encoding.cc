#include "ferrox/internal/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/quote.h"

namespace varnel::ferrox::internal {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kStdReverse = reverse(kStd);
constexpr auto kURLReverse = reverse(kURL);

Error illegal(std::size_t at) { return errors::Errorf("ferrox: illegal base64 data at input byte {}", at); }

// Decodes with or without padding; positions in errors count every input
// byte, line breaks included.
Bytes decode(std::string_view text, const std::array<std::int8_t, 256>& table, bool padded) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int have = 0;        // sextets in the current quantum
  int pads = 0;        // '=' seen
  std::size_t lastPos = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\r' || ch == '\n') continue;
    lastPos = i;
    if (pads > 0) {
      // After padding only the rest of the padding may follow.
      if (ch != '=' || have + pads >= 4) throw illegal(i);
      ++pads;
      continue;
    }
    if (ch == '=') {
      if (!padded || have < 2) throw illegal(i);
      pads = 1;
      continue;
    }
    std::int8_t v = table[ch];
    if (v < 0) throw illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (pads > 0) {
    if (have + pads != 4) throw illegal(lastPos);
  } else if (have != 0 && (padded || have == 1)) {
    throw illegal(text.size());
  }
  if (have == 2) {
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (have == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

struct LowerRange {
  char32_t first, last;
  int stride, delta;
};

constexpr LowerRange kLowerRanges[] = {
#include "ferrox/internal/unicode_lower_table.inc"
};

}  // namespace

std::string EncodeBase64(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kStd[v >> 18];
    out += kStd[(v >> 12) & 63];
    out += kStd[(v >> 6) & 63];
    out += kStd[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kStd[v >> 18];
    out += kStd[(v >> 12) & 63];
    out += rest == 2 ? kStd[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Bytes DecodeBase64(std::string_view text) { return decode(text, kStdReverse, true); }
Bytes DecodeBase64URLRaw(std::string_view text) { return decode(text, kURLReverse, false); }

char32_t SimpleLower(char32_t rune) {
  auto it = std::upper_bound(std::begin(kLowerRanges), std::end(kLowerRanges), rune,
                             [](char32_t r, const LowerRange& range) { return r < range.first; });
  if (it == std::begin(kLowerRanges)) return rune;
  const LowerRange& range = *(it - 1);
  if (rune > range.last || (rune - range.first) % static_cast<char32_t>(range.stride) != 0) return rune;
  return static_cast<char32_t>(static_cast<std::int64_t>(rune) + range.delta);
}

std::string SimpleLowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [rune, n] = util::DecodeRune(text);
    text.remove_prefix(n);
    util::AppendRune(out, SimpleLower(rune));
  }
  return out;
}

}  // namespace varnel::ferrox::internal
