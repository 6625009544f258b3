/*
 * Pins the password text encoding and key derivation behind PKCS#12, using literal bytes for the
 * first and stored vectors for the second.
 */
#include "ferrox/internal/pkcs12/pkcs12.h"

#include <gtest/gtest.h>

#include "ferrox/testutil.h"

namespace varnel::ferrox::internal::pkcs12 {
namespace {

// The expected bytes are big-endian 16-bit units followed by a two-byte zero terminator, which
// even an empty string gets. "Ab" therefore takes six bytes.
TEST(BmpStringTest, Encodings) {
  struct Case {
    const char* name;
    std::string in;
    Bytes want;
  } cases[] = {
      {"empty", "", {0, 0}},
      {"ascii", "Ab", {0, 'A', 0, 'b', 0, 0}},
      {"two-byte UTF-8", "\xC3\xA4", {0x00, 0xE4, 0, 0}},
      {"invalid byte is U+FFFD", "\xFF", {0xFF, 0xFD, 0, 0}},
      {"top of the BMP", "\xEF\xBF\xBC", {0xFF, 0xFC, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(BmpString(c.in), c.want) << c.name;
  try {
    // U+1F600 lies above U+FFFF and would need a surrogate pair, so the whole string is refused,
    // including the leading "a".
    BmpString("a\xF0\x9F\x98\x80");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "pkcs12: string contains characters that cannot be encoded in UCS-2");
  }
}

TEST(PbkdfTest, EmptySaltMatchesOpenSSL) {
  EXPECT_EQ(Pbkdf("SHA256", {}, testutil::V("kdf.emptysalt.password"), 2048, 1, 32), testutil::V("kdf.emptysalt"));
}

// OpenSSL fails on this one ("malloc failure"); the vectors come from the
// generator's own Python derivation. Every block is the same.
TEST(PbkdfTest, EmptySaltAndPasswordGiveTheDefinedResult) {
  EXPECT_EQ(Pbkdf("SHA256", {}, {}, 2048, 1, 32), testutil::V("kdf.empty"));
  // 70 bytes take two full 32-byte SHA-256 blocks and six bytes of a third, covering truncation.
  EXPECT_EQ(Pbkdf("SHA256", {}, {}, 2048, 1, 70), testutil::V("kdf.empty.long"));
}

}  // namespace
}  // namespace varnel::ferrox::internal::pkcs12
