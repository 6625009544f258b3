/*
 * Runs the certificate script on the configured directory and hands out the paths of the files it
 * makes there. The work happens on the first call of Certs and its result is kept for the rest of
 * the process.
 */
#include "testing/certificates.h"

#include <stdexcept>

#include "testing/process.h"

namespace varnel::testing {

namespace {

Certificates Load() {
  const std::string dir = VARNEL_TEST_CERTIFICATES_DIR;
  int status = 0;
  // Error output is folded into out, so the exception below can quote what the script complained
  // about.
  std::string out = RunCommand(std::string(VARNEL_TEST_CERTIFICATES_SCRIPT) + " '" + dir + "' 2>&1", &status);
  if (status != 0) throw std::runtime_error("making the test certificates failed: " + out);
  auto path = [&](const char* name) { return dir + "/" + name; };
  Certificates c;
  c.dir = dir;
  c.ca = path("ca.pem");
  c.ca_key = path("ca.key");
  c.other_ca = path("other-ca.pem");
  c.other_ca_key = path("other-ca.key");
  c.server_cert = path("server.pem");
  c.server_key = path("server.key");
  c.ip_only_cert = path("ip-only.pem");
  c.ip_only_key = path("ip-only.key");
  c.host_only_cert = path("host-only.pem");
  c.host_only_key = path("host-only.key");
  c.client_cert = path("client.pem");
  c.client_key = path("client.key");
  c.stranger_cert = path("stranger.pem");
  c.stranger_key = path("stranger.key");
  return c;
}

}  // namespace

// When several threads make the first call together, one runs Load and the others wait for it. If
// Load throws, nothing is kept and the next call tries again.
const Certificates& Certs() {
  // The script returns at once when the fixture has made them already.
  static const Certificates certs = Load();
  return certs;
}

}  // namespace varnel::testing
