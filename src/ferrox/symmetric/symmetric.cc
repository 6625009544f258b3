/*
 * Encrypts and decrypts byte records with OpenSSL's AES-CBC and returns plaintext only after an
 * HMAC or digest has matched. The AES2 functions hash the caller's key into separate cipher and
 * MAC keys; they encrypt first and then authenticate IV and ciphertext, so a damaged record is
 * rejected without decrypting it. DecryptAES uses the key bytes directly and finds its digest
 * inside the decrypted data, so there the check comes last. The fetched algorithms are statics
 * shared by all calls, while contexts and derived keys belong to one call.
 */
#include "ferrox/symmetric/symmetric.h"

#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "ferrox/internal/ossl.h"
#include "ferrox/pkcs7/pkcs7.h"
#include "util/memory.h"

namespace varnel::ferrox::symmetric {

namespace {

// Appended to the key before hashing it into the cipher key and the MAC key.
constexpr std::uint8_t kCipherKeyLabel = 0x01;
constexpr std::uint8_t kMacKeyLabel = 0x02;

struct AES2Keys {
  SecretArray<32> cipher;
  SecretArray<32> mac;
};

// Fetched once: implicit fetches on every call cost more than hashing a
// small record.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The result is SHA-256(key | label), so the two labels turn one key of whatever length into two
// different 32-byte keys.
void deriveKey(ByteView key, std::uint8_t label, SecretArray<32>& out) {
  // Hashed in a context of its own so the caller's key is never copied into
  // a buffer that outlives this call or written to.
  util::openssl::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), key.data(), key.size()) == 1 && EVP_DigestUpdate(ctx.get(), &label, 1) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out.data, nullptr) == 1;
  if (!ok) {
    util::openssl::ClearErrors();
    throw ErrInvalidKey;
  }
}

const EVP_CIPHER* cbcCipher(std::size_t keySize);

// Derives both keys and gives the cipher they are used with.
const EVP_CIPHER* cipherAndHMACForKey(ByteView key, AES2Keys& keys) {
  deriveKey(key, kCipherKeyLabel, keys.cipher);
  deriveKey(key, kMacKeyLabel, keys.mac);
  const EVP_CIPHER* cipher = cbcCipher(32);
  if (cipher == nullptr) {
    util::openssl::ClearErrors();
    throw ErrInvalidKey;
  }
  return cipher;
}

// An unsupported key size gives null, and so does a failed fetch, which the statics then keep for
// the life of the process; callers must check for it.
const EVP_CIPHER* cbcCipher(std::size_t keySize) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  switch (keySize) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      return nullptr;
  }
}

// CBC without OpenSSL's padding over whole blocks; in and out may be the
// same buffer. Returns false when OpenSSL fails.
bool runCBC(bool encrypt, const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv,
            const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  util::openssl::Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || cipher == nullptr || EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  // EVP takes int lengths; go in block-aligned pieces for large inputs.
  constexpr std::size_t kChunk = (INT_MAX / kBlockSize) * kBlockSize;
  // The context carries the CBC chaining from piece to piece, so cutting at 2147483632 bytes, the
  // largest multiple of 16 that an int holds, does not change the output. A length of zero skips
  // the loop.
  while (len > 0) {
    std::size_t n = std::min(len, kChunk);
    int outl = 0;
    // An unaligned length ends here: for 20 bytes OpenSSL puts out 16 and holds back 4, so outl
    // differs from n.
    if (EVP_CipherUpdate(ctx.get(), out, &outl, in, static_cast<int>(n)) != 1 || static_cast<std::size_t>(outl) != n) {
      return false;
    }
    in += n;
    out += n;
    len -= n;
  }
  int finl = 0;
  return EVP_CipherFinal_ex(ctx.get(), out, &finl) == 1 && finl == 0;
}

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

bool hmacSHA256(const SecretArray<32>& key, ByteView data, std::uint8_t out[kMacSize]) {
  util::openssl::Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(hmacAlgorithm()));
  char digest[] = "SHA256";
  // The parameter only points at digest, so the array must stay alive until EVP_MAC_init has read
  // it; length 0 makes OpenSSL measure the string.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::size_t outl = 0;
  return ctx && EVP_MAC_init(ctx.get(), key.data, key.size(), params) == 1 &&
         EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out, &outl, kMacSize) == 1 && outl == kMacSize;
}

}  // namespace

Bytes EncryptAES2(ByteView key, ByteView plaintext) { return EncryptAES2(key, plaintext, SecureRandom()); }

