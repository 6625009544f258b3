/*
 * Checks the TLS table against the role it serves, then copies it into TLSOptions, switching off
 * the flag that the role does not use, and has TLSSettings::Make load the files.
 */
#include "hl7/mllp/tls_config.h"

#include "util/errors.h"

namespace varnel::hl7::mllp {

std::shared_ptr<const TLSSettings> ParseTLSConfig(const std::optional<MLLPTLSConfig>& config, TLSRole role) {
  if (!config) return nullptr;
  const MLLPTLSConfig& c = *config;
  if (role == TLSRole::Listener && !(c.cert_file && c.key_file)) {
    throw Error("mllp: a listener TLS table needs both cert_file and key_file");
  }
  // The optionals are tested for presence, not value: a sender table holding just
  // insecure_skip_verify = false is refused too.
  if (role == TLSRole::Sender && !c.ca_roots_file && (c.cert_file || c.key_file || c.insecure_skip_verify)) {
    throw Error(
        "mllp: a sender TLS table with cert_file, key_file or insecure_skip_verify needs ca_roots_file: "
        "without it the connection would not use TLS");
  }
  TLSOptions options;
  options.cert_file = c.cert_file;
  options.key_file = c.key_file;
  options.ca_roots_file = c.ca_roots_file;
  options.require_client_certificate = role == TLSRole::Listener && c.require_client_certificate.value_or(false);
  options.insecure_skip_verify = role == TLSRole::Sender && c.insecure_skip_verify.value_or(false);
  options.min_tls12 = true;
  return TLSSettings::Make(options);
}

}  // namespace varnel::hl7::mllp
