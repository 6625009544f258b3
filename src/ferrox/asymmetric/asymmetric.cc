/*
 * Seals data under a fresh symmetric key that travels with it, itself encrypted under an RSA key,
 * and opens such records again. Encryption draws the session key, encrypts it with OAEP, encrypts
 * the plaintext under it and joins both results in one DER SEQUENCE. The two decryption paths
 * parse that SEQUENCE the same way, then differ in how the RSA step recovers the symmetric key and
 * in which symmetric format they expect. Once the key is recovered, its buffer is cleansed whether
 * or not the data then decrypts.
 */
#include "ferrox/asymmetric/asymmetric.h"

#include <string>

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "ferrox/asymmetric/asymmetric_internal.h"
#include "ferrox/internal/ossl.h"
#include "ferrox/internal/rsa/rsa.h"
#include "ferrox/symmetric/symmetric.h"

namespace varnel::ferrox::asymmetric {

namespace {

constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagSequence = 0x30;

// Lengths up to 127 take one byte. Longer ones take 0x80 plus the number of digits, then the
// digits with the high byte first. 300 is 0x012C: the loop stores 2C and 01, and writing them back
// in reverse gives 82 01 2C.
void appendLength(Bytes& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  std::uint8_t digits[sizeof(std::size_t)];
  int count = 0;
  for (std::size_t v = len; v != 0; v >>= 8) digits[count++] = static_cast<std::uint8_t>(v & 0xFF);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(digits[--count]);
}

// Counts the tag byte and the length bytes that appendLength will write, so that an outer length
// is known before its contents are written; the two must agree. 127 gives 2, 128 gives 3 and 300
// gives 4.
std::size_t headerSize(std::size_t len) {
  std::size_t n = 2;
  if (len >= 0x80) {
    for (std::size_t v = len; v != 0; v >>= 8) ++n;
  }
  return n;
}

Error invalidASN1() { return Error("ferrox: invalid ASN1"); }

// Reads one DER element of the expected tag at the front of `in`: its
// contents, with `in` moved past it. Only definite, minimal lengths.
ByteView readElement(ByteView& in, std::uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) throw invalidASN1();
  std::size_t pos = 2;
  std::size_t len = in[1];
  if (len & 0x80) {
    std::size_t count = len & 0x7F;
    // A count of zero is the indefinite form, and a count above the width of size_t would shift
    // digits out of len. The size test must come before the loop, which reads in[2] onwards.
    if (count == 0 || count > sizeof(std::size_t) || in.size() < 2 + count) throw invalidASN1();
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | in[2 + i];
    // DER: no leading zero digit and no long form for short lengths.
    if (in[2] == 0 || len < 0x80) throw invalidASN1();
    pos += count;
  }
  // pos is at most in.size() here, so the subtraction cannot wrap, whereas pos + len could
  // overflow for a huge claimed length.
  if (len > in.size() - pos) throw invalidASN1();
  ByteView contents = in.subspan(pos, len);
  in = in.subspan(pos + len);
  return contents;
}

Bytes readBitString(ByteView& in) {
  ByteView contents = readElement(in, kTagBitString);
  if (contents.empty()) throw invalidASN1();
  // The first content byte counts the padding bits at the end of the last byte. With 3 the mask
  // below is 7, so a last byte of 0xA8 passes and 0xA9 is refused. The count is not returned:
  // callers get whole bytes.
  std::uint8_t unused = contents[0];
  ByteView bits = contents.subspan(1);
  // DER: at most 7 unused bits, none without content, and those bits zero.
  if (unused > 7 || (bits.empty() && unused != 0) || (!bits.empty() && (bits.back() & ((1u << unused) - 1)) != 0)) {
    throw invalidASN1();
  }
  return Bytes(bits.begin(), bits.end());
}

// Needs a context already initialised for encryption or decryption. The OSSL_PARAM entries take
// non-const pointers and do not copy the strings, hence the local buffers that live until the call
// returns; a size of 0 makes OpenSSL measure each string itself.
void setOAEP(EVP_PKEY_CTX* ctx, std::string_view digest, const char* step) {
  std::string md(digest);
  char padMode[] = OSSL_PKEY_RSA_PAD_MODE_OAEP;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, padMode, 0),
                         OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, md.data(), 0),
                         OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, md.data(), 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(ctx, params) != 1) throw util::openssl::Failure(step);
}

}  // namespace

Bytes MarshalRecord(const ciphertextWithSessionKey& record) {
  std::size_t keyLen = record.SessionKey.size() + 1;
  std::size_t dataLen = record.Ciphertext.size() + 1;
  // Both lengths already include the unused-bits byte. A 256-byte session key and a 100-byte
  // ciphertext give 4 + 257 + 2 + 101 = 364, and with the outer header of 4 the record takes 368
  // bytes.
  std::size_t contentLen = headerSize(keyLen) + keyLen + headerSize(dataLen) + dataLen;
  Bytes out;
  out.reserve(headerSize(contentLen) + contentLen);
  out.push_back(kTagSequence);
  appendLength(out, contentLen);
  // The session key goes first; ParseRecord tells the two strings apart by their order alone.
  for (const Bytes* bits : {&record.SessionKey, &record.Ciphertext}) {
    out.push_back(kTagBitString);
    appendLength(out, bits->size() + 1);
    out.push_back(0);  // every bit of the last byte is used
    out.insert(out.end(), bits->begin(), bits->end());
  }
  return out;
}

