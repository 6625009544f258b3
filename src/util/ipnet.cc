/*
 * Parses address ranges and tests whether addresses lie in them. Both sides are held as 16 bytes
 * in network order, with an IPv4 address in the first four and zeros after it. Parse clears the
 * host bits once, and Contains masks the candidate the same way, so membership is a plain
 * comparison of the arrays.
 */
#include "util/ipnet.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace varnel::util {

namespace {

// Parses an address; IPv4-mapped IPv6 addresses become IPv4.
bool ParseAddress(std::string_view text, std::array<uint8_t, 16>& out, bool& v4) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  out.fill(0);
  if (s.find(':') == std::string::npos) {
    v4 = true;
    return ::inet_pton(AF_INET, s.c_str(), out.data()) == 1;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  v4 = std::memcmp(out.data(), kMapped, 12) == 0;
  if (v4) {
    // Moves the IPv4 part to the front and clears the rest, so a mapped address has the same bytes
    // as one written in dotted form.
    std::memmove(out.data(), out.data() + 12, 4);
    std::memset(out.data() + 4, 0, 12);
  }
  return true;
}

void Mask(std::array<uint8_t, 16>& a, int bits) {
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    a[i] = keep <= 0 ? 0 : static_cast<uint8_t>(a[i] & (0xff << (8 - keep)));
  }
}

}  // namespace

std::optional<IPPrefix> IPPrefix::Parse(std::string_view text) {
  IPPrefix p;
  std::string_view addr = text;
  std::optional<int> bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view digits = text.substr(slash + 1);
    int n = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Requiring the parse to end at the last character refuses "8x". A minus sign passes here and
    // is caught by the range check below.
    if (digits.empty() || digits.size() > 3 || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    bits = n;
  }
  // A range is written in its own family: "::ffff:10.0.0.0/104" stays IPv6.
  if (addr.find(':') != std::string_view::npos) {
    // ParseAddress would fold a mapped address into IPv4, where a length of 104 is out of range.
    std::string s(addr);
    if (::inet_pton(AF_INET6, s.c_str(), p.address_.data()) != 1) return std::nullopt;
    p.v4_ = false;
  } else if (!ParseAddress(addr, p.address_, p.v4_)) {
    return std::nullopt;
  }
  int max = p.v4_ ? 32 : 128;
  // Without a slash the range is the single address.
  p.bits_ = bits.value_or(max);
  if (p.bits_ < 0 || p.bits_ > max) return std::nullopt;
  Mask(p.address_, p.bits_);
  return p;
}

bool IPPrefix::Contains(std::string_view address) const {
  std::array<uint8_t, 16> a{};
  bool v4 = false;
  if (!ParseAddress(address, a, v4)) return false;
  if (!v4_ && v4) {
    // An IPv6 range may hold IPv4-mapped addresses.
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, a.data(), 4);
    a = mapped;
  } else if (v4_ != v4) {
    return false;
  }
  Mask(a, bits_);
  return a == address_;
}

std::string IPPrefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4_ ? AF_INET : AF_INET6, address_.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits_);
}

}  // namespace varnel::util
