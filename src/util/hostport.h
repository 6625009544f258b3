// Socket addresses as operators write them: "host:port", "[v6]:port" and
// ":port" (every address).
#pragma once

#include <string>
#include <string_view>

namespace varnel::util {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits the address. Throws an Error whose text is only the reason
// ("missing port in address", "invalid port ..."), for the caller to name
// the address (and the setting) it came from. The port must be a decimal
// number from 0 to 65535 or a TCP service name that the system knows: a
// larger number would otherwise be taken modulo 65536, another port.
HostPort SplitHostPort(std::string_view address);

}  // namespace varnel::util
