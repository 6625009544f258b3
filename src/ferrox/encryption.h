// Encrypters that produce the platform's tagged encrypted texts, and the
// interfaces through which platform records are encrypted and decrypted
// and missing keys are fetched. The platform client implements KeyLoader
// and Decrypter; this library only calls them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ferrox/asymmetric/key.h"
#include "ferrox/bytes.h"
#include "ferrox/keydata.h"
#include "util/context.h"

namespace varnel::ferrox {

// Turns plaintext into a tagged encrypted text.
class Encrypter {
 public:
  virtual ~Encrypter() = default;
  virtual std::string Encrypt(ByteView plaintext) const = 0;
};

// An account key as the platform sends it: its encrypted text and whether
// new data may be encrypted under it.
struct LoadedAESKey {
  std::string text;
  bool writable = false;
};

// Fetches a key the key store lacks. Called without any lock of the store
// held, from any task; may itself use the store.
class KeyLoader {
 public:
  virtual ~KeyLoader() = default;
  virtual LoadedAESKey LoadAESKey(const util::Context& ctx, const std::string& keyID) = 0;
  virtual PrivateKeyData LoadRSAKey(const util::Context& ctx, const std::string& keyID) = 0;
};

// What a platform record's decryption takes: decryption that fetches
// missing keys, and the loader itself.
class Decrypter : public KeyLoader {
 public:
  virtual Bytes DecryptWithKeyLoading(const util::Context& ctx, std::string_view text, KeyLoader& loader) = 0;
};

// "AES2:<id>:<base64 AES2 record>" under one AES key (all of its bytes).
class AES2Encryption : public Encrypter {
 public:
  AES2Encryption(std::string id, Bytes key) : id_(std::move(id)), key_(std::move(key)) {}
  ~AES2Encryption() override { Cleanse(key_); }
  AES2Encryption(const AES2Encryption&) = default;
  AES2Encryption& operator=(const AES2Encryption&) = default;

  std::string Encrypt(ByteView plaintext) const override;
  // The same with the IV drawn from `random`.
  std::string Encrypt(ByteView plaintext, const RandomSource& random) const;
  // The same text appended to out: an upload that frames a document's
  // encrypted chunk writes it there once instead of copying it in.
  void AppendEncrypted(std::string& out, ByteView plaintext, const RandomSource& random) const;
  // The length of the text for a plaintext of n bytes, so that a caller
  // framing it reserves the room once.
  std::size_t TextSize(std::size_t n) const;

  const std::string& ID() const { return id_; }
  const Bytes& Key() const { return key_; }

 private:
  std::string id_;
  Bytes key_;
};

inline AES2Encryption NewAES2Encryption(std::string id, Bytes key) {
  return AES2Encryption(std::move(id), std::move(key));
}

// "RSA2:<id>:<base64 DER record>" under one RSA public key.
class RSA2Encryption : public Encrypter {
 public:
  RSA2Encryption(std::string id, asymmetric::PublicKey key) : id_(std::move(id)), key_(std::move(key)) {}

  std::string Encrypt(ByteView plaintext) const override;
  std::string Encrypt(ByteView plaintext, const RandomSource& random) const;
  // The same text appended to out: an upload that frames a document's
  // encrypted chunk writes it there once instead of copying it in.
  void AppendEncrypted(std::string& out, ByteView plaintext, const RandomSource& random) const;
  // The length of the text for a plaintext of n bytes, so that a caller
  // framing it reserves the room once.
  std::size_t TextSize(std::size_t n) const;

  const std::string& ID() const { return id_; }
  const asymmetric::PublicKey& Key() const { return key_; }

 private:
  std::string id_;
  asymmetric::PublicKey key_;
};

}  // namespace varnel::ferrox
