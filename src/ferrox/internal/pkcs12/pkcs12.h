// The PKCS#12 key derivation (RFC 7292 appendix B.2) and the BMPString form
// of passwords and salts that it takes.
#pragma once

#include <cstdint>
#include <string_view>

#include "ferrox/bytes.h"
#include "util/errors.h"

namespace varnel::ferrox::internal::pkcs12 {

// Each character as two big-endian bytes, then two zero bytes; invalid
// UTF-8 counts as U+FFFD. Characters past U+FFFF cannot be encoded.
Bytes BmpString(std::string_view text);

// Derives `size` bytes. The hash is named as OpenSSL names digests
// ("SHA256"); its output length and block length are the derivation's u and
// v. An empty salt or password adds nothing to the input.
Bytes Pbkdf(std::string_view digest, ByteView salt, ByteView password, int iterations, std::uint8_t id,
            std::size_t size);

}  // namespace varnel::ferrox::internal::pkcs12
