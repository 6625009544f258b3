/*
 * Keeps RSA keys as plain big-endian numbers beside the handle OpenSSL built from them. Both
 * constructors first drop leading zero bytes, then check sizes, then build the handle, so OpenSSL
 * does not see a number over the limit. An exponent of zero or less leaves the handle null instead
 * of throwing, so a key object can exist that is not usable; CheckPublicKey is the gate before
 * encryption.
 */
#include "ferrox/asymmetric/key.h"

#include <bit>

#include <fmt/format.h>

namespace varnel::ferrox::asymmetric {

namespace {

// Bits of a big-endian integer without leading zero bytes.
int bitLength(const Bytes& value) {
  if (value.empty()) return 0;
  // Every byte after the first counts 8 bits and the first counts its own width: 01 00 01 gives 16
  // + 1 = 17. A leading zero byte would make the result too large, so callers trim first.
  return static_cast<int>(8 * (value.size() - 1)) + std::bit_width(static_cast<unsigned>(value[0]));
}

void checkSize(const char* what, const Bytes& value) {
  int bits = bitLength(value);
  if (bits > kMaxKeyBits) {
    throw errors::Errorf("ferrox: invalid RSA key: {} of {} bits is above {} bits", what, bits, kMaxKeyBits);
  }
}

void trim(std::optional<Bytes>& value) {
  if (value) *value = internal::TrimLeadingZeros(*value);
}

// Borrows the bytes, so the optional must outlive the view.
std::optional<ByteView> view(const std::optional<Bytes>& value) {
  if (!value) return std::nullopt;
  return ByteView(*value);
}

}  // namespace

PublicKey::PublicKey(ByteView n, std::int64_t e) : n_(internal::TrimLeadingZeros(n)), e_(e) {
  checkSize("modulus", n_);
  // The cast below would turn a negative exponent into a huge positive one. The handle stays null
  // instead, and CheckPublicKey later refuses the key for its exponent.
  if (e_ <= 0) return;
  internal::RSAParts parts;
  parts.n = n_;
  parts.e = static_cast<std::uint64_t>(e_);
  handle_ = internal::BuildRSAKey(parts);
}

PrivateKey::PrivateKey(PrivateKeyParts parts) : parts_(std::move(parts)) {
  parts_.n = internal::TrimLeadingZeros(parts_.n);
  for (auto* v : {&parts_.d, &parts_.p, &parts_.q, &parts_.dp, &parts_.dq, &parts_.qinv}) trim(*v);
  if (!parts_.p || !parts_.q) {
    parts_.p.reset();
    parts_.q.reset();
  }
  try {
    checkSize("modulus", parts_.n);
    const std::pair<const char*, const std::optional<Bytes>*> privateParts[] = {
        {"private exponent", &parts_.d}, {"prime p", &parts_.p},          {"prime q", &parts_.q},
        {"CRT exponent dp", &parts_.dp}, {"CRT exponent dq", &parts_.dq}, {"CRT coefficient", &parts_.qinv}};
    for (const auto& [what, value] : privateParts) {
      if (*value) checkSize(what, **value);
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the private parts are
    // wiped here.
    cleanse();
    throw;
  }
  if (parts_.e <= 0) return;
  handle_ = internal::BuildRSAKey({.n = parts_.n,
                                   .e = static_cast<std::uint64_t>(parts_.e),
                                   .d = view(parts_.d),
                                   .p = view(parts_.p),
                                   .q = view(parts_.q),
                                   .dp = view(parts_.dp),
                                   .dq = view(parts_.dq),
                                   .qinv = view(parts_.qinv)});
}

PrivateKey::~PrivateKey() { cleanse(); }

void PrivateKey::cleanse() {
  for (auto* v : {&parts_.d, &parts_.p, &parts_.q, &parts_.dp, &parts_.dq, &parts_.qinv}) {
    if (*v) Cleanse(**v);
  }
}

void CheckPublicKey(const PublicKey& key) {
  // OpenSSL alone would encrypt even with exponent 1 or a toy modulus.
  if (key.N().empty()) throw Error("ferrox: invalid public key: missing modulus");
  // 128 bytes starting with 0x80 or more make 1024 bits and pass; starting with 0x7F they make
  // 1023 and are refused.
  if (int bits = bitLength(key.N()); bits < kMinPublicModulusBits) {
    throw errors::Errorf("ferrox: invalid public key: modulus of {} bits is below {} bits", bits,
                         kMinPublicModulusBits);
  }
  if (key.E() < 3) throw Error("ferrox: invalid public key: exponent too small");
  if (key.E() > 0x7FFFFFFF) throw Error("ferrox: invalid public key: exponent too large");
  if (key.E() % 2 == 0) throw Error("ferrox: invalid public key: even exponent");
  // Numbers that pass the tests above may still be refused by OpenSSL, which shows as a null
  // handle.
  if (!key.Handle()) throw Error("ferrox: invalid public key");
}

}  // namespace varnel::ferrox::asymmetric
