// Key records as the platform stores them: key identifiers and RSA key
// pairs whose private parts are encrypted texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ferrox/asymmetric/key.h"
#include "util/errors.h"
#include "util/json/identifier.h"
#include "util/json/json.h"

namespace varnel::ferrox {

class RSA2Encryption;

// A key identifier: the platform's identifier.
using Identifier = util::json::Identifier;

struct PublicKeyData {
  Identifier ID;
  std::string E;  // base64 of the big-endian exponent
  std::string N;  // base64 of the big-endian modulus

  // Throws the decoding error, or the refusal of a key unfit to encrypt to
  // (asymmetric::CheckPublicKey).
  asymmetric::PublicKey ToKey() const;
  // Throws ToKey's error; no encrypter is made then.
  RSA2Encryption ToRSA2Encryption() const;
};

struct PrivateKeyData {
  Identifier ID;
  std::string E;
  std::string N;
  // Encrypted texts of the big-endian private parts; empty when absent.
  std::string D, P, Q, Dp, Dq, Qinv;

  ::varnel::ferrox::PublicKeyData PublicKeyData() const { return {ID, E, N}; }
};

namespace keydata_detail {
// Exact member name first, then ignoring ASCII case.
template <class Json>
const Json* member(const Json& object, std::string_view name) {
  return util::json::Find(object, name);
}

template <class Json>
std::string text(const Json& object, std::string_view name) {
  const Json* m = member(object, name);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) throw errors::Errorf("ferrox: key member \"{}\" is not a string", name);
  return m->template get<std::string>();
}

template <class Json>
void putText(Json& j, const char* name, const std::string& value, bool omitEmpty) {
  if (!omitEmpty || !value.empty()) j[name] = value;
}

template <class Json>
Identifier identifier(const Json& value) {
  std::optional<std::string> text = util::json::IdentifierText(value);
  if (!text) throw Error("ferrox: key identifier is neither a string nor an integer");
  return Identifier(std::move(*text));
}
}  // namespace keydata_detail

template <class Json>
void from_json(const Json& j, PublicKeyData& key) {
  if (!j.is_object()) throw Error("ferrox: public key is not an object");
  key = {};
  if (const Json* id = keydata_detail::member(j, "id")) key.ID = keydata_detail::identifier(*id);
  key.E = keydata_detail::text(j, "public_exponent");
  key.N = keydata_detail::text(j, "modulus");
}

template <class Json>
void to_json(Json& j, const PublicKeyData& key) {
  j = Json::object();
  keydata_detail::putText(j, "id", key.ID.String(), true);
  keydata_detail::putText(j, "public_exponent", key.E, false);
  keydata_detail::putText(j, "modulus", key.N, false);
}

template <class Json>
void from_json(const Json& j, PrivateKeyData& key) {
  if (!j.is_object()) throw Error("ferrox: key pair is not an object");
  key = {};
  if (const Json* id = keydata_detail::member(j, "id")) key.ID = keydata_detail::identifier(*id);
  key.E = keydata_detail::text(j, "public_exponent");
  key.N = keydata_detail::text(j, "modulus");
  key.D = keydata_detail::text(j, "private_exponent");
  key.P = keydata_detail::text(j, "p");
  key.Q = keydata_detail::text(j, "q");
  key.Dp = keydata_detail::text(j, "dp");
  key.Dq = keydata_detail::text(j, "dq");
  key.Qinv = keydata_detail::text(j, "qinv");
}

template <class Json>
void to_json(Json& j, const PrivateKeyData& key) {
  j = Json::object();
  keydata_detail::putText(j, "id", key.ID.String(), true);
  keydata_detail::putText(j, "public_exponent", key.E, false);
  keydata_detail::putText(j, "modulus", key.N, false);
  keydata_detail::putText(j, "private_exponent", key.D, false);
  keydata_detail::putText(j, "p", key.P, true);
  keydata_detail::putText(j, "q", key.Q, true);
  keydata_detail::putText(j, "dp", key.Dp, true);
  keydata_detail::putText(j, "dq", key.Dq, true);
  keydata_detail::putText(j, "qinv", key.Qinv, true);
}

}  // namespace varnel::ferrox
