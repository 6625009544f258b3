/*
 * Loads a scope's RSA key and its id from the store or generates a new key, has the caller's
 * function register it, and writes both back. The key is a shared EVP_PKEY in memory and PEM text
 * in the store. Nothing is written unless the registration succeeded, and each stage puts its own
 * prefix on its errors.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/openssl/openssl.h"
#include "util/persistence/state.h"
#include "util/quote.h"

namespace varnel::util::persistence {

namespace {

using util::openssl::Owned;
using BioPtr = Owned<BIO>;

RSAPrivateKey ParsePEMKey(const std::string& pem) {
  // The BIO reads pem's bytes in place, so pem must outlive it.
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) throw Error("failed to parse PEM block");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
    // The error below has a fixed text and does not read the queue, so the queue is emptied here.
    util::openssl::ClearErrors();
    throw Error("failed to parse PEM block");
  }
  std::string type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> body(der, [](unsigned char* p) { OPENSSL_free(p); });
  if (type != "RSA PRIVATE KEY") throw errors::Errorf("unsupported key type {}", Quote(type));
  // d2i_PrivateKey moves p past what it read; body keeps the original pointer for freeing.
  const unsigned char* p = body.get();
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  if (key == nullptr) {
    throw util::openssl::Failure("failed to parse private key");
  }
  return util::openssl::Share(key);
}

void CheckKey(const RSAPrivateKey& key) {
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // A result other than 1 is a failure, whether the key is invalid or the check could not run.
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) throw util::openssl::Failure("invalid generated key");
}

RSAPrivateKey GenerateKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) throw util::openssl::Failure("cannot generate RSA key");
  RSAPrivateKey owned = util::openssl::Share(key);
  CheckKey(owned);
  return owned;
}

// PKCS#1 ("RSA PRIVATE KEY") PEM text.
std::string EncodePEMKey(const RSAPrivateKey& key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw util::openssl::Failure("cannot encode RSA key");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied before out is freed.
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

ClientKey ScopedState::WithClientKey(const RegisterClientKeyFunc& register_key) const {
  RSAPrivateKey key;
  std::string stored_id;
  try {
    auto pem = state_->getValue(scope_, "client_key");
    auto id = state_->getValue(scope_, "client_key_id");
    // A key without its id, or an id without its key, counts as neither: a new key is made and
    // stored_id stays empty.
    if (pem && id) {
      key = ParsePEMKey(*pem);
      stored_id = *id;
    } else {
      key = GenerateKey();
    }
  } catch (const Error& e) {
    throw errors::Wrap(e, "failed to load client key");
  }
  std::string new_id;
  try {
    // Runs on every call, for a loaded key too; the id it returns replaces the stored one.
    new_id = register_key(stored_id, key);
  } catch (...) {
    // Whatever the registration threw stays findable through the cause.
    throw errors::Wrap(*errors::FromException(std::current_exception()), "failed to register client key");
  }
  try {
    state_->setValue(scope_, "client_key", EncodePEMKey(key));
    state_->setValue(scope_, "client_key_id", new_id);
  } catch (const Error& e) {
    throw errors::Wrap(e, "failed to persist client key");
  }
  return ClientKey{new_id, key};
}

}  // namespace varnel::util::persistence
