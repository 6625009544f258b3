/*
 * Exercises two authenticated AES record formats: AES2 in both directions, and the legacy format
 * by decryption alone. Stored vectors fix the exact bytes, and altered records then show which
 * check reports first. That order matters to callers, since a record with several defects must
 * give one predictable error kind. Errors are compared by the address of a shared error object,
 * not by their text.
 */
#include "ferrox/symmetric/symmetric.h"

#include <gtest/gtest.h>

#include "ferrox/testutil.h"

namespace varnel::ferrox::symmetric {
namespace {

using testutil::V;

// Returns the kind pointer of the Error thrown by f, or null when f returns normally, so an
// unexpected success fails the comparison. Exceptions of other types pass through.
template <class F>
const Error* caught(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Kind();
  }
  return nullptr;
}

TEST(AES2Test, MatchesIndependentVectors) {
  for (const char* key : {"key32", "key40"}) {
    for (const char* plain : {"empty", "short", "block", "long"}) {
      std::string name = std::string("aes2.") + key + "." + plain;
      const Bytes& want = V(name);
      // A fixed IV makes the ciphertext reproducible. The source holds one chunk, so a second
      // draw, or one of another size, throws.
      Bytes got =
          EncryptAES2(V(std::string("aes2.") + key), V(std::string("plain.") + plain), testutil::Fixed({V("aes2.iv")}));
      EXPECT_EQ(got, want) << name;
      EXPECT_EQ(DecryptAES2(V(std::string("aes2.") + key), want), V(std::string("plain.") + plain)) << name;
    }
  }
  // An empty plaintext still takes one whole block of padding.
  EXPECT_EQ(V("aes2.key32.empty").size(), 64u);
  // 48 bytes are the fixed overhead and 112 the padded plaintext, seven blocks of 16.
  EXPECT_EQ(V("aes2.key32.long").size(), 48u + 112u);
}

// These records pass the MAC, so the padding rules alone decide the result: an oversized count
// gives empty output and a zero count keeps all bytes.
TEST(AES2Test, LenientPaddingUnderAValidMAC) {
  struct Case {
    const char* record;
    Bytes want;
  } cases[] = {
      {"aes2.key32.headeronly", {}},
      {"aes2.key32.padbig", {}},
      {"aes2.key32.padzero", V("plain.padzero")},
  };
  for (const auto& c : cases) EXPECT_EQ(DecryptAES2(V("aes2.key32"), V(c.record)), c.want) << c.record;
}

TEST(AES2Test, ChecksInOrder) {
  const Bytes& valid = V("aes2.key32.long");
  Bytes short47(valid.begin(), valid.begin() + 47);
  Bytes badMacPartial = V("aes2.key32.partial");
  // Now the record has two defects, a wrong MAC and a partial block. ErrHmacMismatch proves that
  // the MAC is checked first; the intact copy in the table gets past it and reaches the block
  // check.
  badMacPartial[0] ^= 1;
  struct Case {
    const char* name;
    Bytes record;
    const Error* want;
  } cases[] = {
      {"47 bytes", short47, &ErrTooShort},
      {"empty", {}, &ErrTooShort},
      {"MAC checked before the block count", badMacPartial, &ErrHmacMismatch},
      {"valid MAC over a partial block", V("aes2.key32.partial"), &ErrDecryptionFailed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caught([&] { DecryptAES2(V("aes2.key32"), c.record); }), c.want) << c.name;
  }
}

// Walks the whole record, so the IV and the stored MAC are covered as well as the ciphertext.
TEST(AES2Test, AnyChangedByteFailsTheMAC) {
  const Bytes& valid = V("aes2.key32.block");
  for (std::size_t i = 0; i < valid.size(); ++i) {
    Bytes changed = valid;
    changed[i] ^= 0x80;
    EXPECT_EQ(caught([&] { DecryptAES2(V("aes2.key32"), changed); }), &ErrHmacMismatch) << i;
  }
}

TEST(AES2Test, RoundTripAndWrongKey) {
  Bytes plain = ToBytes("patient data");
  Bytes record = EncryptAES2(V("aes2.key40"), plain);
  EXPECT_EQ(DecryptAES2(V("aes2.key40"), record), plain);
  EXPECT_NE(EncryptAES2(V("aes2.key40"), plain), record) << "IV must be fresh each time";
  // A wrong key surfaces as a MAC mismatch, before decryption could produce garbage.
  EXPECT_EQ(caught([&] { DecryptAES2(V("aes2.key32"), record); }), &ErrHmacMismatch);
}

// The text thrown by the source must be replaced by the library's own message.
TEST(AES2Test, FailingRandomSource) {
  RandomSource failing = [](std::span<std::uint8_t>) { throw Error("entropy gone"); };
  try {
    EncryptAES2(V("aes2.key32"), ToBytes("x"), failing);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "ferrox: unable to generate iv");
  }
}

TEST(LegacyAESTest, MatchesIndependentVectors) {
  for (const char* bits : {"128", "192", "256"}) {
    std::string key = std::string("aes.key") + bits;
    EXPECT_EQ(DecryptAES(V(key), V(key + ".long")), V("plain.long")) << key;
    EXPECT_EQ(DecryptAES(V(key), V(key + ".empty")), Bytes{}) << key;
  }
}

TEST(LegacyAESTest, ChecksInOrder) {
  const Bytes& key = V("aes.key256");
  const Bytes& empty = V("aes.key256.empty");  // IV + 3 blocks, last byte of padding 16
  ASSERT_EQ(empty.size(), 64u);
  // Flipping a byte of the block before the last flips the same bit of the
  // last plaintext byte: the padding count.
  auto withCount = [&](std::uint8_t count) {
    Bytes r = empty;
    // Byte 47 ends the next-to-last block. For a count of 48 the mask is 0x10 ^ 0x30 = 0x20, which
    // turns the decrypted 0x10 into 0x30. That block itself decrypts to garbage, yet the cases
    // expect ErrTooShort, so the length is checked before the digest.
    r[47] ^= static_cast<std::uint8_t>(0x10 ^ count);
    return r;
  };
  Bytes changedMiddle = V("aes.key256.long");
  // Byte 20 lies in the first block after the IV, far from the end, so the padding stays valid and
  // the digest is what fails.
  changedMiddle[20] ^= 1;
  struct Case {
    const char* name;
    Bytes key;
    Bytes record;
    const Error* want;
  } cases[] = {
      {"below 48 bytes", key, Bytes(empty.begin(), empty.begin() + 47), &ErrTooShort},
      {"short record before bad key", Bytes(20), Bytes(40), &ErrTooShort},
      {"bad key length", Bytes(20), empty, &ErrDecryptionFailed},
      {"partial block", key,
       [&] {
         Bytes r = empty;
         r.push_back(0);
         return r;
       }(),
       &ErrDecryptionFailed},
      {"padding leaves under 48", key, withCount(48), &ErrTooShort},
      {"padding past the buffer", key, withCount(0xFF), &ErrTooShort},
      {"digest differs", key, changedMiddle, &ErrHmacMismatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caught([&] { DecryptAES(c.key, c.record); }), c.want) << c.name;
  }
}

}  // namespace
}  // namespace varnel::ferrox::symmetric
