/*
 * Frees OpenSSL objects through one overload per type and turns the calling thread's error queue
 * into text. ErrorReason and ErrorDetails both leave the queue empty, the first by dropping what
 * follows the earliest entry, the second by reading to the end. Failure builds on ErrorReason.
 */
#include "util/openssl/openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace varnel::util::openssl {

void Free::operator()(BIO* p) const { BIO_free(p); }
void Free::operator()(X509* p) const { X509_free(p); }
void Free::operator()(BIGNUM* p) const { BN_clear_free(p); }
void Free::operator()(BN_CTX* p) const { BN_CTX_free(p); }
void Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void Free::operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
void Free::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void Free::operator()(EVP_MD* p) const { EVP_MD_free(p); }
void Free::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
void Free::operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
void Free::operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
void Free::operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
void Free::operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
void Free::operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }

std::string ErrorReason() {
  // This removes the earliest entry alone, so the rest has to be cleared separately.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  const char* reason = ERR_reason_error_string(code);
  // The lookup gives null for a code without a registered text, and a std::string cannot be built
  // from null.
  return reason != nullptr ? reason : "unknown error";
}

Error Failure(std::string_view step) {
  std::string reason = ErrorReason();
  return Error(std::string(step) + (reason.empty() ? " failed" : ": " + reason));
}

std::string ErrorDetails(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    // Cuts an entry that is too long for buf and still ends it with a zero byte.
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

void ClearErrors() { ERR_clear_error(); }

}  // namespace varnel::util::openssl
