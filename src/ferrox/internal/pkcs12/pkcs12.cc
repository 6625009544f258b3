/*
 * Encodes text as a BMPString and runs the PKCS#12 key derivation over such inputs. Pbkdf hands
 * the work to OpenSSL's PKCS12KDF, except when salt and password are both empty, where
 * DeriveWithoutInput computes the result by hand. OpenSSL failures are thrown.
 */
#include "ferrox/internal/pkcs12/pkcs12.h"

#include <algorithm>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "ferrox/internal/ossl.h"
#include "util/quote.h"

namespace varnel::ferrox::internal::pkcs12 {

Bytes BmpString(std::string_view text) {
  Bytes out;
  // Each rune takes at least one byte of text and yields two here, so this bound holds and the
  // buffer never has to grow.
  out.reserve(text.size() * 2 + 2);
  while (!text.empty()) {
    auto [rune, n] = util::DecodeRune(text);
    text.remove_prefix(n);
    if (rune > 0xFFFF) {
      throw Error("pkcs12: string contains characters that cannot be encoded in UCS-2");
    }
    out.push_back(static_cast<std::uint8_t>(rune >> 8));
    out.push_back(static_cast<std::uint8_t>(rune & 0xFF));
  }
  // The terminator is written even for empty text, so the result is never empty: "" gives 00 00
  // and "A" gives 00 41 00 00.
  out.push_back(0);
  out.push_back(0);
  return out;
}

namespace {

// RFC 7292 B.2 when salt and password are both empty: I has no pieces, so
// it never changes and every block is the same A = H^r(D). (OpenSSL's own
// derivation fails on an empty I.)
Bytes DeriveWithoutInput(std::string_view digest, int iterations, std::uint8_t id, std::size_t size) {
  std::string name(digest);
  util::openssl::Owned<EVP_MD> md(EVP_MD_fetch(nullptr, name.c_str(), nullptr));
  if (!md) throw util::openssl::Failure("pkcs12: key derivation");
  const auto u = static_cast<std::size_t>(EVP_MD_get_size(md.get()));
  const auto v = static_cast<std::size_t>(EVP_MD_get_block_size(md.get()));
  // D is one hash block filled with the id. With SHA256 (u = 32, v = 64) the first round hashes 64
  // id bytes and later rounds hash the 32-byte digest before them.
  Bytes block(v, id);
  std::uint8_t a[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // At least one round runs, so an iteration count of zero or less still yields a digest.
  for (int i = 0; i < std::max(iterations, 1); ++i) {
    if (EVP_Digest(block.data(), block.size(), a, &len, md.get(), nullptr) != 1) {
      throw util::openssl::Failure("pkcs12: key derivation");
    }
    block.assign(a, a + u);
  }
  Bytes out;
  // Whole digests are appended and the excess is cut off, which overshoots by less than u: for
  // size 40 and u = 32, 64 bytes are written and 40 kept.
  out.reserve(size + u);
  while (out.size() < size) out.insert(out.end(), block.begin(), block.end());
  out.resize(size);
  Cleanse(block);
  Cleanse(std::span(a));
  return out;
}

}  // namespace

Bytes Pbkdf(std::string_view digest, ByteView salt, ByteView password, int iterations, std::uint8_t id,
            std::size_t size) {
  if (salt.empty() && password.empty()) return DeriveWithoutInput(digest, iterations, id, size);
  util::openssl::Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "PKCS12KDF", nullptr));
  util::openssl::Owned<EVP_KDF_CTX> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) throw util::openssl::Failure("pkcs12: key derivation");
  std::string md(digest);
  // OpenSSL wants non-null buffers even for empty inputs.
  std::uint8_t none = 0;
  void* saltData = salt.empty() ? &none : const_cast<std::uint8_t*>(salt.data());
  void* passData = password.empty() ? &none : const_cast<std::uint8_t*>(password.data());
  int idValue = id;
  // The parameters point at md, iterations and idValue rather than copying them, so these must
  // live until EVP_KDF_derive returns. A size of 0 for the digest name makes OpenSSL measure the
  // string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md.data(), 0),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, passData, password.size()),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltData, salt.size()),
                         OSSL_PARAM_construct_int(OSSL_KDF_PARAM_ITER, &iterations),
                         OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS12_ID, &idValue),
                         OSSL_PARAM_construct_end()};
  Bytes out(size);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    throw util::openssl::Failure("pkcs12: key derivation");
  }
  return out;
}

}  // namespace varnel::ferrox::internal::pkcs12
