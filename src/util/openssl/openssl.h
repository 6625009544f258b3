// Owners of OpenSSL objects and the texts of OpenSSL's errors, for every
// part that uses OpenSSL (MLLP over TLS, the key store's ciphers, the
// client key of the state file).
//
// OpenSSL queues its errors per thread. The policy: whoever reports an
// OpenSSL failure takes the text with one of the helpers below, which empty
// the queue; code that handles a failure without reporting it calls
// ClearErrors. So no stale entry ever shows up in a later, unrelated text.
// Texts never carry key material: OpenSSL's reasons name the failed check,
// not the data.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "util/errors.h"

namespace varnel::util::openssl {

// Frees each kind of object the right way (big integers are cleared first).
struct Free {
  void operator()(BIO* p) const;
  void operator()(X509* p) const;
  void operator()(BIGNUM* p) const;
  void operator()(BN_CTX* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(EVP_PKEY_CTX* p) const;
  void operator()(EVP_CIPHER_CTX* p) const;
  void operator()(EVP_MD* p) const;
  void operator()(EVP_MD_CTX* p) const;
  void operator()(EVP_MAC_CTX* p) const;
  void operator()(EVP_KDF* p) const;
  void operator()(EVP_KDF_CTX* p) const;
  void operator()(OSSL_PARAM_BLD* p) const;
  void operator()(OSSL_PARAM* p) const;
};

// The sole owner of an object: Owned<BIO> bio(BIO_new(...)).
template <class T>
using Owned = std::unique_ptr<T, Free>;

// A key shared by several owners (a key store entry and the tasks that use
// it while the entry is replaced).
inline std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, Free{}); }

// The reason of the earliest queued error ("" when there is none).
std::string ErrorReason();
// The error "step: <reason>", or "step failed" when nothing is queued.
Error Failure(std::string_view step);
// Every queued error in OpenSSL's full form ("error:0A000086:SSL
// routines::certificate verify failed"), joined by "; "; the fallback when
// nothing is queued. For TLS failures, where an operator needs the library
// and the code.
std::string ErrorDetails(std::string_view fallback);
// Drops whatever is queued.
void ClearErrors();

}  // namespace varnel::util::openssl
