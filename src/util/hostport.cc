/*
 * Splits an address into host and port text and checks the port before returning. Every failure is
 * thrown as an Error, so a returned HostPort has a non-empty, accepted port, though its host may
 * be empty.
 */
#include "util/hostport.h"

#include <netdb.h>

#include <array>

#include "util/errors.h"
#include "util/quote.h"

namespace varnel::util {

namespace {

bool IsServiceName(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  std::array<char, 4096> buf{};
  return ::getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

void CheckPort(const std::string& port) {
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    // Leading zeros are fine, the value is what counts.
    const size_t first = port.find_first_not_of('0');
    // All zeros mean port 0. The length test comes first so that std::stoul sees at most five
    // digits and cannot overflow: "00080" is judged as 80, while 65536 fails on its value.
    if (first == std::string::npos || (port.size() - first <= 5 && std::stoul(port.substr(first)) <= 65535)) return;
  } else if (IsServiceName(port)) {
    return;
  }
  throw errors::Errorf("invalid port {}: it must be a number from 0 to 65535 or a service name", QuoteShort(port));
}

}  // namespace

HostPort SplitHostPort(std::string_view address) {
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) throw Error("missing ']' in address");
    hp.host = std::string(address.substr(1, close - 1));
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') throw Error("missing port in address");
    hp.port = std::string(rest.substr(1));
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) throw Error("missing port in address");
    hp.host = std::string(address.substr(0, colon));
    // An IPv6 literal without brackets, such as "::1:80", ends up here, because its port cannot be
    // told from its last group.
    if (hp.host.find(':') != std::string::npos) throw Error("too many colons in address");
    hp.port = std::string(address.substr(colon + 1));
  }
  // Must precede CheckPort, which would accept an empty text as if it were all zeros.
  if (hp.port.empty()) throw Error("missing port in address");
  CheckPort(hp.port);
  return hp;
}

}  // namespace varnel::util
