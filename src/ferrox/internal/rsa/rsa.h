// Raw RSA decryption (RSADP with blinding) for the legacy asymmetric
// format, whose session-key block carries no checkable padding.
#pragma once

#include "ferrox/asymmetric/key.h"
#include "ferrox/bytes.h"
#include "util/errors.h"

namespace varnel::ferrox::internal::rsa {

inline const Error ErrDecryption{errors::kSentinel, "crypto/rsa: decryption error"};

// c^d mod n (n, e and d only; the CRT values are not used), blinded with a factor drawn from `random`, as a block of
// the modulus's byte length. The PKCS#1 structure of the block is not checked.
Bytes HackedDecrypt(const RandomSource& random, const asymmetric::PrivateKey& key, ByteView ciphertext);

}  // namespace varnel::ferrox::internal::rsa
