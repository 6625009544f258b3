/*
 * Holds a user's keys in decrypted form and decrypts tagged texts with them. The tag picks a row
 * of the algorithm table, which says whether a key is needed and which function decrypts; untagged
 * data is instead tried with the master key and the user key pair. A key that is not in the store
 * surfaces as ErrMissingKey, which LoadRequiredKeysOnDemand answers by fetching the key, storing
 * it and running the operation again. Lookups copy a shared pointer under a shared lock on mu_, so
 * decryption itself runs without the lock.
 */
#include "ferrox/ferrox.h"

#include <mutex>
#include <optional>
#include <typeinfo>

#include <fmt/format.h>

#include "ferrox/asymmetric/asymmetric.h"
#include "ferrox/base64.h"
#include "ferrox/keymaterial.h"
#include "ferrox/keymaterial_internal.h"
#include "ferrox/symmetric/symmetric.h"

namespace varnel::ferrox {

// The base is initialised first, so the message is formatted before type and keyID are moved into
// the members.
ErrMissingKey::ErrMissingKey(EncryptionKeyType type, std::string keyID)
    : TypedError(fmt::format("ferrox: missing key: {},{}", type, keyID)),
      type_(std::move(type)),
      key_id_(std::move(keyID)) {}

namespace {

constexpr std::size_t kAESKeyUse = 32;

// One row per tag of the encrypted-text format.
struct algorithm {
  const EncryptionKeyType* keyType;  // nullptr: no key needed
  bool base64;
  bool untagged;  // tried with the master key and the user key pair in turn
  // A row with a key type must set the matching function pointer of these two: Decrypt chooses by
  // keyType and calls the pointer without testing it.
  Bytes (*decryptAES)(ByteView key, ByteView data);
  Bytes (*decryptRSA)(const asymmetric::PrivateKey& key, ByteView data);
};

const std::unordered_map<std::string_view, algorithm>& decryptionAlgorithms() {
  static const std::unordered_map<std::string_view, algorithm> table = {
      {"", {nullptr, true, true, nullptr, nullptr}},
      {"AES", {&kKeyTypeAES, true, false, &symmetric::DecryptAES, nullptr}},
      {"AES2", {&kKeyTypeAES, true, false, &symmetric::DecryptAES2, nullptr}},
      {"RSA", {&kKeyTypeRSA, true, false, nullptr, &asymmetric::DecryptRSA}},
      {"RSA2", {&kKeyTypeRSA, true, false, nullptr, &asymmetric::DecryptRSA2}},
      {"JSON", {nullptr, false, false, nullptr, nullptr}},
  };
  return table;
}

// keyID and data are views into the parsed text, which must outlive them.
struct KeyMaterial {
  const algorithm* algo;
  std::string_view keyID;
  std::string_view data;
};

// Splits at the first two colons; later ones stay in the data, so JSON::{"a":1} gives the tag
// JSON, an empty id and {"a":1}. A text without a colon is untagged, and one with a single colon
// is malformed.
KeyMaterial keyMaterialWithAlgorithm(std::string_view text) {
  std::string_view tag, keyID, data = text;
  if (auto first = text.find(':'); first != std::string_view::npos) {
    auto second = text.find(':', first + 1);
    if (second == std::string_view::npos) throw Error("ferrox: malformed data");
    tag = text.substr(0, first);
    keyID = text.substr(first + 1, second - first - 1);
    data = text.substr(second + 1);
  }
  const auto& table = decryptionAlgorithms();
  auto it = table.find(tag);
  if (it == table.end()) throw errors::Errorf("ferrox: unsupported algorithm: {}", tag);
  return {&it->second, keyID, data};
}

Error userKeyPairEmpty() { return Error("ferrox: user key pair is empty"); }

// One trial decryption of a text that names no algorithm: the plaintext, or
// none when the text is not of this kind under this key. A wrong length,
// MAC or padding all mean the same here: try the next kind.
template <class Decrypt>
std::optional<Bytes> trial(Decrypt&& decrypt) {
  // Exceptions other than Error, such as a failed allocation, are not taken as a wrong kind and
  // pass through.
  try {
    return decrypt();
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

Ferrox::~Ferrox() { Cleanse(masterKey_); }

// Returns a share of the entry. If AddAESKey replaces the key under this id meanwhile, a
// decryption under way keeps the old one alive.
Ferrox::AESEntry Ferrox::aesKey(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = aesKeys_.find(id);
  return it == aesKeys_.end() ? nullptr : it->second;
}

Ferrox::RSAEntry Ferrox::rsaKey(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = rsaKeys_.find(id);
  return it == rsaKeys_.end() ? nullptr : it->second;
}

Ferrox::RSAEntry Ferrox::userKeyPair() const {
  std::shared_lock lock(mu_);
  return userKeyPair_;
}

void Ferrox::SetUserKey(asymmetric::PrivateKey key) {
  // Made before the lock is taken, which keeps the allocation out of the exclusive section.
  auto entry = std::make_shared<const asymmetric::PrivateKey>(std::move(key));
  std::unique_lock lock(mu_);
  userKeyPair_ = std::move(entry);
}

void Ferrox::SetUserKeyBase64(const PrivateKeyData& data) {
  // The primes and CRT values may be empty here; they then become absent parts of the key.
  if (data.E.empty() || data.N.empty() || data.D.empty()) throw userKeyPairEmpty();
  SetUserKey(decryptPrivateKeyMaterial(data));
}

void Ferrox::AddKey(const std::string& id, std::string_view encryptedKey, bool writable) {
  // The key's text may itself need a key the store lacks. ErrMissingKey then leaves before
  // anything is added, so the call can be repeated once that key is loaded.
  Bytes key = Decrypt(encryptedKey);
  AddAESKey(id, key, writable);
  Cleanse(key);
}

void Ferrox::AddAESKey(const std::string& id, ByteView key, bool writable) {
  auto entry = std::make_shared<aesEncryptionKeyData>();
  entry->writable = writable;
  entry->key.assign(key.begin(), key.end());
  std::unique_lock lock(mu_);
  // A second key under the same id replaces the first along with its writable flag.
  aesKeys_[id] = std::move(entry);
}

void Ferrox::AddKeyPair(const PrivateKeyData& data) {
  auto parsed = ParseRSAKey(data);
  AddRSAPrivateKey(parsed.ID.String(), std::move(parsed.key));
}

void Ferrox::AddRSAPrivateKey(const std::string& id, asymmetric::PrivateKey key) {
  auto entry = std::make_shared<const asymmetric::PrivateKey>(std::move(key));
  std::unique_lock lock(mu_);
  rsaKeys_[id] = std::move(entry);
}

// Decrypts the key pair without storing it; AddKeyPair adds the storing.
ParsedRSAKey Ferrox::ParseRSAKey(const PrivateKeyData& data) const {
  return {data.ID, decryptPrivateKeyMaterial(data)};
}

asymmetric::PrivateKey Ferrox::decryptPrivateKeyMaterial(const PrivateKeyData& data) const {
  // An empty text means an absent part, not an empty number. Any other text goes through Decrypt
  // and may raise ErrMissingKey.
  auto part = [this](const std::string& text) -> std::optional<Bytes> {
    if (text.empty()) return std::nullopt;
    return Decrypt(text);
  };
  asymmetric::PrivateKeyParts parts;
  parts.d = part(data.D);
  parts.p = part(data.P);
  parts.q = part(data.Q);
  parts.dp = part(data.Dp);
  parts.dq = part(data.Dq);
  parts.qinv = part(data.Qinv);
  // E and N are not encrypted, so they bypass Decrypt.
  auto pub = PublicKeyFromStrings(data.E, data.N);
  parts.n = pub.N();
  parts.e = pub.E();
  return asymmetric::PrivateKey(std::move(parts));
}

PrivateKeyData Ferrox::EncryptRSAKey(const std::string& id, const asymmetric::PrivateKey& key) const {
  const auto& parts = key.Parts();
  if (!parts.d || !parts.p || !parts.q || !parts.dp || !parts.dq || !parts.qinv) {
    throw Error("ferrox: key pair lacks its primes or CRT values");
  }
  // The private parts carry no tag. Decrypt therefore reads them back by the untagged path, where
  // AES2 under the master key is the first kind tried.
  auto encrypt = [this](const Bytes& value) { return EncodeBase64(symmetric::EncryptAES2(masterKey_, value)); };
  PrivateKeyData data;
  data.ID = Identifier(id);
  std::uint8_t e[8];
  auto ue = static_cast<std::uint64_t>(parts.e);
  // Writes the exponent with its high byte first; 65537 becomes 00 00 00 00 00 01 00 01 and is
  // stored as 01 00 01 once the zeros are trimmed.
  for (int i = 0; i < 8; ++i) e[i] = static_cast<std::uint8_t>(ue >> (56 - 8 * i));
  data.E = EncodeBase64(internal::TrimLeadingZeros(e));
  data.N = EncodeBase64(parts.n);
  data.D = encrypt(*parts.d);
  data.P = encrypt(*parts.p);
  data.Q = encrypt(*parts.q);
  data.Dp = encrypt(*parts.dp);
  data.Dq = encrypt(*parts.dq);
  data.Qinv = encrypt(*parts.qinv);
  return data;
}

Bytes Ferrox::Decrypt(std::string_view text) const {
  KeyMaterial material = keyMaterialWithAlgorithm(text);
  const algorithm& algo = *material.algo;
  Bytes data = algo.base64 ? decode64(material.data) : ToBytes(material.data);
  // Untagged rows have no key type either, so this test must come before the next one, which would
  // return their data undecrypted.
  if (algo.untagged) return decryptWithoutAlgorithm(data);
  if (algo.keyType == nullptr) return data;
  std::string id(material.keyID);
  if (*algo.keyType == kKeyTypeAES) {
    AESEntry key = aesKey(id);
    if (!key) throw ErrMissingKey(kKeyTypeAES, id);
    // first() needs at least that many bytes, so a shorter key is refused. Bytes of a longer key
    // beyond the 32nd are ignored here.
    if (key->key.size() < kAESKeyUse) throw symmetric::ErrInvalidKey;
    return algo.decryptAES(ByteView(key->key).first(kAESKeyUse), data);
  }
  RSAEntry key = rsaKey(id);
  if (!key) throw ErrMissingKey(kKeyTypeRSA, id);
  return algo.decryptRSA(*key, data);
}

Bytes Ferrox::decryptWithoutAlgorithm(ByteView data) const {
  // The kinds in turn, newest first; a wrapped key is the last resort and
  // its failure is the one reported.
  if (auto plain = trial([&] { return symmetric::DecryptAES2(masterKey_, data); })) return std::move(*plain);
  // Fetched once, so that all the trials below use the same pair even if SetUserKey runs
  // meanwhile.
  RSAEntry user = userKeyPair();
  if (user) {
    if (auto plain = trial([&] { return asymmetric::DecryptRSA2(*user, data); })) return std::move(*plain);
  }
  if (auto plain = trial([&] { return symmetric::DecryptAES(masterKey_, data); })) return std::move(*plain);
  // Only kinds that need the user key pair remain, so its absence is reported instead of a failed
  // decryption.
  if (!user) throw userKeyPairEmpty();
  if (auto plain = trial([&] { return asymmetric::DecryptRSA(*user, data); })) return std::move(*plain);
  return UnwrapKey(data, *user);
}

Bytes Ferrox::DecryptWithKeyLoading(const util::Context& ctx, std::string_view text, KeyLoader& loader) {
  Bytes out;
  LoadRequiredKeysOnDemand(ctx, loader, [&] { out = Decrypt(text); });
  return out;
}

// The operation can be cut short by ErrMissingKey and started again, so it must tolerate running
// more than once.
void Ferrox::LoadRequiredKeysOnDemand(const util::Context& ctx, KeyLoader& loader,
                                      const std::function<void()>& operation) {
  std::vector<Loading> chain;
  loadMissingKeys(ctx, loader, operation, chain);
}

// Suppose a text needs AES key A, whose own text is under RSA key B. The operation fails for A and
// the chain becomes A; storing A fails for B in the nested call and the chain becomes A, B. B is
// stored, A is then stored on its second attempt, and the operation runs again.
void Ferrox::loadMissingKeys(const util::Context& ctx, KeyLoader& loader, const std::function<void()>& operation,
                             std::vector<Loading>& chain) {
  std::optional<Loading> missing;
  try {
    operation();
    return;
  } catch (const ErrMissingKey& e) {
    // Only the missing-key error itself: one that wraps it has been handled
    // by whoever wrapped it.
    if (typeid(e) != typeid(ErrMissingKey)) throw;
    missing = Loading{e.Type(), e.KeyID()};
  }

  // Without a bound a key that needs itself, or a ring of keys, would be
  // loaded without end.
  for (const auto& outer : chain) {
    // The type is compared too, because AES and RSA keys are kept in separate maps and may share
    // an id.
    if (outer.type == missing->type && outer.id == missing->id) {
      throw errors::OfKind(ErrKeyLoadingCycle,
                           fmt::format("ferrox: key loading cycle: {},{}", missing->type, missing->id));
    }
  }
  // The chain does not yet include this key, so at most kMaxKeyLoadingDepth keys are being loaded
  // at once.
  if (chain.size() >= static_cast<std::size_t>(kMaxKeyLoadingDepth)) {
    throw errors::OfKind(ErrKeyLoadingTooDeep,
                         fmt::format("ferrox: key loading too deep: {},{}", missing->type, missing->id));
  }

  chain.push_back(*missing);
  if (missing->type == kKeyTypeAES) {
    LoadedAESKey loaded = loader.LoadAESKey(ctx, missing->id);
    // Storing the key is itself an operation that may lack a key. Passing the same chain on lets
    // the nested call notice a key already being loaded.
    loadMissingKeys(
        ctx, loader, [&] { AddKey(missing->id, loaded.text, loaded.writable); }, chain);
  } else if (missing->type == kKeyTypeRSA) {
    PrivateKeyData loaded = loader.LoadRSAKey(ctx, missing->id);
    loadMissingKeys(
        ctx, loader, [&] { AddKeyPair(loaded); }, chain);
  } else {
    throw errors::Errorf("ferrox: unsupported encryption type: {}", missing->type);
  }
  // Reached on success alone; an exception abandons the whole load, and the chain with it.
  chain.pop_back();

  // The key is in the store now. An error from this second run goes to the caller as it is.
  operation();
}

std::optional<AES2Encryption> Ferrox::GetSymmetricEncryptionKey() const {
  std::shared_lock lock(mu_);
  for (const auto& [id, entry] : aesKeys_) {
    // The id and key are copied into the result, which stays valid after the lock is released.
    // With several writable keys, the map's iteration order decides which one is taken.
    if (entry->writable) return AES2Encryption(id, entry->key);
  }
  return std::nullopt;
}

std::unique_ptr<Ferrox> ForUser(std::string_view user, std::string_view password) {
  // The password enters only through the client hash; the master key is then derived from that
  // hash and the user name.
  return std::unique_ptr<Ferrox>(new Ferrox(generateMasterKey(user, generatePWClientHash(user, password))));
}

}  // namespace varnel::ferrox
