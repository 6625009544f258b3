#include "trelvo/api/account.h"

#include <fmt/format.h>

namespace varnel::trelvo::api {

namespace json = util::json;
using json::Json;

std::string ApplicationInfo::UserAgent() const { return fmt::format("{}/{}", ApplicationName, ApplicationVersion); }

void to_json(Json& j, const ApplicationInfo& app) {
  j = Json::object();
  json::Put(j, "application_name", app.ApplicationName);
  json::Put(j, "application_version", app.ApplicationVersion);
}

namespace {

// A member that must be present as an object (a missing or null one reads
// as empty).
const Json& Object(const Json& parent, std::string_view key) {
  static const Json kNull;
  if (!parent.is_object()) json::detail::ThrowType(parent, "record");
  const Json* member = json::Find(parent, key);
  return member != nullptr ? *member : kNull;
}

}  // namespace

void from_json(const Json& j, GetAccountInfoResponse& info) {
  const Json& user = Object(j, "user");
  // The key pair arrives as a JSON text holding the key pair's JSON; an
  // object or null in its place is a broken answer, not an empty key pair.
  const Json* pair = json::Find(user, "key_pair");
  try {
    if (pair == nullptr) throw Error("missing");
    if (!pair->is_string()) json::detail::ThrowType(*pair, "text");
    json::Decode(pair->get_ref<const std::string&>(), info.key_pair_);
  } catch (const Error& e) {
    // The text is key material: only the reason goes into the error.
    throw errors::WithCause("member \"user\": member \"key_pair\": " + e.Text(), e);
  }
  const Json& practice = Object(Object(j, "config"), "practice");
  json::ReadMember(practice, "uri", info.practice_uri_);
  json::ReadMember(practice, "id", info.practice_id_);
  json::ReadMember(practice, "key_pairs", info.practice_key_pairs_);
}

void from_json(const Json& j, EncryptionKeyData& key) {
  json::ReadMember(j, "id", key.id);
  json::ReadMember(j, "data", key.data);
  json::ReadMember(j, "write_allowed", key.write_allowed);
}

void from_json(const Json& j, PracticeResponse& practice) {
  json::ReadMember(j, "key_pair", practice.key_pair);
  json::ReadMember(Object(j, "default_institution_profile"), "practice_id",
                   practice.default_institution_profile.practice_id);
}

void to_json(Json& j, const LogInParams& params) {
  j = Json::object();
  Json user = Json::object();
  json::Put(user, "pseudonym", params.pseudonym);
  json::Put(user, "password", params.password);
  json::Put(j, "user", user);
}

void to_json(Json& j, const ThirdPartyIntegrationParams& params) {
  j = Json::object();
  json::PutOmitEmpty(j, "third_party_integration", params.third_party_integration);
  json::PutOmitEmpty(j, "access_token", params.access_token);
  json::Put(j, "application_status", params.application_status);
  json::PutOmitEmpty(j, "error_message", params.error_message);
}

void to_json(Json& j, const EncryptionKeyDataAttributes& attributes) {
  j = Json::object();
  json::Put(j, "hashed_practice_id", attributes.hashed_practice_id);
  json::Put(j, "data", attributes.data);
  json::Put(j, "owner_id", attributes.owner_id);
  json::Put(j, "owner_type", attributes.owner_type);
}

void to_json(Json& j, const SharingKeyRequest& request) {
  j = Json::object();
  json::Put(j, "usage", request.usage);
  json::Put(j, "encryption_key_data_attributes", request.encryption_key_data_attributes);
}

}  // namespace varnel::trelvo::api
