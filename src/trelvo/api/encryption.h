// What platform records are encrypted with and decrypted through. The key
// store declares both interfaces (its AES2 encrypter implements Encrypter;
// the signed-in platform client, which holds the key store and fetches
// missing keys, implements Decrypter); the platform records take them under
// these names.
#pragma once

#include "ferrox/encryption.h"

namespace varnel::trelvo::api {

// Encrypt(plain bytes) → tagged encrypted text; throws on failure.
using Encrypter = ferrox::Encrypter;

// DecryptWithKeyLoading(context, encrypted text, loader) → plain bytes, and
// the KeyLoader operations LoadAESKey and LoadRSAKey. A record's decryption
// passes the Decrypter itself as the loader.
using Decrypter = ferrox::Decrypter;

}  // namespace varnel::trelvo::api
