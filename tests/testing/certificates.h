// Test certificates, made once per test run by the CTest fixture
// "certificates" (tests/testing/make_certificates.sh) and removed at its
// end. A test program run without CTest makes them itself on first use.
// Test programs whose tests use them declare the fixture (TEST_FIXTURES
// certificates in their CMakeLists.txt).
#pragma once

#include <string>

namespace varnel::testing {

struct Certificates {
  std::string dir;
  // A CA and its key.
  std::string ca, ca_key;
  // A second, unrelated CA.
  std::string other_ca, other_ca_key;
  // Server certificates of ca: for 127.0.0.1 and localhost, for 127.0.0.1
  // only, and for localhost only.
  std::string server_cert, server_key;
  std::string ip_only_cert, ip_only_key;
  std::string host_only_cert, host_only_key;
  // A client certificate of ca, and one of other_ca.
  std::string client_cert, client_key;
  std::string stranger_cert, stranger_key;
};

const Certificates& Certs();

}  // namespace varnel::testing
