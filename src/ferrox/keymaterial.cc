/*
 * Derives the sign-in values of an account and turns encoded or wrapped key material into usable
 * keys. The password hash and the master key both start from the lower-cased user name, so its
 * letter case does not change them. UnwrapKey goes from RSA-OAEP through a JSON Web Key to raw key
 * bytes, and PublicKeyFromStrings reads base64 numbers through decode64.
 */
#include "ferrox/keymaterial.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "ferrox/asymmetric/asymmetric.h"
#include "ferrox/base64.h"
#include "ferrox/internal/encoding.h"
#include "ferrox/internal/ossl.h"
#include "ferrox/internal/pkcs12/pkcs12.h"
#include "ferrox/keydata.h"
#include "ferrox/keymaterial_internal.h"
#include "util/errors.h"

namespace varnel::ferrox {

namespace {

// Part of the client password hash, the same for every account.
constexpr std::string_view kClientHashSalt = "Kq3vN8rT2xLw6ZpD";
static_assert(kClientHashSalt.size() == 16);

constexpr int kMasterKeyIterations = 2048;
constexpr std::size_t kMasterKeySize = 32;

// Texts name the member only: the object holds the key itself.
Error wrongType(std::string_view name) {
  return errors::Errorf("ferrox: wrapped key member \"{}\" has the wrong type", name);
}

}  // namespace

// Hashes the lower-cased user, the password as typed and the fixed salt, joined by hyphens, into
// 64 lower-case hex digits. For "Ann" and "pw" the input is "ann-pw-" followed by the salt;
// changing the order or a separator changes every hash.
std::string generatePWClientHash(std::string_view user, std::string_view password) {
  std::string input = internal::SimpleLowerCase(user);
  input += '-';
  input += password;
  input += '-';
  input += kClientHashSalt;
  auto digest = sha256Sum(AsBytes(input));
  Cleanse(std::span(reinterpret_cast<std::uint8_t*>(input.data()), input.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Bytes generateMasterKey(std::string_view user, std::string_view passwordHash) {
  Bytes salt;
  try {
    salt = internal::pkcs12::BmpString(internal::SimpleLowerCase(user));
  } catch (const Error&) {
    // Characters beyond the BMP: the derivation goes on with no salt.
    salt.clear();
  }
  // This stands outside the try: a hash that cannot be encoded fails the derivation, unlike a user
  // name. The 64 hex digits of generatePWClientHash become 130 bytes. Even an empty hash gives two
  // zero bytes, so Pbkdf does not meet two empty inputs when the salt was dropped.
  Bytes password = internal::pkcs12::BmpString(passwordHash);
  Bytes key = internal::pkcs12::Pbkdf("SHA256", salt, password, kMasterKeyIterations, 1, kMasterKeySize);
  Cleanse(password);
  return key;
}

asymmetric::PublicKey PublicKeyFromStrings(std::string_view e, std::string_view n) {
  Bytes eBytes = decode64(e);
  Bytes nBytes = decode64(n);
  std::uint64_t exponent = 0;
  // Folds the big-endian bytes into a number: 01 00 01 goes 1, 256, 65537. Blank text decodes to
  // no bytes and gives 0.
  for (std::uint8_t b : eBytes) exponent = (exponent << 8) | b;
  return asymmetric::PublicKey(nBytes, static_cast<std::int64_t>(exponent));
}

Bytes UnwrapKey(ByteView wrapped, const asymmetric::PrivateKey& key) {
  Bytes plain = asymmetric::DecryptOAEP(key, "SHA256", wrapped);
  // Parsing without exceptions matters because the library's error text can quote the input, which
  // here holds the key.
  nlohmann::json jwk = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
  Cleanse(plain);
  if (jwk.is_discarded() || !jwk.is_object()) {
    jwk = nullptr;
    throw Error("ferrox: wrapped key is not a JSON Web Key");
  }
  // Members other than "k" are read only to hold them to their types.
  for (std::string_view name : {"alg", "kty"}) {
    if (auto* m = keydata_detail::member(jwk, name); m && !m->is_null() && !m->is_string()) throw wrongType(name);
  }
  if (auto* m = keydata_detail::member(jwk, "ext"); m && !m->is_null() && !m->is_boolean()) throw wrongType("ext");
  if (auto* m = keydata_detail::member(jwk, "key_ops"); m && !m->is_null()) {
    if (!m->is_array()) throw wrongType("key_ops");
    for (const auto& op : *m) {
      if (!op.is_string()) throw wrongType("key_ops");
    }
  }
  std::string k;
  // A missing or null "k" is not refused here; the empty text goes on to the decoder.
  if (auto* m = keydata_detail::member(jwk, "k"); m && !m->is_null()) {
    if (!m->is_string()) throw wrongType("k");
    k = m->get<std::string>();
  }
  Bytes out = internal::DecodeBase64URLRaw(k);
  Cleanse(std::span(reinterpret_cast<std::uint8_t*>(k.data()), k.size()));
  return out;
}

Bytes decode64(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Only the ends are trimmed, and inner whitespace is left to DecodeBase64. For " QUI= " first is
  // 1 and the last kept index is 4, so four characters remain.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return DecodeBase64(text);
}

std::array<std::uint8_t, 32> sha256Sum(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    throw util::openssl::Failure("ferrox: SHA-256");
  }
  return out;
}

}  // namespace varnel::ferrox
