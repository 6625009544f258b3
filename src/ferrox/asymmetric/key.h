// RSA keys as the platform hands them over: big-endian integers, the
// private parts optional. Keys never change after they are made, so one key
// may be used by any number of tasks at once.
#pragma once

#include <cstdint>
#include <optional>

#include "ferrox/bytes.h"
#include "ferrox/internal/ossl.h"

namespace varnel::ferrox::asymmetric {

// The largest modulus, and the largest private part, a key may have: the
// cost of one decryption grows with the cube of the size, and a 32768-bit
// key already takes seconds.
constexpr int kMaxKeyBits = 16384;
// What a public key must have to be encrypted to.
constexpr int kMinPublicModulusBits = 1024;

class PublicKey {
 public:
  PublicKey() = default;
  // n big-endian (leading zeros dropped), e as given. Throws for a modulus
  // over kMaxKeyBits.
  PublicKey(ByteView n, std::int64_t e);

  const Bytes& N() const { return n_; }
  std::int64_t E() const { return e_; }
  // The OpenSSL form, or nullptr when OpenSSL refuses the numbers.
  const internal::PKey& Handle() const { return handle_; }

 private:
  Bytes n_;
  std::int64_t e_ = 0;
  internal::PKey handle_;
};

struct PrivateKeyParts {
  Bytes n;
  std::int64_t e = 0;
  // Absent: the key cannot decrypt.
  std::optional<Bytes> d = std::nullopt;
  // Both primes or neither.
  std::optional<Bytes> p = std::nullopt, q = std::nullopt;
  std::optional<Bytes> dp = std::nullopt, dq = std::nullopt, qinv = std::nullopt;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes the parts as they are: nothing is checked or computed beyond
  // dropping a lone prime, except that the modulus and every private part
  // must be at most kMaxKeyBits long (throws otherwise).
  explicit PrivateKey(PrivateKeyParts parts);
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  const PrivateKeyParts& Parts() const { return parts_; }
  PublicKey Public() const { return PublicKey(parts_.n, parts_.e); }
  // The OpenSSL form with the CRT values when all of them are present, or
  // nullptr when OpenSSL refuses the numbers (every decryption then fails).
  const internal::PKey& Handle() const { return handle_; }

 private:
  void cleanse();

  PrivateKeyParts parts_;
  internal::PKey handle_;
};

// Throws unless the key is fit to encrypt to: a modulus of at least
// kMinPublicModulusBits and an odd exponent from 3 to 2^31-1.
void CheckPublicKey(const PublicKey& key);

}  // namespace varnel::ferrox::asymmetric
