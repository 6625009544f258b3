// The key store of one platform account: the master key derived from the
// sign-in data, the user's RSA key pair, and the practice's AES keys and
// RSA key pairs by identifier. It decrypts the platform's tagged texts,
// fetching keys it lacks through a KeyLoader, and hands out encrypters.
//
// One store is shared by every task of its account. The tables sit behind
// one readers-writer lock held only for a look-up or a store, never while
// decrypting or while a loader runs; keys taken out stay valid when another
// task replaces their entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ferrox/asymmetric/key.h"
#include "ferrox/bytes.h"
#include "ferrox/encryption.h"
#include "ferrox/keydata.h"
#include "util/context.h"
#include "util/errors.h"

namespace varnel::ferrox {

// "AES" or "RSA".
using EncryptionKeyType = std::string;
inline const EncryptionKeyType kKeyTypeAES = "AES";
inline const EncryptionKeyType kKeyTypeRSA = "RSA";

// A text names a key the store does not hold.
class ErrMissingKey : public TypedError<ErrMissingKey> {
 public:
  ErrMissingKey(EncryptionKeyType type, std::string keyID);
  const EncryptionKeyType& Type() const { return type_; }
  const std::string& KeyID() const { return key_id_; }

 private:
  EncryptionKeyType type_;
  std::string key_id_;
};

// Key loading ran into a key that needs itself, directly or through others.
inline const Error ErrKeyLoadingCycle{errors::kSentinel, "ferrox: key loading cycle"};
// Key loading went deeper than kMaxKeyLoadingDepth nested loads.
inline const Error ErrKeyLoadingTooDeep{errors::kSentinel, "ferrox: key loading too deep"};
inline constexpr int kMaxKeyLoadingDepth = 8;

struct ParsedRSAKey {
  Identifier ID;
  asymmetric::PrivateKey key;
};

class Ferrox {
 public:
  Ferrox(const Ferrox&) = delete;
  Ferrox& operator=(const Ferrox&) = delete;
  ~Ferrox();

  void SetUserKey(asymmetric::PrivateKey key);
  // E, N and D must be present; the private parts are decrypted with the
  // held keys. A failure leaves the store unchanged.
  void SetUserKeyBase64(const PrivateKeyData& data);

  // Decrypts the key text with the held keys (no loading) and stores it.
  void AddKey(const std::string& id, std::string_view encryptedKey, bool writable);
  void AddAESKey(const std::string& id, ByteView key, bool writable);
  // Stores the pair under the ID inside the data.
  void AddKeyPair(const PrivateKeyData& data);
  void AddRSAPrivateKey(const std::string& id, asymmetric::PrivateKey key);

  ParsedRSAKey ParseRSAKey(const PrivateKeyData& data) const;
  // The private parts as untagged AES2 texts under the master key. Needs
  // both primes and the CRT values.
  PrivateKeyData EncryptRSAKey(const std::string& id, const asymmetric::PrivateKey& key) const;

  // With the held keys only.
  Bytes Decrypt(std::string_view text) const;
  // Fetches missing keys through the loader and tries again.
  Bytes DecryptWithKeyLoading(const util::Context& ctx, std::string_view text, KeyLoader& loader);
  // Runs the operation; when it fails with ErrMissingKey itself (not an
  // error wrapping one), loads that key (and the keys it needs in turn),
  // stores it and runs the operation once more.
  void LoadRequiredKeysOnDemand(const util::Context& ctx, KeyLoader& loader, const std::function<void()>& operation);

  // An encrypter under a writable AES key; nullopt when none is writable.
  std::optional<AES2Encryption> GetSymmetricEncryptionKey() const;

 private:
  friend std::unique_ptr<Ferrox> ForUser(std::string_view user, std::string_view password);
  explicit Ferrox(Bytes masterKey) : masterKey_(std::move(masterKey)) {}

  struct aesEncryptionKeyData {
    bool writable = false;
    Bytes key;
    ~aesEncryptionKeyData() { Cleanse(key); }
  };
  using AESEntry = std::shared_ptr<const aesEncryptionKeyData>;
  using RSAEntry = std::shared_ptr<const asymmetric::PrivateKey>;

  struct Loading {
    EncryptionKeyType type;
    std::string id;
  };
  void loadMissingKeys(const util::Context& ctx, KeyLoader& loader, const std::function<void()>& operation,
                       std::vector<Loading>& chain);

  Bytes decryptWithoutAlgorithm(ByteView data) const;
  asymmetric::PrivateKey decryptPrivateKeyMaterial(const PrivateKeyData& data) const;
  AESEntry aesKey(const std::string& id) const;
  RSAEntry rsaKey(const std::string& id) const;
  RSAEntry userKeyPair() const;

  Bytes masterKey_;  // set once, never changed: read without the lock
  mutable std::shared_mutex mu_;
  RSAEntry userKeyPair_;
  std::unordered_map<std::string, RSAEntry> rsaKeys_;
  std::unordered_map<std::string, AESEntry> aesKeys_;
};

// The store of one account, its master key derived from the sign-in data.
std::unique_ptr<Ferrox> ForUser(std::string_view user, std::string_view password);

}  // namespace varnel::ferrox
