/*
 * Checks the path from a user's name and password to key material, and the decoding of keys that
 * arrive as text. The password hash is derived from name and password, then goes with the name
 * into the master key derivation. Other tests cover base64 decoding, RSA public keys built from
 * base64 strings, and symmetric keys unwrapped with an RSA private key. Expected values come
 * mostly from the shared vectors, and failures are compared by error text because the messages
 * carry the offset or member at fault.
 */
#include "ferrox/keymaterial.h"
#include "ferrox/keymaterial_internal.h"

#include <gtest/gtest.h>

#include "ferrox/base64.h"
#include "ferrox/internal/encoding.h"
#include "ferrox/testutil.h"

namespace varnel::ferrox {
namespace {

using testutil::V;
using testutil::VText;

using testutil::ErrorText;

TEST(ClientHashTest, MatchesPythonHashlib) {
  for (const char* user : {"ascii", "ascii_lower", "unicode", "astral"}) {
    std::string p = std::string("user.") + user;
    std::string hash = generatePWClientHash(VText(p + ".name"), VText(p + ".password"));
    EXPECT_EQ(hash, VText(p + ".hash")) << user;
    EXPECT_EQ(hash.size(), 64u);
  }
  // The user name's case does not count; the password's does.
  EXPECT_EQ(VText("user.ascii.hash"), VText("user.ascii_lower.hash"));
  // Same user name, with only the password in upper case, so a difference in the hash can come
  // from the password alone.
  EXPECT_EQ(generatePWClientHash(VText("user.ascii.name"), VText("user.ascii.password_upper")),
            VText("user.ascii.hash_password_upper"));
  // Compares two stored vectors: were they equal, the check above could not tell whether password
  // case matters.
  EXPECT_NE(VText("user.ascii.hash"), VText("user.ascii.hash_password_upper"));
}

TEST(ClientHashTest, SimpleLowerCaseMapsEachCharacterAlone) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC4\xB0", "i"},                         // U+0130 maps to plain i, not i + combining dot
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // no final sigma
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // capital sharp s
      {"\xD0\x96\xC3\x84", "\xD0\xB6\xC3\xA4"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, beyond the BMP
      {"\xC3\x9F\xE2\x84\xAA",
       "\xC3\x9F"
       "k"},  // Kelvin sign
  };
  // The byte length may shrink although characters map one to one: the Kelvin sign goes from three
  // bytes to one, and U+0130 from two to one.
  for (const auto& c : cases) EXPECT_EQ(internal::SimpleLowerCase(c.in), c.want) << c.in;
}

TEST(MasterKeyTest, MatchesOpenSSLKdf) {
  for (const char* user : {"ascii", "ascii_lower", "unicode", "astral"}) {
    std::string p = std::string("user.") + user;
    // Starts from the stored hash, not a freshly computed one, so a fault in the password hash
    // does not show up here as well.
    EXPECT_EQ(generateMasterKey(VText(p + ".name"), VText(p + ".hash")), V(p + ".master")) << user;
  }
}

TEST(PublicKeyFromStringsTest, ReadsBigEndianBase64) {
  // "AQAB" decodes to the bytes 01 00 01, which read big-endian give 65537. In the nine-byte
  // exponent further down, the leading FF falls outside the low 64 bits and 3 remains.
  auto key = PublicKeyFromStrings("AQAB", EncodeBase64(V("rsa.n")));
  EXPECT_EQ(key.E(), 65537);
  EXPECT_EQ(key.N(), V("rsa.n"));
  // Only the low 64 bits of a longer exponent.
  EXPECT_EQ(PublicKeyFromStrings(EncodeBase64(Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 3}), "AQ==").E(), 3);
  // Offsets count from zero: the space in "not base64!" is byte 3. For the lone "A" below, the
  // offset is 1, the end of the input, where a second character was needed.
  EXPECT_EQ(ErrorText([] { PublicKeyFromStrings("AQAB", "not base64!"); }),
            "ferrox: illegal base64 data at input byte 3");
  EXPECT_EQ(ErrorText([] { PublicKeyFromStrings("A", "AQAB"); }), "ferrox: illegal base64 data at input byte 1");
}

// White space is dropped at both ends, but inside the text only line breaks are accepted. Unpadded
// input is reported at its end, so the seven characters of "aGVsbG8" give byte 7.
TEST(Decode64Test, Shapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // decoded text, or the error
  } cases[] = {
      {"plain", "aGVsbG8=", "hello"},
      {"surrounding white space", " \t\naGVsbG8=\r\n ", "hello"},
      {"line breaks inside", "aGV\r\nsbG8=", "hello"},
      {"empty", "", ""},
      {"two padding bytes", "aGk=", "hi"},
      {"missing padding", "aGVsbG8", "ferrox: illegal base64 data at input byte 7"},
      {"URL alphabet", "a-8=", "ferrox: illegal base64 data at input byte 1"},
      {"space inside", "aGVs bG8=", "ferrox: illegal base64 data at input byte 4"},
      {"data after padding", "aGk=aGk=", "ferrox: illegal base64 data at input byte 4"},
      {"lone padding", "=", "ferrox: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    // Decoded text and error message share one string, so a single comparison covers both outcomes
    // and an unexpected error shows its message.
    std::string got;
    try {
      Bytes b = decode64(c.in);
      got.assign(b.begin(), b.end());
    } catch (const Error& e) {
      got = e.Text();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The shorter expected key takes both iterators from separate V calls, which works because V
// returns a reference to the same stored vector. In the last check, rfind with position 0 matches
// only at the start, so the result 0 means the message begins with that prefix.
TEST(UnwrapKeyTest, ReadsJSONWebKeysMadeByOpenSSL) {
  asymmetric::PrivateKey key({.n = V("rsa.n"), .e = 65537, .d = V("rsa.d")});
  EXPECT_EQ(UnwrapKey(V("wrap.record"), key), V("wrap.key"));
  // Member names in another case; unknown members ignored.
  EXPECT_EQ(UnwrapKey(V("wrap.record_case"), key), Bytes(V("wrap.key").begin(), V("wrap.key").begin() + 16));
  EXPECT_EQ(ErrorText([&] { UnwrapKey(V("wrap.record_badtype"), key); }),
            "ferrox: wrapped key member \"ext\" has the wrong type");
  // Not OAEP under this key: the primitive's error, without any data.
  EXPECT_EQ(ErrorText([&] { UnwrapKey(V("rsa2.aes2"), key); }).rfind("ferrox: RSA-OAEP decryption", 0), 0u);
}

TEST(Sha256SumTest, KnownDigest) {
  auto d = sha256Sum(AsBytes("abc"));
  EXPECT_EQ(EncodeBase64(d), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

}  // namespace
}  // namespace varnel::ferrox