Bytes EncryptAES2(ByteView key, ByteView plaintext, const RandomSource& random) {
  AES2Keys keys;
  const EVP_CIPHER* cipher = cipherAndHMACForKey(key, keys);

  // Built in place: header, then the padded plaintext encrypted where it lies.
  Bytes record;
  // Reserving the largest possible size first keeps the appends below from moving the buffer,
  // which would leave plaintext behind in freed memory. For 20 bytes of plaintext this reserves
  // 84, and the record ends up with 80: header 48, data 20, padding 12.
  util::ReserveLarge(record, kAES2HeaderSize + plaintext.size() + kBlockSize);
  record.resize(kAES2HeaderSize);
  record.insert(record.end(), plaintext.begin(), plaintext.end());
  pkcs7::AppendPadding(kBlockSize, record);

  // Pointers into the record are taken only now, after its last change of size.
  std::uint8_t* iv = record.data() + kMacSize;
  try {
    random(std::span<std::uint8_t>(iv, kBlockSize));
  } catch (const Error& e) {
    throw errors::WithCause("ferrox: unable to generate iv", e);
  }
  std::uint8_t* body = record.data() + kAES2HeaderSize;
  std::size_t bodyLen = record.size() - kAES2HeaderSize;
  if (!runCBC(true, cipher, keys.cipher.data, iv, body, bodyLen, body)) {
    Cleanse(record);
    throw util::openssl::Failure("ferrox: AES encryption");
  }
  // The MAC covers everything behind its own 32 bytes, IV and ciphertext, so it has to be computed
  // after the encryption.
  if (!hmacSHA256(keys.mac, ByteView(record).subspan(kMacSize), record.data())) {
    throw util::openssl::Failure("ferrox: HMAC");
  }
  return record;
}

Bytes DecryptAES2(ByteView key, ByteView record) {
  AES2Keys keys;
  const EVP_CIPHER* cipher = cipherAndHMACForKey(key, keys);
  if (record.size() < kAES2HeaderSize) throw ErrTooShort;

  std::uint8_t mac[kMacSize];
  if (!hmacSHA256(keys.mac, record.subspan(kMacSize), mac)) {
    throw util::openssl::Failure("ferrox: HMAC");
  }
  if (CRYPTO_memcmp(mac, record.data(), kMacSize) != 0) throw ErrHmacMismatch;

  ByteView body = record.subspan(kAES2HeaderSize);
  // Checked after the MAC, so a record cut to an odd length reports ErrHmacMismatch. A bare header
  // with a matching MAC has an empty body and gives an empty plaintext.
  if (body.size() % kBlockSize != 0) throw ErrDecryptionFailed;
  Bytes plain;
  util::ReserveLarge(plain, body.size());
  plain.resize(body.size());
  if (!runCBC(false, cipher, keys.cipher.data, record.data() + kMacSize, body.data(), body.size(), plain.data())) {
    Cleanse(plain);
    util::openssl::ClearErrors();
    throw ErrDecryptionFailed;
  }
  plain.resize(pkcs7::UnpaddedLength(plain));
  return plain;
}

Bytes DecryptAES(ByteView key, ByteView record) {
  constexpr std::size_t kDigestSize = SHA256_DIGEST_LENGTH;
  if (record.size() < 3 * kBlockSize) throw ErrTooShort;
  const EVP_CIPHER* cipher = cbcCipher(key.size());
  if (cipher == nullptr) throw ErrDecryptionFailed;
  if (record.size() % kBlockSize != 0) throw ErrDecryptionFailed;

  // The buffer mirrors the record, IV block included; that first block
  // carries nothing and stays zero.
  Bytes buf(record.size());
  if (!runCBC(false, cipher, key.data(), record.data(), record.data() + kBlockSize, record.size() - kBlockSize,
              buf.data() + kBlockSize)) {
    Cleanse(buf);
    util::openssl::ClearErrors();
    throw ErrDecryptionFailed;
  }
  // The last byte counts the padding, and a is where the digest ends in buf. A 10-byte plaintext
  // makes a 64-byte record of IV 16, plaintext 10, digest 32 and padding 6: n = 6, a = 58, the
  // plaintext is bytes 16 to 25 and the digest bytes 26 to 57.
  std::size_t n = buf.back();
  std::size_t a = n > buf.size() ? 0 : buf.size() - n;
  // The IV block and a whole digest must remain, or the length a - 32 - 16 below would wrap
  // around; a = 48 means an empty plaintext.
  if (a < 3 * kBlockSize) {
    Cleanse(buf);
    throw ErrTooShort;
  }
  ByteView plain = ByteView(buf).subspan(kBlockSize, a - kDigestSize - kBlockSize);
  std::uint8_t digest[kDigestSize];
  if (EVP_Digest(plain.data(), plain.size(), digest, nullptr, sha256(), nullptr) != 1) {
    Cleanse(buf);
    util::openssl::ClearErrors();
    throw ErrDecryptionFailed;
  }
  if (CRYPTO_memcmp(digest, buf.data() + a - kDigestSize, kDigestSize) != 0) {
    Cleanse(buf);
    throw ErrHmacMismatch;
  }
  Bytes out(plain.begin(), plain.end());
  Cleanse(buf);
  return out;
}

}  // namespace varnel::ferrox::symmetric
