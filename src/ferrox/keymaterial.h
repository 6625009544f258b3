// Key material of an account: RSA public keys from base64 texts and
// unwrapping of AES keys sent as JSON Web Keys. (The password hash, the
// master key and the base64 rule of key texts are in
// keymaterial_internal.h.)
#pragma once

#include <string>
#include <string_view>

#include "ferrox/asymmetric/key.h"
#include "ferrox/bytes.h"

namespace varnel::ferrox {

// Public key from base64 texts of the big-endian exponent and modulus; the
// exponent's low 64 bits are taken.
asymmetric::PublicKey PublicKeyFromStrings(std::string_view e, std::string_view n);

// OAEP (SHA-256) decryption of a JSON Web Key whose "k" member (base64url,
// no padding) is the AES key.
Bytes UnwrapKey(ByteView wrapped, const asymmetric::PrivateKey& key);

}  // namespace varnel::ferrox
