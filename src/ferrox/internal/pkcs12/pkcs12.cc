#include "ferrox/internal/pkcs12/pkcs12.h"

#include <string>

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "ferrox/internal/ossl.h"
#include "util/quote.h"

namespace varnel::ferrox::internal::pkcs12 {

Bytes BmpString(std::string_view text) {
  Bytes out;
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
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes Pbkdf(std::string_view digest, ByteView salt, ByteView password, int iterations,
            std::uint8_t id, std::size_t size) {
  util::openssl::Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "PKCS12KDF", nullptr));
  util::openssl::Owned<EVP_KDF_CTX> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) throw util::openssl::Failure("pkcs12: key derivation");
  std::string md(digest);
  // OpenSSL wants non-null buffers even for empty inputs.
  std::uint8_t none = 0;
  void* saltData = salt.empty() ? &none : const_cast<std::uint8_t*>(salt.data());
  void* passData = password.empty() ? &none : const_cast<std::uint8_t*>(password.data());
  int idValue = id;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md.data(), 0),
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
