// Decryption of the platform's tagged texts on any input: the key store
// fails only with varnel::Error, never crashes or reads out of bounds, and
// what it decrypts under a held AES key comes back through that key's
// encrypter. Key loading is exercised through a loader that knows a few
// keys (ids starting with "L"), one of which needs itself.
//
// The store holds the AES keys "k1" (32 bytes, writable) and "short" (16
// bytes), the RSA key pair "r1" and the same pair as the user's key; the
// master key is derived from the user "fuzz@example.test" with the password
// "fuzz". The seed corpus is made with these keys by an implementation of
// its own (scripts/gen_fuzz_seeds.py).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ferrox/ferrox.h"

namespace {

using namespace varnel;
using namespace varnel::ferrox;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A 1024-bit test key made for this target with the openssl command.
asymmetric::PrivateKey TestKey() {
  return asymmetric::PrivateKey({
      .n = Hex("bc20ad338c70557d078a6b49c92c7278e8977ee536bd10e62f564ac594c808551fbb059a0e50b737cb5dbdf599f962"
               "4029e410ed8d889a2873d14d045d45f1687030f5d1cd7830903acf972922798d1dae8d2ff70b0463986a7e48ccaae9"
               "5cba997aa96b9e72f338797d8b49a92271fe2d3be772e179fe3f1f20c05c4eb7ca93"),
      .e = 65537,
      .d = Hex("a5dd1577ae695825fce10048b4b298569b92fe112f1ab06c91edbdccc7a939177bfb532c095506c48d6b9fd08b2981"
               "835aabb6750ae5162d76376174e89b8303730efb6d17b55b2036f918d25a1dc093deaa785c285cb4a234f4e9038e9e"
               "45de62f4dd2b9347c296a953e94e2596d0bbf881556c0aa459eb98e5a6612e442121"),
      .p = Hex("e5ad2e1dc2d5e4233d257e455aed18c30eb304bef1e76b9fd5ba26f2c2d05caa8b1dd33777681d72d0532963f05f0c"
               "eb69565ce8556add57cb703925fbc08f51"),
      .q = Hex("d1b06ee4a4ce2831e0df9f8ed434c8e194dbcc94950123fad32497fc0cc3f202b7718c824741527b076e65a0a9e504"
               "41095a437b9a48a4a0b120d068dc356aa3"),
      .dp = Hex("4b74c0f0e020db49c47dfbe517414be05184f8eb2e98442087dc178dabf93e687d39f83981ce3fd687a0bab96db01c"
                "937ed0f3c714c0fe2528de1eb85ee45d71"),
      .dq = Hex("361ed69056e50ac4cce88ad31f7c3c38d4e5e2289b48bf1396f983ecbf12b7dcf1a1f20512050f17c7f43b70bb48eb"
                "cf296dcdab12481b8d8a0a11206f6dae07"),
      .qinv = Hex("44817efe8a055baaa495e8ae74aef2b959f6145872168360022cda2f7d777ca7a0f1f49534f63255b4ae656b450a45"
                  "89f1dbb7b2babcd789abafddaea361f5ff"),
  });
}

const Bytes& K1() {
  static const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  return key;
}

std::unique_ptr<Ferrox> NewStore() {
  auto store = ForUser("fuzz@example.test", "fuzz");
  store->AddAESKey("k1", K1(), true);
  store->AddAESKey("short", Hex("00112233445566778899aabbccddeeff"), false);
  store->AddRSAPrivateKey("r1", TestKey());
  store->SetUserKey(TestKey());
  return store;
}

// The same bytes every time, so that what the loader hands out is fixed.
const RandomSource& FixedRandom() {
  static const RandomSource random = [](std::span<std::uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA0 + i);
  };
  return random;
}

// Knows the AES keys "Laes" (32 bytes of 0x42, under "k1"), "Lself" (one
// that needs itself) and "Lnext" (32 bytes of 0x43, under the key pair
// "Lrsa"), and the key pair "Lrsa" (the test key, its private parts under
// the master key).
class Loader final : public KeyLoader {
 public:
  explicit Loader(const Ferrox& store)
      : laes_(AES2Encryption("k1", K1()).Encrypt(Bytes(32, 0x42), FixedRandom())),
        lnext_(RSA2Encryption("Lrsa", TestKey().Public()).Encrypt(Bytes(32, 0x43), FixedRandom())),
        lrsa_(store.EncryptRSAKey("Lrsa", TestKey())) {}

  LoadedAESKey LoadAESKey(const util::Context&, const std::string& id) override {
    if (id == "Laes") return {laes_, true};
    if (id == "Lself") return {"AES2:Lself:" + laes_.substr(laes_.rfind(':') + 1), false};
    if (id == "Lnext") return {lnext_, false};
    throw Error("fuzz: no such AES key");
  }
  PrivateKeyData LoadRSAKey(const util::Context&, const std::string& id) override {
    if (id == "Lrsa") return lrsa_;
    throw Error("fuzz: no such key pair");
  }

 private:
  std::string laes_;
  std::string lnext_;
  PrivateKeyData lrsa_;
};

template <class F>
bool Decrypts(F f) {
  try {
    f();
    return true;
  } catch (const Error&) {
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_ferrox: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<Ferrox> store = NewStore();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Bytes plain;
  if (Decrypts([&] { plain = store->Decrypt(text); }) && text.starts_with("AES2:k1:")) {
    auto again = AES2Encryption("k1", K1()).Encrypt(plain);
    if (store->Decrypt(again) != plain) {
      std::fprintf(stderr, "fuzz_ferrox: a decrypted text does not come back through its key\n");
      std::abort();
    }
  }

  // Loading changes the store, so it runs on a store of its own.
  auto colon = text.find(':');
  if (colon != std::string_view::npos && text.substr(colon + 1).starts_with("L")) {
    auto fresh = NewStore();
    Loader loader(*fresh);
    util::Context ctx;
    (void)Decrypts([&] { fresh->DecryptWithKeyLoading(ctx, text, loader); });
  }
  return 0;
}
