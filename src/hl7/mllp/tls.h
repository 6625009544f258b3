// TLS settings of an MLLP connection: this side's certificate, the CA pool,
// and the verification switches, turned into OpenSSL contexts once.
#pragma once

#include <memory>
#include <optional>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace varnel::hl7::mllp {

struct TLSOptions {
  // This side's PEM certificate (chain) and key; used when both are given.
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  // PEM CA certificates: the roots that verify a server, and the CAs that
  // verify a client certificate. Without it the system's roots serve.
  std::optional<std::string> ca_roots_file;
  // A listener asks for a client certificate and verifies it.
  bool require_client_certificate = false;
  // A client does not verify the server's certificate.
  bool insecure_skip_verify = false;
  // TLS 1.2 as the lowest version (otherwise the library's default).
  bool min_tls12 = true;
};

class TLSSettings {
 public:
  // Loads the files; a failure is thrown with the file and the cause.
  static std::shared_ptr<const TLSSettings> Make(const TLSOptions& options);
  ~TLSSettings();
  TLSSettings(const TLSSettings&) = delete;
  TLSSettings& operator=(const TLSSettings&) = delete;

  bool HasCARoots() const { return has_ca_roots_; }
  bool HasCertificate() const { return has_certificate_; }
  bool RequireClientCertificate() const { return require_client_certificate_; }
  bool InsecureSkipVerify() const { return insecure_skip_verify_; }

  SSL_CTX* ServerContext() const { return server_; }
  SSL_CTX* ClientContext() const { return client_; }

 private:
  TLSSettings() = default;
  bool has_ca_roots_ = false;
  bool has_certificate_ = false;
  bool require_client_certificate_ = false;
  bool insecure_skip_verify_ = false;
  SSL_CTX* server_ = nullptr;
  SSL_CTX* client_ = nullptr;
};

}  // namespace varnel::hl7::mllp
