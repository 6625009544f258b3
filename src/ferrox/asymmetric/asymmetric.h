// The asymmetric record formats: RSA2 (an OAEP-encrypted session key and an
// AES2 record in one DER SEQUENCE of two BIT STRINGs) and the legacy RSA
// format (raw RSA session key and a legacy AES record), decrypt only.
#pragma once

#include <string_view>

#include "ferrox/asymmetric/key.h"
#include "ferrox/bytes.h"
#include "util/errors.h"

namespace varnel::ferrox::asymmetric {

Bytes EncryptAsymmetric(const PublicKey& key, ByteView plaintext);
// The same with the session key and the IV drawn from `random`.
Bytes EncryptAsymmetric(const PublicKey& key, ByteView plaintext, const RandomSource& random);

Bytes DecryptRSA2(const PrivateKey& key, ByteView record);
Bytes DecryptRSA(const PrivateKey& key, ByteView record);

// RSAES-OAEP with the named digest for both the hash and MGF1 and an empty
// label. Encryption refuses keys that CheckPublicKey refuses.
Bytes EncryptOAEP(const PublicKey& key, std::string_view digest, ByteView plaintext);
Bytes DecryptOAEP(const PrivateKey& key, std::string_view digest, ByteView ciphertext);

}  // namespace varnel::ferrox::asymmetric
