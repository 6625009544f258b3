// Conversions between big integers and bytes, and RSA keys from their
// parts, for the ciphers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "ferrox/bytes.h"
#include "util/errors.h"
#include "util/openssl/openssl.h"

namespace varnel::ferrox::internal {

using util::openssl::Owned;
using BN = Owned<BIGNUM>;
// Shared because a key handed out of the key store may be used by several
// tasks at once while the store replaces its entry.
using PKey = std::shared_ptr<EVP_PKEY>;

BN BNFromBytes(ByteView bigEndian);
BN BNFromWord(std::uint64_t value);
// Big-endian bytes, left-padded with zeros to `width` (0: minimal form).
Bytes BNToBytes(const BIGNUM* bn, std::size_t width = 0);

// Strips leading zero bytes so integers compare and print in one form.
Bytes TrimLeadingZeros(ByteView bigEndian);

struct RSAParts {
  ByteView n;
  std::uint64_t e = 0;
  std::optional<ByteView> d;
  // All five or none; when present OpenSSL uses the CRT form.
  std::optional<ByteView> p, q, dp, dq, qinv;
};

// Builds an OpenSSL RSA key from its parts; nullptr when OpenSSL refuses
// them (the key then fails at use).
PKey BuildRSAKey(const RSAParts& parts);

}  // namespace varnel::ferrox::internal
