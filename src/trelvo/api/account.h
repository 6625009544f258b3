// The platform's records of sign-in, registration, keys and status pings as
// they travel as JSON. Keys are matched without regard to case on read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ferrox/keydata.h"
#include "trelvo/api/root_list.h"
#include "util/json/identifier.h"
#include "util/json/json.h"

namespace varnel::trelvo::api {

// The platform's identifier of patients, events, keys, files and
// practices: read from a JSON string or integer, written as a string.
using Identifier = util::json::Identifier;

// The application behind the user agent, as the integration registers
// itself ("application_name", "application_version").
struct ApplicationInfo {
  std::string ApplicationName;
  std::string ApplicationVersion;

  // "name/version".
  std::string UserAgent() const;
};
void to_json(util::json::Json& j, const ApplicationInfo& app);

// The account name that the REST client puts into its log records.
struct AccountInfo {
  std::string AccountName;
};

// The answer of "account.json". "user"."key_pair" is a JSON string whose
// content is the user's key pair; anything else (an object, null) fails the
// read, and so does a content that is not a key pair.
class GetAccountInfoResponse {
 public:
  const std::string& PracticeURI() const { return practice_uri_; }
  const Identifier& PracticeID() const { return practice_id_; }
  const ferrox::PrivateKeyData& KeyPair() const { return key_pair_; }
  // "config"."practice"."key_pairs".
  const std::vector<ferrox::PrivateKeyData>& PracticeKeyPairs() const { return practice_key_pairs_; }

 private:
  friend void from_json(const util::json::Json& j, GetAccountInfoResponse& info);
  ferrox::PrivateKeyData key_pair_;
  std::string practice_uri_;
  Identifier practice_id_;
  std::vector<ferrox::PrivateKeyData> practice_key_pairs_;
};
void from_json(const util::json::Json& j, GetAccountInfoResponse& info);

// One account key: its encrypted text and whether new data may be
// encrypted under it.
struct EncryptionKeyData {
  Identifier id;
  std::string data;
  bool write_allowed = false;
};
void from_json(const util::json::Json& j, EncryptionKeyData& key);

// A practice as "practices/{id}.json" gives it: the public half of its
// sharing key pair and the id of its institution.
struct DefaultInstitutionProfile {
  Identifier practice_id;
};
struct PracticeResponse {
  ferrox::PublicKeyData key_pair;
  DefaultInstitutionProfile default_institution_profile;
};
void from_json(const util::json::Json& j, PracticeResponse& practice);

// The body of "login.json": {"user": {"pseudonym", "password"}}.
struct LogInParams {
  std::string pseudonym;
  std::string password;
};
void to_json(util::json::Json& j, const LogInParams& params);

// The body of registrations and pings. "application_status" is always
// written; the others are left out when empty.
struct ThirdPartyIntegrationParams {
  std::optional<ApplicationInfo> third_party_integration;
  std::string access_token;
  std::string application_status;
  std::string error_message;
};
void to_json(util::json::Json& j, const ThirdPartyIntegrationParams& params);

// The body that creates a sharing key.
struct EncryptionKeyDataAttributes {
  std::string hashed_practice_id;
  std::string data;
  std::string owner_id;
  std::string owner_type;
};
struct SharingKeyRequest {
  std::string usage;
  std::vector<EncryptionKeyDataAttributes> encryption_key_data_attributes;
};
void to_json(util::json::Json& j, const EncryptionKeyDataAttributes& attributes);
void to_json(util::json::Json& j, const SharingKeyRequest& request);

}  // namespace varnel::trelvo::api
