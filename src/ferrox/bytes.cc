/*
 * Supplies random bytes from OpenSSL and wipes key material through it.
 */
#include "ferrox/bytes.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "util/errors.h"

namespace varnel::ferrox {

const RandomSource& SecureRandom() {
  static const RandomSource source = [](std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length; large requests go in pieces.
    while (!out.empty()) {
      std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        throw Error("ferrox: secure random source failed");
      }
      out = out.subspan(n);
    }
  };
  return source;
}

// OPENSSL_cleanse is not optimised away, as a plain memset on a buffer about to be freed may be.
void Cleanse(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace varnel::ferrox
