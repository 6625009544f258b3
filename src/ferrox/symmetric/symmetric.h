// The symmetric record formats: AES2 (HMAC-SHA256 then AES-256-CBC under
// keys derived from any-length key bytes) and the legacy AES format, which
// is only ever decrypted.
#pragma once

#include "ferrox/bytes.h"
#include "util/errors.h"

namespace varnel::ferrox::symmetric {

inline const Error ErrHmacMismatch{errors::kSentinel, "ferrox: HMAC mismatch"};
inline const Error ErrTooShort{errors::kSentinel, "ferrox: data too short"};
inline const Error ErrInvalidKey{errors::kSentinel, "ferrox: invalid key"};
inline const Error ErrDecryptionFailed{errors::kSentinel, "ferrox: decryption failed"};

inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kMacSize = 32;
// HMAC and IV in front of the first cipher block.
inline constexpr std::size_t kAES2HeaderSize = kMacSize + kBlockSize;

// HMAC (32) | IV (16) | AES-256-CBC of the PKCS#7-padded plaintext.
Bytes EncryptAES2(ByteView key, ByteView plaintext);
// The same with the IV drawn from the given source.
Bytes EncryptAES2(ByteView key, ByteView plaintext, const RandomSource& random);

// Checks the MAC before anything is decrypted.
Bytes DecryptAES2(ByteView key, ByteView record);

// Legacy record: IV | AES-CBC(plaintext | SHA-256(plaintext) | padding)
// under a 16, 24 or 32 byte key used as it is.
Bytes DecryptAES(ByteView key, ByteView record);

}  // namespace varnel::ferrox::symmetric
