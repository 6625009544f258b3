// The TLS table of an MLLP connection in the configuration file and its
// conversion into TLS settings.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hl7/mllp/tls.h"

namespace varnel::hl7::mllp {

// Every key is optional; a key left out is told apart from one present.
struct MLLPTLSConfig {
  std::optional<std::string> ca_roots_file;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<bool> insecure_skip_verify;
  std::optional<bool> require_client_certificate;
};

// Which side the table configures: a listener ignores insecure_skip_verify,
// a sender ignores require_client_certificate.
enum class TLSRole { Listener, Sender };

// No table gives no settings. TLS 1.2 is the lowest version. Throws when a
// file cannot be loaded, when a listener table lacks cert_file or key_file,
// and when a sender table names cert_file, key_file or
// insecure_skip_verify without ca_roots_file (a sender uses TLS only with
// CA roots, so it would silently talk plain TCP).
std::shared_ptr<const TLSSettings> ParseTLSConfig(const std::optional<MLLPTLSConfig>& config, TLSRole role);

}  // namespace varnel::hl7::mllp
