// Helpers shared by the tests of the platform records: an account key store
// behind the Decrypter interface, encrypters, AES2 texts made and read by
// Python's cryptography package (tests/trelvo/api/aes2_tool.py), and error
// inspection.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ferrox/ferrox.h"
#include "testing/process.h"
#include "trelvo/api/encryption.h"
#include "util/errors.h"
#include "util/time.h"

namespace varnel::trelvo::api::apitest {

// The key of the account's writable AES key k1, 32 printable bytes so that
// the platform can hand it out as a plain "JSON" text.
inline const std::string kKey = "0123456789abcdefghijklmnopqrstuv";
inline const std::string kIV = "00112233445566778899aabbccddeeff";

inline std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline std::string Tool(const std::string& args) {
  int status = 0;
  const std::string tool = VARNEL_SOURCE_DIR "/tests/trelvo/api/aes2_tool.py";
  std::string out = testing::RunCommand(std::string(testing::kPython) + " " + tool + " " + args, &status);
  EXPECT_EQ(status, 0) << "aes2_tool.py " << args;
  return out;
}

// "AES2:<keyID>:<base64>" under the key, made by Python's cryptography.
inline std::string PythonEncryptWith(std::string_view key, const std::string& keyID, std::string_view plain) {
  return Tool("encrypt " + Hex(key) + " " + kIV + " " + keyID + " " + Hex(plain));
}

// The plain text of an "AES2:..." text under the key, read by Python.
inline std::string PythonDecryptWith(std::string_view key, const std::string& text) {
  return FromHex(Tool("decrypt " + Hex(key) + " '" + text + "'"));
}

inline std::string PythonEncrypt(const std::string& keyID, const std::string& plain) {
  return PythonEncryptWith(kKey, keyID, plain);
}

inline std::string PythonDecrypt(const std::string& text) { return PythonDecryptWith(kKey, text); }

// The account's key store as the signed-in client offers it: decryption
// with key loading, and a platform that hands out known keys on request.
class StoreDecrypter : public Decrypter {
 public:
  StoreDecrypter() { store_->AddKey("k1", "JSON::" + kKey, true); }

  ferrox::Bytes DecryptWithKeyLoading(const util::Context& ctx, std::string_view text,
                                      ferrox::KeyLoader& loader) override {
    loader_seen = &loader;
    return store_->DecryptWithKeyLoading(ctx, text, loader);
  }
  ferrox::LoadedAESKey LoadAESKey(const util::Context&, const std::string& keyID) override {
    ++aes_loads;
    auto it = platform_keys.find(keyID);
    if (it == platform_keys.end()) throw Error("platform: no key " + keyID);
    return {it->second, true};
  }
  ferrox::PrivateKeyData LoadRSAKey(const util::Context&, const std::string& keyID) override {
    throw Error("platform: no key pair " + keyID);
  }

  ferrox::Ferrox& Store() { return *store_; }

  // Key id → the key's encrypted text as the platform sends it.
  std::map<std::string, std::string> platform_keys;
  int aes_loads = 0;
  const ferrox::KeyLoader* loader_seen = nullptr;

 private:
  std::unique_ptr<ferrox::Ferrox> store_ = ferrox::ForUser("user", "password");
};

// Encrypts as AES2 under the store's key k1.
class PlainEncrypter : public Encrypter {
 public:
  std::string Encrypt(ferrox::ByteView plain) const override {
    return ferrox::AES2Encryption("k1", ferrox::ToBytes(kKey)).Encrypt(plain);
  }
};

// AES2 under k1 with a fixed IV, so that the text can be compared byte for byte.
class FixedIVEncrypter : public Encrypter {
 public:
  std::string Encrypt(ferrox::ByteView plain) const override {
    return ferrox::AES2Encryption("k1", ferrox::ToBytes(kKey)).Encrypt(plain, FixedIV());
  }
  static ferrox::RandomSource FixedIV() {
    const std::string iv = FromHex(kIV);
    return [iv](std::span<std::uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(iv[i % iv.size()]);
    };
  }
};

class FailingEncrypter : public Encrypter {
 public:
  std::string Encrypt(ferrox::ByteView) const override { throw Error("ferrox: unable to generate iv"); }
};

// The texts of an error and all its causes.
inline std::vector<std::string> ChainTexts(const Error& e) {
  std::vector<std::string> out;
  for (const Error* c = &e; c != nullptr; c = c->Cause().get()) {
    out.emplace_back(c->Text());
    out.emplace_back(c->what());
  }
  return out;
}

// Whether the text appears in the error or any of its causes.
inline bool ChainContains(const Error& e, std::string_view text) {
  for (const auto& t : ChainTexts(e)) {
    if (t.find(text) != std::string::npos) return true;
  }
  return false;
}

inline util::Time At(const char* rfc3339) { return util::Time::ParseRFC3339(rfc3339); }

}  // namespace varnel::trelvo::api::apitest
