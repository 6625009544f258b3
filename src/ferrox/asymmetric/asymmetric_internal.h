// The record form of RSA2 and legacy RSA texts. For ferrox's own sources
// and tests only.
#pragma once

#include <cstddef>

#include "ferrox/bytes.h"

namespace varnel::ferrox::asymmetric {

// Length of the random AES2 key inside an RSA2 record.
inline constexpr std::size_t asymmetricAESKeySize = 32;

// The two members of an RSA2 or legacy RSA record.
struct ciphertextWithSessionKey {
  Bytes SessionKey;
  Bytes Ciphertext;
};

// DER of SEQUENCE { BIT STRING SessionKey, BIT STRING Ciphertext }.
Bytes MarshalRecord(const ciphertextWithSessionKey& record);
// Exactly one such SEQUENCE and nothing after it, else "ferrox: invalid ASN1".
ciphertextWithSessionKey ParseRecord(ByteView der);

}  // namespace varnel::ferrox::asymmetric
