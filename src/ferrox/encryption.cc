/*
 * Turns plaintext into texts made of a scheme tag, a key id and a base64 record, joined by colons.
 * The AES side works out the text length beforehand so that the room is reserved once; the RSA
 * side formats its text in one go.
 */
#include "ferrox/encryption.h"

#include <fmt/format.h>

#include "ferrox/asymmetric/asymmetric.h"
#include "ferrox/base64.h"
#include "ferrox/keymaterial.h"
#include "ferrox/symmetric/symmetric.h"
#include "util/base64.h"
#include "util/memory.h"

namespace varnel::ferrox {

std::string AES2Encryption::Encrypt(ByteView plaintext) const { return Encrypt(plaintext, SecureRandom()); }

std::string AES2Encryption::Encrypt(ByteView plaintext, const RandomSource& random) const {
  std::string text;
  // One byte more: a file chunk's text is followed by ";", and it is
  // megabytes.
  util::ReserveLarge(text, TextSize(plaintext.size()) + 1);
  AppendEncrypted(text, plaintext, random);
  return text;
}

void AES2Encryption::AppendEncrypted(std::string& out, ByteView plaintext, const RandomSource& random) const {
  // The record is made before out is touched, so a failed encryption leaves out as it was.
  const Bytes record = symmetric::EncryptAES2(key_, plaintext, random);
  util::ReserveLarge(out, out.size() + TextSize(plaintext.size()));
  out += "AES2:";
  out += id_;
  out += ':';
  util::AppendBase64(out, record);
}

// A 15-byte plaintext pads to 16 bytes, but a 16-byte one pads to 32.
std::size_t AES2Encryption::TextSize(std::size_t n) const {
  // PKCS#7 always pads, by one to a whole block.
  const std::size_t record = symmetric::kAES2HeaderSize + (n / symmetric::kBlockSize + 1) * symmetric::kBlockSize;
  // The 6 covers the tag with its colon and the colon after the id. Base64 writes 4 characters for
  // every 3 bytes begun: a 64-byte record gives 22 * 4 = 88.
  return 6 + id_.size() + (record + 2) / 3 * 4;
}

std::string RSA2Encryption::Encrypt(ByteView plaintext) const { return Encrypt(plaintext, SecureRandom()); }

std::string RSA2Encryption::Encrypt(ByteView plaintext, const RandomSource& random) const {
  Bytes record = asymmetric::EncryptAsymmetric(key_, plaintext, random);
  return fmt::format("RSA2:{}:{}", id_, EncodeBase64(record));
}

asymmetric::PublicKey PublicKeyData::ToKey() const {
  asymmetric::PublicKey key = PublicKeyFromStrings(E, N);
  asymmetric::CheckPublicKey(key);
  return key;
}

RSA2Encryption PublicKeyData::ToRSA2Encryption() const { return RSA2Encryption(ID.String(), ToKey()); }

}  // namespace varnel::ferrox
