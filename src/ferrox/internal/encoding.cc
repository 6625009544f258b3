/*
 * Decodes unpadded URL-safe base64 and lower-cases UTF-8 text rune by rune. SimpleLower finds its
 * mapping by binary search in a table of ranges, so the table must stay sorted by first and its
 * ranges must not overlap.
 */
#include "ferrox/internal/encoding.h"

#include <algorithm>
#include <cstdint>

#include "util/base64.h"
#include "util/errors.h"
#include "util/quote.h"

namespace varnel::ferrox::internal {

namespace {

// Covers first, first + stride and so on up to last. An entry {0x100, 0x12E, 2, 1} would turn
// 0x102 into 0x103 and leave 0x101 alone, since that is off the stride.
struct LowerRange {
  char32_t first, last;
  int stride, delta;
};

constexpr LowerRange kLowerRanges[] = {
#include "ferrox/internal/unicode_lower_table.inc"
};

}  // namespace

Bytes DecodeBase64URLRaw(std::string_view text) {
  try {
    return util::DecodeBase64URLRaw(text);
  } catch (const Error& e) {
    throw errors::Wrap(e, "ferrox");
  }
}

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
