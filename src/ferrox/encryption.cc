#include "ferrox/encryption.h"

#include <fmt/format.h>

#include "ferrox/asymmetric/asymmetric.h"
#include "ferrox/base64.h"
#include "ferrox/keymaterial.h"
#include "ferrox/symmetric/symmetric.h"

namespace varnel::ferrox {

std::string AES2Encryption::Encrypt(ByteView plaintext) const { return Encrypt(plaintext, SecureRandom()); }

std::string AES2Encryption::Encrypt(ByteView plaintext, const RandomSource& random) const {
  Bytes record = symmetric::EncryptAES2(key_, plaintext, random);
  // Built in place: file chunks make texts of megabytes, which a format
  // buffer would copy twice.
  const std::string encoded = EncodeBase64(record);
  std::string text;
  text.reserve(6 + id_.size() + encoded.size() + 1);
  text += "AES2:";
  text += id_;
  text += ':';
  text += encoded;
  return text;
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