ciphertextWithSessionKey ParseRecord(ByteView der) {
  ByteView rest = der;
  ByteView seq = readElement(rest, kTagSequence);
  if (!rest.empty()) throw invalidASN1();
  ciphertextWithSessionKey record;
  record.SessionKey = readBitString(seq);
  record.Ciphertext = readBitString(seq);
  // A third element inside the SEQUENCE is refused just as bytes after it are.
  if (!seq.empty()) throw invalidASN1();
  return record;
}

Bytes EncryptOAEP(const PublicKey& key, std::string_view digest, ByteView plaintext) {
  // A key that passes has an OpenSSL handle, so the context below is never made from a null one.
  CheckPublicKey(key);
  util::openssl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Handle().get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) {
    throw util::openssl::Failure("ferrox: RSA-OAEP encryption");
  }
  setOAEP(ctx.get(), digest, "ferrox: RSA-OAEP encryption");
  std::size_t outLen = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, plaintext.data(), plaintext.size()) != 1) {
    throw util::openssl::Failure("ferrox: RSA-OAEP encryption");
  }
  Bytes out(outLen);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, plaintext.data(), plaintext.size()) != 1) {
    throw util::openssl::Failure("ferrox: RSA-OAEP encryption");
  }
  out.resize(outLen);
  return out;
}

Bytes DecryptOAEP(const PrivateKey& key, std::string_view digest, ByteView ciphertext) {
  constexpr const char* step = "ferrox: RSA-OAEP decryption";
  if (!key.Handle() || !key.Parts().d) throw Error(std::string(step) + ": key cannot decrypt");
  util::openssl::Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Handle().get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) throw util::openssl::Failure(step);
  setOAEP(ctx.get(), digest, step);
  std::size_t outLen = 0;
  // Without an output buffer OpenSSL reports the most room the plaintext may need. The second call
  // sets outLen to the true length, such as 32 for a session key, and the buffer is cut to that.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, ciphertext.data(), ciphertext.size()) != 1) {
    throw util::openssl::Failure(step);
  }
  Bytes out(outLen);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, ciphertext.data(), ciphertext.size()) != 1) {
    Cleanse(out);
    throw util::openssl::Failure(step);
  }
  out.resize(outLen);
  return out;
}

Bytes EncryptAsymmetric(const PublicKey& key, ByteView plaintext) {
  return EncryptAsymmetric(key, plaintext, SecureRandom());
}

Bytes EncryptAsymmetric(const PublicKey& key, ByteView plaintext, const RandomSource& random) {
  SecretArray<asymmetricAESKeySize> sessionKey;
  // The session key is drawn before EncryptAES2 draws its IV from the same source, so a pinned
  // source must supply the 32 key bytes first.
  random(std::span<std::uint8_t>(sessionKey.data, sessionKey.size()));
  ciphertextWithSessionKey record;
  record.SessionKey = EncryptOAEP(key, "SHA1", sessionKey.data);
  record.Ciphertext = symmetric::EncryptAES2(sessionKey.data, plaintext, random);
  return MarshalRecord(record);
}

Bytes DecryptRSA2(const PrivateKey& key, ByteView record) {
  auto parsed = ParseRecord(record);
  Bytes sessionKey;
  try {
    sessionKey = DecryptOAEP(key, "SHA1", parsed.SessionKey);
  } catch (const Error&) {
    // An Error from the OAEP step is replaced by this one fixed text, so its reason does not reach
    // the caller. A malformed record fails earlier, outside the try, and keeps its own message.
    throw Error("ferrox: RSA2 decryption failed");
  }
  try {
    Bytes plain = symmetric::DecryptAES2(sessionKey, parsed.Ciphertext);
    Cleanse(sessionKey);
    return plain;
  } catch (...) {
    // Catching everything covers exceptions other than Error too, such as a failed allocation; the
    // original exception then goes on unchanged.
    Cleanse(sessionKey);
    throw;
  }
}

Bytes DecryptRSA(const PrivateKey& key, ByteView record) {
  auto parsed = ParseRecord(record);
  // Raw RSA uses n, e and d alone; the CRT values play no part here.
  Bytes block = internal::rsa::HackedDecrypt(SecureRandom(), key, parsed.SessionKey);
  // A 2048-bit key carried the AES key in the block's last 32 bytes; smaller
  // keys carried it as the whole block.
  ByteView aesKey = block;
  // For 256 bytes this keeps bytes 224 to 255. aesKey is a view into block, so block may be wiped
  // only after DecryptAES has finished.
  if (block.size() == 256) aesKey = aesKey.last(32);
  try {
    Bytes out = symmetric::DecryptAES(aesKey, parsed.Ciphertext);
    Cleanse(block);
    return out;
  } catch (...) {
    Cleanse(block);
    throw;
  }
}

}  // namespace varnel::ferrox::asymmetric
