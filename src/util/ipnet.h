// IP address ranges as configuration names them: a single address
// ("192.0.2.7", "2001:db8::1") or a CIDR range ("10.0.0.0/8", "fd00::/8").
// Host names are not addresses and are refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::util {

class IPPrefix {
 public:
  // An address or range; nothing for a host name or a malformed text.
  // Host bits beyond the prefix length are cleared ("10.1.2.3/8" is
  // 10.0.0.0/8).
  static std::optional<IPPrefix> Parse(std::string_view text);

  // Whether the address (text as a socket layer gives it; an IPv4 address
  // mapped into IPv6 counts as IPv4) lies in the range. A text that is no
  // address is in no range.
  bool Contains(std::string_view address) const;

  bool IsIPv4() const { return v4_; }
  int Bits() const { return bits_; }
  // "10.0.0.0/8", "2001:db8::1/128".
  std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

 private:
  std::array<uint8_t, 16> address_{};
  bool v4_ = true;
  int bits_ = 0;
};

}  // namespace varnel::util
