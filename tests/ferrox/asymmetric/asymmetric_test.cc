/*
 * Checks RSA hybrid encryption, where a session key sealed with RSA and the data encrypted under
 * it travel together in one ASN.1 record. Decryption is tested on stored vectors, and encryption
 * is pinned with fixed random bytes and then opened again by the openssl program. The rest covers
 * refusals: malformed records, damaged parts, public keys unfit for encryption and key values that
 * are too large. Two stages of key checks show: an oversized value is refused when the key object
 * is built, a weak modulus or bad exponent only when the key is checked or used.
 */
#include "ferrox/asymmetric/asymmetric.h"
#include "ferrox/asymmetric/asymmetric_internal.h"

#include <gtest/gtest.h>

#include "ferrox/internal/rsa/rsa.h"
#include "ferrox/symmetric/symmetric.h"
#include "ferrox/testutil.h"

namespace varnel::ferrox::asymmetric {
namespace {

using testutil::V;

PrivateKey fullKey() {
  return PrivateKey({.n = V("rsa.n"),
                     .e = 65537,
                     .d = V("rsa.d"),
                     .p = V("rsa.p"),
                     .q = V("rsa.q"),
                     .dp = V("rsa.dp"),
                     .dq = V("rsa.dq"),
                     .qinv = V("rsa.qinv")});
}

// Lacks the primes and CRT values, so decryption has to work from n, e and d alone; comparing it
// with fullKey covers both ways of computing.
PrivateKey bareKey() { return PrivateKey({.n = V("rsa.n"), .e = 65537, .d = V("rsa.d")}); }

using testutil::ErrorText;

TEST(RSA2Test, DecryptsRecordMadeByOpenSSL) {
  // With the CRT values and with n, e and d alone.
  EXPECT_EQ(DecryptRSA2(fullKey(), V("rsa2.record")), V("plain.long"));
  EXPECT_EQ(DecryptRSA2(bareKey(), V("rsa2.record")), V("plain.long"));
}

TEST(RSA2Test, RecordEncodingMatchesOpenSSL) {
  // openssl asn1parse -genconf built the vector; re-encoding its parts must
  // give the same bytes.
  auto parsed = ParseRecord(V("rsa2.record"));
  EXPECT_EQ(parsed.Ciphertext, V("rsa2.aes2"));
  EXPECT_EQ(MarshalRecord(parsed), V("rsa2.record"));
}

TEST(RSA2Test, EncryptionCheckedByOpenSSL) {
  const Bytes& session = V("rsa2.session");
  // Fixed hands out its values in the order they are drawn: first the session key, then the IV. A
  // change of that order in the encrypter shows up as a different AES2 part.
  Bytes record = EncryptAsymmetric(fullKey().Public(), V("plain.long"), testutil::Fixed({session, V("aes2.iv")}));
  auto parsed = ParseRecord(record);
  // The AES2 part is exact for a pinned session key and IV.
  EXPECT_EQ(parsed.Ciphertext, V("rsa2.aes2"));

  ::varnel::testing::ScratchDir dir;
  testutil::WriteFile(dir.Path("key.pem"), V("rsa.pem"));
  testutil::WriteFile(dir.Path("record.der"), record);
  // Only the RSA part is written out: openssl opens it below and must find the pinned session key,
  // a check that does not depend on this library's own decrypter.
  testutil::WriteFile(dir.Path("session.bin"), parsed.SessionKey);
  std::string listing;
  ASSERT_EQ(testutil::OpenSSL(dir, "asn1parse -inform DER -in record.der", &listing), 0);
  EXPECT_NE(listing.find("cons: SEQUENCE"), std::string::npos) << listing;
  // The listing has one line per element: the SEQUENCE and its two members make three.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;
  // OAEP and its mask function both have to use SHA-1; openssl would refuse the block if either
  // digest differed.
  ASSERT_EQ(testutil::OpenSSL(dir,
                              "pkeyutl -decrypt -inkey key.pem -in session.bin -out plain.bin -pkeyopt "
                              "rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1"),
            0);
  EXPECT_EQ(testutil::ReadFile(dir.Path("plain.bin")), session);
  EXPECT_EQ(DecryptRSA2(fullKey(), record), V("plain.long"));
}

TEST(RSA2Test, MalformedRecords) {
  const Bytes& valid = V("rsa2.record");
  // Works on a copy, so each case starts from the valid record and has one defect.
  auto with = [&](auto change) {
    Bytes r = valid;
    change(r);
    return r;
  };
  // DER knows one encoding per value. A length of 6 fits in one byte, so the same length written
  // in the long form is refused although its meaning is clear.
  struct Case {
    const char* name;
    Bytes record;
  } cases[] = {
      {"one byte appended", with([](Bytes& r) { r.push_back(0); })},
      {"truncated", Bytes(valid.begin(), valid.end() - 1)},
      {"empty", {}},
      {"not a SEQUENCE", with([](Bytes& r) { r[0] = 0x31; })},
      {"one BIT STRING", {0x30, 0x03, 0x03, 0x01, 0x00}},
      {"three BIT STRINGs", {0x30, 0x09, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00}},
      {"OCTET STRING member", {0x30, 0x06, 0x04, 0x01, 0x00, 0x03, 0x01, 0x00}},
      {"unused bits above 7", {0x30, 0x08, 0x03, 0x02, 0x08, 0xFF, 0x03, 0x02, 0x00, 0xFF}},
      {"long form for a short length", {0x30, 0x81, 0x06, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x03, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    // Both decrypters give the same text for a record that does not parse, so the defect is
    // reported before the key plays any part.
    EXPECT_EQ(ErrorText([&] { DecryptRSA2(fullKey(), c.record); }), "ferrox: invalid ASN1") << c.name;
    EXPECT_EQ(ErrorText([&] { DecryptRSA(fullKey(), c.record); }), "ferrox: invalid ASN1") << c.name;
  }
}

TEST(RSA2Test, FailuresAfterParsing) {
  auto parsed = ParseRecord(V("rsa2.record"));
  auto badSession = parsed;
  // One flipped bit in the sealed session key makes the RSA step fail. Its error says no more than
  // that decryption failed, the same text as for a key without a private exponent.
  badSession.SessionKey[10] ^= 1;
  EXPECT_EQ(ErrorText([&] { DecryptRSA2(fullKey(), MarshalRecord(badSession)); }), "ferrox: RSA2 decryption failed");
  // A key without its private exponent cannot decrypt.
  EXPECT_EQ(ErrorText([&] { DecryptRSA2(PrivateKey({.n = V("rsa.n"), .e = 65537}), V("rsa2.record")); }),
            "ferrox: RSA2 decryption failed");
  auto badData = parsed;
  // Here the session key still opens, so the failure comes from the symmetric layer and keeps its
  // identity: callers can test for ErrHmacMismatch.
  badData.Ciphertext.back() ^= 1;
  try {
    DecryptRSA2(fullKey(), MarshalRecord(badData));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, symmetric::ErrHmacMismatch));
  }
}

TEST(RSA2Test, RefusesUnfitPublicKeys) {
  Bytes smallModulus(64, 0xC5);
  Bytes modulus1023(128, 0xC5);
  // 128 bytes are 1024 bits; a top byte of 0x7F leaves the highest bit unset, which makes 1023,
  // one below the minimum.
  modulus1023[0] = 0x7F;
  struct Case {
    const char* name;
    PublicKey key;
    const char* want;
  } cases[] = {
      {"exponent 1", PublicKey(V("rsa.n"), 1), "ferrox: invalid public key: exponent too small"},
      {"exponent 0", PublicKey(V("rsa.n"), 0), "ferrox: invalid public key: exponent too small"},
      {"negative exponent", PublicKey(V("rsa.n"), -3), "ferrox: invalid public key: exponent too small"},
      {"exponent 2^31", PublicKey(V("rsa.n"), std::int64_t{1} << 31), "ferrox: invalid public key: exponent too large"},
      {"no modulus", PublicKey(Bytes{}, 65537), "ferrox: invalid public key: missing modulus"},
      {"exponent 2", PublicKey(V("rsa.n"), 2), "ferrox: invalid public key: exponent too small"},
      {"even exponent", PublicKey(V("rsa.n"), 65536), "ferrox: invalid public key: even exponent"},
      {"512-bit modulus", PublicKey(smallModulus, 65537),
       "ferrox: invalid public key: modulus of 512 bits is below 1024 bits"},
      {"1023-bit modulus", PublicKey(modulus1023, 65537),
       "ferrox: invalid public key: modulus of 1023 bits is below 1024 bits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText([&] { EncryptAsymmetric(c.key, ToBytes("x")); }), c.want) << c.name;
    EXPECT_EQ(ErrorText([&] { CheckPublicKey(c.key); }), c.want) << c.name;
  }
  // The largest accepted exponent still encrypts, and so do the smallest
  // exponent and modulus.
  EXPECT_NO_THROW(EncryptAsymmetric(PublicKey(V("rsa.n"), 0x7FFFFFFF), ToBytes("x")));
  // 3 is the smallest exponent that is both odd and above the refused 1 and 2.
  EXPECT_NO_THROW(EncryptAsymmetric(PublicKey(V("rsa.n"), 3), ToBytes("x")));
  EXPECT_NO_THROW(CheckPublicKey(PublicKey(Bytes(128, 0xC5), 3)));
}

// A 32768-bit key made one decryption take seconds; keys are refused when
// they are made.
TEST(KeySizeTest, ModulusAndPrivatePartsAreBounded) {
  // The top byte fixes the exact bit length: 2049 bytes starting with 0x01 have 2048 * 8 + 1 =
  // 16385 bits, one above the limit.
  auto withTop = [](std::size_t bytes, std::uint8_t top) {
    Bytes b(bytes, 0xC5);
    b[0] = top;
    return b;
  };
  const Bytes largest = withTop(2048, 0xFF);  // 16384 bits
  const Bytes oneMore = withTop(2049, 0x01);  // 16385 bits
  const Bytes huge = withTop(4096, 0xC5);     // 32768 bits
  Bytes padded = largest;                     // leading zeros do not count
  // 2051 bytes long, but still a 16384-bit number, so a check that counted bytes would wrongly
  // refuse it.
  padded.insert(padded.begin(), 3, 0);

  EXPECT_NO_THROW(PublicKey(largest, 65537));
  EXPECT_NO_THROW(PublicKey(padded, 65537));
  EXPECT_NO_THROW(PrivateKey({.n = largest, .e = 65537, .d = largest}));
  EXPECT_EQ(ErrorText([&] { PublicKey(huge, 65537); }),
            "ferrox: invalid RSA key: modulus of 32768 bits is above 16384 bits");
  EXPECT_EQ(ErrorText([&] { PublicKey(oneMore, 65537); }),
            "ferrox: invalid RSA key: modulus of 16385 bits is above 16384 bits");
  // Each case has one oversized part, and its message names that part. Parts that are left out
  // raise no complaint.
  struct Case {
    const char* name;
    PrivateKeyParts parts;
    const char* want;
  } cases[] = {
      {"modulus",
       {.n = huge, .e = 65537, .d = V("rsa.d")},
       "ferrox: invalid RSA key: modulus of 32768 bits is above 16384 bits"},
      {"private exponent",
       {.n = V("rsa.n"), .e = 65537, .d = oneMore},
       "ferrox: invalid RSA key: private exponent of 16385 bits is above 16384 bits"},
      {"prime",
       {.n = V("rsa.n"), .e = 65537, .d = V("rsa.d"), .p = V("rsa.p"), .q = huge},
       "ferrox: invalid RSA key: prime q of 32768 bits is above 16384 bits"},
      {"CRT exponent",
       {.n = V("rsa.n"), .e = 65537, .d = V("rsa.d"), .dp = huge},
       "ferrox: invalid RSA key: CRT exponent dp of 32768 bits is above 16384 bits"},
      {"CRT coefficient",
       {.n = V("rsa.n"), .e = 65537, .d = V("rsa.d"), .qinv = oneMore},
       "ferrox: invalid RSA key: CRT coefficient of 16385 bits is above 16384 bits"},
  };
  for (const auto& c : cases) {
    // The key is built inside the lambda because the constructor is what throws.
    EXPECT_EQ(ErrorText([&] { PrivateKey key(c.parts); }), c.want) << c.name;
  }
}

TEST(LegacyRSATest, DecryptsRecordMadeByOpenSSL) {
  // The raw block in front of the AES key is filler with no PKCS#1
  // structure; only its last 32 bytes count.
  EXPECT_EQ(DecryptRSA(fullKey(), V("rsa.legacy.record")), V("plain.long"));
  EXPECT_EQ(DecryptRSA(bareKey(), V("rsa.legacy.record")), V("plain.long"));
}

TEST(LegacyRSATest, RawDecryptionErrors) {
  using internal::rsa::HackedDecrypt;
  const auto& random = SecureRandom();
  Bytes n = V("rsa.n");
  Bytes above = n;
  // Gives n + 1, the nearest value out of range. There is no carry, so this holds only while the
  // last byte of the vector modulus is not 0xFF.
  above.back() += 1;
  struct Case {
    const char* name;
    PrivateKey key;
    Bytes c;
  } cases[] = {
      {"modulus below 11 bytes", PrivateKey({.n = Bytes(10, 0xFF), .e = 3, .d = {Bytes{5}}}), {2}},
      {"ciphertext above n", bareKey(), above},
      {"zero modulus", PrivateKey({.n = Bytes(16, 0), .e = 3, .d = {Bytes{5}}}), {2}},
  };
  for (const auto& c : cases) {
    // Bad modulus and out-of-range ciphertext share one error text, so a caller cannot tell them
    // apart by it.
    EXPECT_EQ(ErrorText([&] { HackedDecrypt(random, c.key, c.c); }), "crypto/rsa: decryption error") << c.name;
  }
  // The decryption draws random bytes, and an error of the source comes out with its own text, not
  // as a decryption error.
  RandomSource failing = [](std::span<std::uint8_t>) { throw Error("entropy gone"); };
  EXPECT_EQ(ErrorText([&] { HackedDecrypt(failing, bareKey(), Bytes{2}); }), "entropy gone");
  // The block is k bytes whatever the size of the result.
  EXPECT_EQ(HackedDecrypt(random, bareKey(), Bytes{1}), [&] {
    // 1 raised to any power is 1, so the expected block is as long as the modulus and zero up to
    // its last byte.
    Bytes b(n.size());
    b.back() = 1;
    return b;
  }());
}

}  // namespace
}  // namespace varnel::ferrox::asymmetric
