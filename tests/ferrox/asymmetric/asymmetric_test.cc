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
  return PrivateKey({.n = V("rsa.n"), .e = 65537, .d = V("rsa.d"), .p = V("rsa.p"), .q = V("rsa.q"),
                     .dp = V("rsa.dp"), .dq = V("rsa.dq"), .qinv = V("rsa.qinv")});
}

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
  Bytes record = EncryptAsymmetric(fullKey().Public(), V("plain.long"), testutil::Fixed({session, V("aes2.iv")}));
  auto parsed = ParseRecord(record);
  // The AES2 part is exact for a pinned session key and IV.
  EXPECT_EQ(parsed.Ciphertext, V("rsa2.aes2"));

  ::varnel::testing::ScratchDir dir;
  testutil::WriteFile(dir.Path("key.pem"), V("rsa.pem"));
  testutil::WriteFile(dir.Path("record.der"), record);
  testutil::WriteFile(dir.Path("session.bin"), parsed.SessionKey);
  std::string listing;
  ASSERT_EQ(testutil::OpenSSL(dir, "asn1parse -inform DER -in record.der", &listing), 0);
  EXPECT_NE(listing.find("cons: SEQUENCE"), std::string::npos) << listing;
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 3) << listing;
  ASSERT_EQ(testutil::OpenSSL(dir,
                              "pkeyutl -decrypt -inkey key.pem -in session.bin -out plain.bin -pkeyopt "
                              "rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1"),
            0);
  EXPECT_EQ(testutil::ReadFile(dir.Path("plain.bin")), session);
  EXPECT_EQ(DecryptRSA2(fullKey(), record), V("plain.long"));
}

TEST(RSA2Test, MalformedRecords) {
  const Bytes& valid = V("rsa2.record");
  auto with = [&](auto change) {
    Bytes r = valid;
    change(r);
    return r;
  };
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
    EXPECT_EQ(ErrorText([&] { DecryptRSA2(fullKey(), c.record); }), "ferrox: invalid ASN1") << c.name;
    EXPECT_EQ(ErrorText([&] { DecryptRSA(fullKey(), c.record); }), "ferrox: invalid ASN1") << c.name;
  }
}

TEST(RSA2Test, FailuresAfterParsing) {
  auto parsed = ParseRecord(V("rsa2.record"));
  auto badSession = parsed;
  badSession.SessionKey[10] ^= 1;
  EXPECT_EQ(ErrorText([&] { DecryptRSA2(fullKey(), MarshalRecord(badSession)); }), "ferrox: RSA2 decryption failed");
  // A key without its private exponent cannot decrypt.
  EXPECT_EQ(ErrorText([&] { DecryptRSA2(PrivateKey({.n = V("rsa.n"), .e = 65537}), V("rsa2.record")); }),
            "ferrox: RSA2 decryption failed");
  auto badData = parsed;
  badData.Ciphertext.back() ^= 1;
  try {
    DecryptRSA2(fullKey(), MarshalRecord(badData));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, symmetric::ErrHmacMismatch));
  }
}

TEST(RSA2Test, RefusesUnfitPublicKeys) {
  Bytes smallModulus(64, 0xC5);  // too small for OAEP with SHA-1 and 32 bytes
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
      {"modulus too small", PublicKey(smallModulus, 65537), "ferrox: RSA-OAEP encryption: data too large for key size"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText([&] { EncryptAsymmetric(c.key, ToBytes("x")); }), c.want) << c.name;
  }
  // The largest accepted exponent still encrypts.
  EXPECT_NO_THROW(EncryptAsymmetric(PublicKey(V("rsa.n"), 0x7FFFFFFF), ToBytes("x")));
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
    EXPECT_EQ(ErrorText([&] { HackedDecrypt(random, c.key, c.c); }), "crypto/rsa: decryption error") << c.name;
  }
  RandomSource failing = [](std::span<std::uint8_t>) { throw Error("entropy gone"); };
  EXPECT_EQ(ErrorText([&] { HackedDecrypt(failing, bareKey(), Bytes{2}); }), "entropy gone");
  // The block is k bytes whatever the size of the result.
  EXPECT_EQ(HackedDecrypt(random, bareKey(), Bytes{1}), [&] { Bytes b(n.size()); b.back() = 1; return b; }());
}

}  // namespace
}  // namespace varnel::ferrox::asymmetric
