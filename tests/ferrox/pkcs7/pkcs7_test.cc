/*
 * Checks block padding in both directions: added padding must follow the standard scheme and be
 * removable again, while removal must accept malformed input without an error.
 */
#include "ferrox/pkcs7/pkcs7.h"

#include <gtest/gtest.h>

namespace varnel::ferrox::pkcs7 {
namespace {

TEST(Pkcs7Test, AddPaddingFillsToTheNextWholeBlock) {
  struct Case {
    std::size_t len;
    std::size_t padded;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}};
  for (const auto& c : cases) {
    Bytes data(c.len, 0xAA);
    Bytes out = AddPadding(16, data);
    ASSERT_EQ(out.size(), c.padded) << c.len;
    // A length already on a block boundary gains a full block: 16 bytes become 32, with sixteen
    // bytes of value 16.
    std::size_t p = c.padded - c.len;
    for (std::size_t i = c.len; i < out.size(); ++i) EXPECT_EQ(out[i], p) << c.len;
    EXPECT_EQ(RemovePadding(out), data) << c.len;
  }
}

// Only the last byte is consulted, as the count to drop. {5, 9, 9, 2} loses two bytes, while a
// count of 9 on three bytes yields empty output.
TEST(Pkcs7Test, RemovePaddingIsLenient) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes want;
  } cases[] = {
      {"empty", {}, {}},
      {"one byte", {1}, {}},
      {"count past length", {1, 2, 9}, {}},
      {"zero count keeps all", {7, 8, 0}, {7, 8, 0}},
      {"other padding bytes not checked", {5, 9, 9, 2}, {5, 9}},
      {"count equals length", {3, 3, 3}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RemovePadding(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace varnel::ferrox::pkcs7
