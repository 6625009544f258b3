/*
 * Reads encryption keys, key pairs and practices through the account's JSON requests, and creates
 * the sharing key for an upload. The Load methods pass on what the matching Get methods fetch, in
 * the types of ferrox's key loading, while decryption goes to keys_ together with a loader.
 * CreateSharingKey ties the parts together: it encrypts a random key to the practice's public key,
 * posts the encrypted text and pairs the clear key with the id from the answer.
 */
#include "trelvo/api/api.h"

namespace varnel::trelvo::api {

namespace {

// The answer that creates a key: "data"."id".
struct CreatedKey {
  Identifier id;
};
void from_json(const util::json::Json& j, CreatedKey& key) {
  util::json::Json data;
  util::json::ReadMember(j, "data", data);
  util::json::ReadMember(data, "id", key.id);
}

}  // namespace

ferrox::Bytes AuthenticatedTrelvoAPI::DecryptWithKeyLoading(const Context& ctx, std::string_view text,
                                                            ferrox::KeyLoader& loader) {
  return keys_->DecryptWithKeyLoading(ctx, text, loader);
}

std::vector<EncryptionKeyData> AuthenticatedTrelvoAPI::GetAESEncryptionKeys(const Context& ctx) {
  return getJSON<RootList<EncryptionKeyData>>(ctx, "encryption_keys.json").root;
}

EncryptionKeyData AuthenticatedTrelvoAPI::GetAESEncryptionKey(const Context& ctx, const std::string& keyID) {
  return getSingle<EncryptionKeyData>(ctx, "encryption_keys/{id}.json", {{"id", keyID}}, "encryption key", keyID);
}

ferrox::PrivateKeyData AuthenticatedTrelvoAPI::GetRSAKeyPair(const Context& ctx, const std::string& keyID) {
  return getSingle<ferrox::PrivateKeyData>(ctx, "{+practice}/key_pairs/{id}.json",
                                           {{"practice", practiceURI()}, {"id", keyID}}, "key pair", keyID);
}

ferrox::LoadedAESKey AuthenticatedTrelvoAPI::LoadAESKey(const Context& ctx, const std::string& keyID) {
  EncryptionKeyData key = GetAESEncryptionKey(ctx, keyID);
  // The write permission travels with the key bytes, so the receiver can tell a key it may encrypt
  // with from one for reading only.
  return {std::move(key.data), key.write_allowed};
}

ferrox::PrivateKeyData AuthenticatedTrelvoAPI::LoadRSAKey(const Context& ctx, const std::string& keyID) {
  return GetRSAKeyPair(ctx, keyID);
}

PracticeResponse AuthenticatedTrelvoAPI::GetPractice(const Context& ctx, const Identifier& practiceID) {
  return getSingle<PracticeResponse>(ctx, "practices/{id}.json", {{"id", practiceID.String()}}, "practice",
                                     practiceID.String());
}

SharingKey AuthenticatedTrelvoAPI::CreateSharingKey(const Context& ctx, const Identifier& practiceID) {
  SharingKey sharing;
  sharing.key.resize(kSharingKeyLength);
  // Fills the buffer in place, so the resize has to come first.
  ferrox::SecureRandom()(sharing.key);

  // The fetch and the encryption come before the post, so a failure in either creates no key on
  // the platform.
  PracticeResponse practice = GetPractice(ctx, practiceID);
  std::string data = practice.key_pair.ToRSA2Encryption().Encrypt(sharing.key);

  SharingKeyRequest request{kSharingKeyUsage,
                            {{practiceID.String(), std::move(data),
                              practice.default_institution_profile.practice_id.String(), kSharingKeyOwnerType}}};
  // Only the encrypted text is sent; the caller gets the clear key in the result.
  auto created = postJSON<CreatedKey>(ctx, "encryption_keys.json", {}, request);
  sharing.id = std::move(created.id);
  return sharing;
}

}  // namespace varnel::trelvo::api
