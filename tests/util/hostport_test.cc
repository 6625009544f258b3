/*
 * Checks the splitting of an address into host and port, and the exact error text for each way it
 * can fail. A table holds both kinds of rows, and the error column decides whether a row is
 * compared by its parts or by the message thrown.
 */
#include "util/hostport.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <string_view>

#include "testing/errors.h"

namespace varnel::util {
namespace {

TEST(HostPort, SplitsAndChecksThePort) {
  struct Case {
    const char* address;
    // Comes back without the brackets of an IPv6 address. It may be empty, as in ":0", while an
    // empty port counts as missing.
    const char* host;
    // Kept as it was written, leading zeros included: "000080" stays "000080".
    const char* port;
    const char* error;  // nullptr: splits
  } cases[] = {
      {"127.0.0.1:2575", "127.0.0.1", "2575", nullptr},
      {"[::1]:2575", "::1", "2575", nullptr},
      {":0", "", "0", nullptr},
      {"host:65535", "host", "65535", nullptr},
      {"host:000080", "host", "000080", nullptr},
      {"host:http", "host", "http", nullptr},  // a service name of the system
      // Past 65535 the socket layer would take the number modulo 65536:
      // 65536 is port 0, 110921 is port 45385.
      {"127.0.0.1:65536", nullptr, nullptr,
       "invalid port \"65536\": it must be a number from 0 to 65535 or a service name"},
      {"127.0.0.1:110921", nullptr, nullptr,
       "invalid port \"110921\": it must be a number from 0 to 65535 or a service name"},
      {"[::1]:99999999999999999999", nullptr, nullptr,
       "invalid port \"99999999999999999999\": it must be a number from 0 to 65535 or a service name"},
      {"host:-1", nullptr, nullptr, "invalid port \"-1\": it must be a number from 0 to 65535 or a service name"},
      {"host:+80", nullptr, nullptr, "invalid port \"+80\": it must be a number from 0 to 65535 or a service name"},
      {"host:no-such-service-here", nullptr, nullptr,
       "invalid port \"no-such-service-here\": it must be a number from 0 to 65535 or a service name"},
      {"host", nullptr, nullptr, "missing port in address"},
      {"host:", nullptr, nullptr, "missing port in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1:2575", nullptr, nullptr, "missing ']' in address"},
      {"::1:2", nullptr, nullptr, "too many colons in address"},
  };
  // Service names come from the system's list, which a bare container
  // may lack.
  const bool services = ::getservbyname("http", "tcp") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The string_view makes this a comparison of texts; two plain char pointers would be compared
    // by address.
    if (!services && std::string_view(c.address) == "host:http") continue;
    // Rows that fail have null host and port, which must not reach the string comparisons below.
    if (c.error == nullptr) {
      const HostPort hp = SplitHostPort(c.address);
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    } else {
      EXPECT_EQ(testing::ErrorText([&] { SplitHostPort(c.address); }), c.error);
    }
  }
}

}  // namespace
}  // namespace varnel::util
