// Byte strings, the secure random source and small helpers of the encryption
// library; its records and keys are handed in and out as these types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::ferrox {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline Bytes ToBytes(std::string_view text) {
  auto view = AsBytes(text);
  return Bytes(view.begin(), view.end());
}

// Fills the whole buffer with random bytes or throws varnel::Error.
// Injectable so tests can pin IVs and session keys and make the source fail.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// The process's cryptographically secure random source.
const RandomSource& SecureRandom();

// Overwrites key material that is no longer needed.
void Cleanse(std::span<std::uint8_t> bytes);

// A buffer for derived keys that is wiped when it goes out of scope.
template <std::size_t N>
struct SecretArray {
  std::uint8_t data[N] = {};
  SecretArray() = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { Cleanse(data); }
  static constexpr std::size_t size() { return N; }
};

}  // namespace varnel::ferrox
