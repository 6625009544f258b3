// Thin owners of OpenSSL objects and conversions used by the ciphers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "ferrox/internal/bytes.h"
#include "util/errors.h"

namespace varnel::ferrox::internal {

struct BNFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BNCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

using BN = std::unique_ptr<BIGNUM, BNFree>;
using BNCtx = std::unique_ptr<BN_CTX, BNCtxFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
// Shared because a key handed out of the key store may be used by several
// tasks at once while the store replaces its entry.
using PKey = std::shared_ptr<EVP_PKEY>;

// An error naming the failed step and OpenSSL's reason (never key data);
// clears OpenSSL's error queue.
Error OpenSSLError(std::string_view step);
// Drops whatever OpenSSL queued, for failures that are reported otherwise.
void ClearOpenSSLErrors();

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
