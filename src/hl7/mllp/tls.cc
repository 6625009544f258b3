/*
 * Turns certificate files and verification switches into two OpenSSL contexts, one for accepting
 * and one for dialling. Make creates both, loads the key pair into each, fills their trust stores
 * from the CA file or the system's defaults, and sets the verification modes last. The result is
 * handed out as const and shared, and its destructor frees both contexts. Failures in loading the
 * files are thrown with the OpenSSL or file error as the cause.
 */
#include "hl7/mllp/tls.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/file.h"
#include "util/openssl/openssl.h"

namespace varnel::hl7::mllp {

namespace {

using util::openssl::Owned;

// Every PEM certificate of the text; other blocks are passed over.
std::vector<Owned<X509>> ParseCertificates(const std::string& pem) {
  std::vector<Owned<X509>> certs;
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw Error(util::openssl::ErrorDetails("out of memory"));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // On success name, header and data are allocated by OpenSSL and belong to this loop, which
    // frees them at the end of each round, whether or not the block was a certificate.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
        std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0) {
      // The d2i functions advance the pointer they are given, so they get a copy; data must keep
      // the start of the block for OPENSSL_free. A block that does not decode gives null and is
      // left out.
      const unsigned char* p = data;
      X509* x =
          std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
      if (x != nullptr) certs.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop ends on "no start line" at the end of the text.
  util::openssl::ClearErrors();
  return certs;
}

// The caller owns the returned context and must free it.
SSL_CTX* NewContext(const SSL_METHOD* method, bool min_tls12) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) throw Error(util::openssl::ErrorDetails("creating TLS context failed"));
  if (min_tls12) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // MLLP frames delimit themselves; a peer that closes TCP without
  // close_notify has simply ended the stream.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a write that has to be retried come from a buffer at another address; by default OpenSSL
  // refuses such a retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// The certificate goes in before the key, and the final check catches two valid files that do not
// belong together.
void UseKeyPair(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file) {
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    throw Error(util::openssl::ErrorDetails("no certificate found"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw Error(util::openssl::ErrorDetails("no private key found"));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw Error(util::openssl::ErrorDetails("private key does not match certificate"));
  }
}

}  // namespace

TLSSettings::~TLSSettings() {
  SSL_CTX_free(server_);
  SSL_CTX_free(client_);
}

std::shared_ptr<const TLSSettings> TLSSettings::Make(const TLSOptions& options) {
  // The contexts are stored in the owning object at once, so a throw further down frees them
  // through the destructor, which also copes with a context still null.
  std::shared_ptr<TLSSettings> s(new TLSSettings());
  s->server_ = NewContext(TLS_server_method(), options.min_tls12);
  s->client_ = NewContext(TLS_client_method(), options.min_tls12);
  s->require_client_certificate_ = options.require_client_certificate;
  s->insecure_skip_verify_ = options.insecure_skip_verify;

  if (options.cert_file && options.key_file) {
    try {
      // Read first so that a missing file says so plainly.
      util::ReadFile(*options.cert_file);
      util::ReadFile(*options.key_file);
      UseKeyPair(s->server_, *options.cert_file, *options.key_file);
      UseKeyPair(s->client_, *options.cert_file, *options.key_file);
    } catch (const Error& e) {
      throw errors::WithCause(
          fmt::format("mllp: loading TLS key pair {} and {}: {}", *options.cert_file, *options.key_file, e.Text()), e);
    }
    s->has_certificate_ = true;
  }

  if (options.ca_roots_file) {
    std::string pem;
    try {
      pem = util::ReadFile(*options.ca_roots_file);
    } catch (const Error& e) {
      throw errors::WithCause(fmt::format("mllp: reading CA roots file: {}", e.Text()), e);
    }
    std::vector<Owned<X509>> certs = ParseCertificates(pem);
    // An empty pool would refuse every client, each with a handshake error
    // that does not say why.
    if (certs.empty() && options.require_client_certificate) {
      throw errors::Errorf(
          "mllp: CA roots file {} holds no certificate, so no client certificate could be accepted (client "
          "certificates are required)",
          *options.ca_roots_file);
    }
    // The stores decide which certificates verify; the client CA list only names the acceptable
    // issuers to a connecting client. Both stores take their own reference, so certs may release
    // its own on return.
    for (auto& cert : certs) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(s->client_), cert.get());
      X509_STORE_add_cert(SSL_CTX_get_cert_store(s->server_), cert.get());
      SSL_CTX_add_client_CA(s->server_, cert.get());
    }
    // OpenSSL's error queue belongs to the thread, and an entry left from adding certificates
    // could be mistaken for the failure of a later TLS call.
    util::openssl::ClearErrors();
    s->has_ca_roots_ = true;
  } else {
    SSL_CTX_set_default_verify_paths(s->client_);
    SSL_CTX_set_default_verify_paths(s->server_);
  }

  SSL_CTX_set_verify(s->client_, options.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  // SSL_VERIFY_PEER alone would let a client without a certificate through; the second flag makes
  // the handshake fail in that case.
  SSL_CTX_set_verify(
      s->server_,
      options.require_client_certificate ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
      nullptr);
  return s;
}

}  // namespace varnel::hl7::mllp
