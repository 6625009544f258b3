/*
 * Checks the key store that opens encrypted texts for one user. Name and password yield a master
 * key; further AES keys and RSA pairs are added by hand or fetched through a KeyLoader when a text
 * names a key that is not held. A fetched key may itself be encrypted under another missing key,
 * so loading recurses, with a guard against cycles and a depth limit. Texts without a tag are
 * tried under the master key and the user's key pair. The fixture supplies a store and helpers
 * that build texts and key records, and a table-backed loader counts how often it is asked.
 */
#include "ferrox/ferrox.h"
#include "ferrox/keymaterial_internal.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ferrox/asymmetric/asymmetric.h"
#include "ferrox/base64.h"
#include "ferrox/keymaterial.h"
#include "ferrox/symmetric/symmetric.h"
#include "ferrox/testutil.h"

namespace varnel::ferrox {
namespace {

using testutil::V;
using testutil::VText;

// Returns a clone, so the error outlives the catch block and keeps its concrete type, which
// errors::As needs later. Null means nothing was thrown; exceptions of other types pass through
// and fail the test.
const ErrorPtr caughtError(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Clone();
  }
  return nullptr;
}

using testutil::ErrorText;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

asymmetric::PrivateKey vectorKey() {
  return asymmetric::PrivateKey({.n = V("rsa.n"),
                                 .e = 65537,
                                 .d = V("rsa.d"),
                                 .p = V("rsa.p"),
                                 .q = V("rsa.q"),
                                 .dp = V("rsa.dp"),
                                 .dq = V("rsa.dq"),
                                 .qinv = V("rsa.qinv")});
}

// A loader backed by tables, counting its calls; a hook runs inside each
// call.
class FakeLoader : public KeyLoader {
 public:
  // Fill the tables before any thread uses the loader: mu guards the look-ups inside the two
  // methods, not changes made by a test.
  std::map<std::string, LoadedAESKey> aes;
  std::map<std::string, PrivateKeyData> rsa;
  std::function<void(const std::string&)> hook;
  std::atomic<int> aesCalls{0}, rsaCalls{0};
  std::mutex mu;

  LoadedAESKey LoadAESKey(const util::Context&, const std::string& id) override {
    // Counted before the hook and the look-up, so a request for an unknown id counts as well.
    ++aesCalls;
    // The hook runs before mu is taken. It may call back into the store, and other threads can use
    // the loader meanwhile.
    if (hook) hook(id);
    std::lock_guard lock(mu);
    auto it = aes.find(id);
    if (it == aes.end()) throw errors::Errorf("no AES key {}", id);
    return it->second;
  }
  PrivateKeyData LoadRSAKey(const util::Context&, const std::string& id) override {
    ++rsaCalls;
    if (hook) hook(id);
    std::lock_guard lock(mu);
    auto it = rsa.find(id);
    if (it == rsa.end()) throw errors::Errorf("no RSA key {}", id);
    return it->second;
  }
};

class FerroxTest : public ::testing::Test {
 protected:
  // gtest builds the fixture anew for each test, so keys added in one test are not held in the
  // next.
  std::unique_ptr<Ferrox> store = ForUser(VText("user.ascii.name"), VText("user.ascii.password"));
  const Bytes& master = V("user.ascii.master");
  util::Context ctx;

  // Untagged: AES2 under the master key.
  std::string untagged(std::string_view plain) { return EncodeBase64(symmetric::EncryptAES2(master, AsBytes(plain))); }
  // Builds the text with a key that the store need not hold, as "AES2:", the id, a colon and
  // base64 data.
  static std::string aes2Text(const std::string& id, const Bytes& key, std::string_view plain) {
    return AES2Encryption(id, key).Encrypt(AsBytes(plain));
  }
  static std::string rsa2Text(const std::string& id, std::string_view plain) {
    return RSA2Encryption(id, vectorKey().Public()).Encrypt(AsBytes(plain));
  }
  // The vector key pair as the platform stores it: private parts under the
  // master key.
  PrivateKeyData pairData(const std::string& id) { return store->EncryptRSAKey(id, vectorKey()); }
};

TEST_F(FerroxTest, MasterKeyIsDerivedFromTheSignInData) {
  // Untagged texts made under the independently derived key decrypt.
  EXPECT_EQ(text(store->Decrypt(untagged("hello"))), "hello");
  auto other = ForUser(VText("user.ascii.name"), "other password");
  // The text does not open under the wrong master key, so the store goes on to the user key pair.
  // None is set, and that last obstacle is what the caller sees, not a word about the password.
  EXPECT_EQ(ErrorText([&] { other->Decrypt(untagged("hello")); }), "ferrox: user key pair is empty");
}

TEST_F(FerroxTest, TaggedTextShapes) {
  const Bytes& k32 = V("aes2.key32");
  store->AddAESKey("k1", k32, false);
  // Longer than AES2 needs. Decryption takes the first 32 bytes, which the "s2" case confirms by
  // encrypting under exactly those.
  store->AddAESKey("k40", V("aes2.key40"), false);
  // Adding a key does not check its length; the 16 bytes are refused when a text first needs the
  // key.
  store->AddAESKey("short", Bytes(16, 1), false);
  std::string legacy = EncodeBase64(V("aes.key256.long"));  // legacy AES-256 under bytes 0..31
  store->AddAESKey(
      "legacy",
      [] {
        Bytes k = V("aes.key256");
        // Appends filler up to 40 bytes, so the case passes only if the legacy path cuts the key
        // back to its first 32 bytes.
        k.resize(40, 0xEE);
        return k;
      }(),
      false);

  // The text is split at its first two colons, so the data may contain more: "JSON::a:b:c" has an
  // empty key id and the data "a:b:c". Tags are compared with their case, and an empty tag and id
  // count as untagged.
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // plaintext, or the error text
  } cases[] = {
      {"JSON data as it is", "JSON:any id:{\"a\":1}", "{\"a\":1}"},
      {"JSON without key id, data with colons", "JSON::a:b:c", "a:b:c"},
      {"one colon", "AES2:abc", "ferrox: malformed data"},
      {"known tag in lower case", "aes2:k1:AAAA", "ferrox: unsupported algorithm: aes2"},
      {"unknown tag", "XYZ:k1:AAAA", "ferrox: unsupported algorithm: XYZ"},
      {"AES2 under a held key", aes2Text("k1", k32, "secret one"), "secret one"},
      {"AES2 uses the first 32 bytes of a longer key",
       "AES2:k40:" + EncodeBase64(symmetric::EncryptAES2(ByteView(V("aes2.key40")).first(32), AsBytes("s2"))), "s2"},
      {"legacy AES under the first 32 bytes", "AES:legacy:" + legacy, text(V("plain.long"))},
      {"untagged", untagged("secret two"), "secret two"},
      {"two leading colons read as untagged", "::" + untagged("secret three"), "secret three"},
      {"AES2 key not held", "AES2:nokey:AAAA", "ferrox: missing key: AES,nokey"},
      {"RSA2 key not held", "RSA2:nokey:AAAA", "ferrox: missing key: RSA,nokey"},
      {"base64 decoded before the key look-up", "AES2:nokey:!!!!", "ferrox: illegal base64 data at input byte 0"},
      {"stored key under 32 bytes", "AES2:short:AAAA", "ferrox: invalid key"},
      {"wrong key", "AES2:k40:" + EncodeBase64(symmetric::EncryptAES2(k32, AsBytes("x"))), "ferrox: HMAC mismatch"},
      {"empty text without user key pair", "", "ferrox: user key pair is empty"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = text(store->Decrypt(c.in));
    } catch (const Error& e) {
      got = e.Text();
      // The plaintexts that must stay hidden contain "secret", so this catches an error message
      // that quotes one.
      EXPECT_EQ(got.find("secret"), std::string::npos) << c.name;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(FerroxTest, MissingAESKeyIsLoadedOnDemand) {
  const Bytes& key = V("aes2.key32");
  std::string data = aes2Text("k7", key, "payload");
  // Plain Decrypt never loads; it reports type and id of the missing key. DecryptWithKeyLoading
  // relies on exactly these two to ask the loader for the right key.
  auto err = caughtError([&] { store->Decrypt(data); });
  ASSERT_TRUE(err);
  auto* missing = errors::As<ErrMissingKey>(*err);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Type(), "AES");
  EXPECT_EQ(missing->KeyID(), "k7");

  FakeLoader loader;
  // The loaded key is itself an untagged text, here under the master key. The flag true allows its
  // use for encryption, which is why GetSymmetricEncryptionKey offers k7 below.
  loader.aes["k7"] = {untagged(text(key)), true};
  EXPECT_EQ(text(store->DecryptWithKeyLoading(ctx, data, loader)), "payload");
  EXPECT_EQ(loader.aesCalls, 1);
  // Works without the loader, since a loaded key stays in the store.
  EXPECT_EQ(text(store->Decrypt(data)), "payload");
  auto enc = store->GetSymmetricEncryptionKey();
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ID(), "k7");
}

TEST_F(FerroxTest, LoadedKeyThatNeedsAKeyPairLoadsThePairFirst) {
  const Bytes& key = V("aes2.key32");
  FakeLoader loader;
  // Opening the data takes two steps back: the text needs k2, and k2 is sealed for pair1, which
  // has to be loaded before k2 can be opened.
  loader.aes["k2"] = {rsa2Text("pair1", text(key)), false};
  loader.rsa["pair1"] = pairData("pair1");
  std::string data = aes2Text("k2", key, "payload");
  EXPECT_EQ(text(store->DecryptWithKeyLoading(ctx, data, loader)), "payload");
  EXPECT_EQ(loader.aesCalls, 1);
  EXPECT_EQ(loader.rsaCalls, 1);
  // Both are held now.
  EXPECT_EQ(text(store->Decrypt(rsa2Text("pair1", "x"))), "x");
  EXPECT_EQ(text(store->Decrypt(data)), "payload");
}

TEST_F(FerroxTest, LoadedPairStoredUnderItsOwnID) {
  FakeLoader loader;
  // The loader answers a request for "asked" with a record whose own id is "own". The store files
  // it under the record's id, so the requested key stays missing.
  loader.rsa["asked"] = pairData("own");
  auto err = caughtError([&] { store->DecryptWithKeyLoading(ctx, rsa2Text("asked", "x"), loader); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "ferrox: missing key: RSA,asked");
  // Asked once and not again: a loader that keeps giving the wrong pair cannot cause an endless
  // loop.
  EXPECT_EQ(loader.rsaCalls, 1);
  EXPECT_EQ(text(store->Decrypt(rsa2Text("own", "y"))), "y");
}

TEST_F(FerroxTest, KeyLoadingIsBounded) {
  const Bytes& key = V("aes2.key32");
  // keyN is encrypted under key(N+1); the last one under the master key.
  auto chain = [&](FakeLoader& loader, int length) {
    // For length 3, c0 is encrypted under c1, c1 under c2 and c2 under the master key. The bytes
    // are the same for every id, as only the ids decide what has to be loaded.
    for (int i = 0; i < length; ++i) {
      std::string id = "c" + std::to_string(i);
      loader.aes[id] = {i + 1 < length ? aes2Text("c" + std::to_string(i + 1), key, text(key)) : untagged(text(key)),
                        false};
    }
  };
  struct Case {
    const char* name;
    std::function<void(FakeLoader&)> setUp;
    const Error* want;  // nullptr: succeeds
  } cases[] = {
      {"key that needs itself",
       [&](FakeLoader& l) {
         l.aes["c0"] = {aes2Text("c0", key, text(key)), false};
       },
       &ErrKeyLoadingCycle},
      {"ring of two",
       [&](FakeLoader& l) {
         l.aes["c0"] = {aes2Text("c1", key, text(key)), false};
         l.aes["c1"] = {aes2Text("c0", key, text(key)), false};
       },
       &ErrKeyLoadingCycle},
      {"ring through a key pair",
       [&](FakeLoader& l) {
         l.aes["c0"] = {rsa2Text("p", text(key)), false};
         PrivateKeyData d = pairData("p");
         // Puts the private exponent under c0 while c0 is sealed for this pair, so neither can be
         // opened first. Cycle detection therefore has to follow AES keys and key pairs together.
         d.D = aes2Text("c0", key, "whatever");
         l.rsa["p"] = d;
       },
       &ErrKeyLoadingCycle},
      {"chain at the limit", [&](FakeLoader& l) { chain(l, kMaxKeyLoadingDepth); }, nullptr},
      {"chain past the limit", [&](FakeLoader& l) { chain(l, kMaxKeyLoadingDepth + 1); }, &ErrKeyLoadingTooDeep},
  };
  for (const auto& c : cases) {
    // Loaded keys stay held, so a shared store would let a later case find c0 without loading it.
    auto s = ForUser(VText("user.ascii.name"), VText("user.ascii.password"));
    FakeLoader loader;
    c.setUp(loader);
    auto err = caughtError([&] { s->DecryptWithKeyLoading(ctx, aes2Text("c0", key, "payload"), loader); });
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err->Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(errors::Is(*err, *c.want)) << c.name << ": " << err->Text();
    }
    // The number of loader calls is bounded too, even for rings, so an endless fetch would fail
    // here and not only by its error.
    EXPECT_LE(loader.aesCalls + loader.rsaCalls, kMaxKeyLoadingDepth + 1) << c.name;
  }
}

TEST_F(FerroxTest, LoaderAndOperationErrorsPassUnchanged) {
  const Error loaderDown{errors::kSentinel, "platform down"};
  // Keeps a reference to the error, so the error has to be declared before the thrower and outlive
  // it.
  struct Thrower : KeyLoader {
    const Error& err;
    explicit Thrower(const Error& e) : err(e) {}
    LoadedAESKey LoadAESKey(const util::Context&, const std::string&) override { throw err; }
    PrivateKeyData LoadRSAKey(const util::Context&, const std::string&) override { throw err; }
  } thrower(loaderDown);
  auto err = caughtError([&] { store->DecryptWithKeyLoading(ctx, "RSA2:x:AAAA", thrower); });
  ASSERT_TRUE(err);
  // Stricter than errors::Is: the loader's error must arrive without any wrapping.
  EXPECT_TRUE(errors::IsExactly(*err, loaderDown));

  FakeLoader loader;
  // The loader interface has methods for AES and RSA only. Another type in the missing-key error
  // is refused before the loader is asked, as the count of zero at the end shows.
  EXPECT_EQ(ErrorText([&] { store->LoadRequiredKeysOnDemand(ctx, loader, [] { throw ErrMissingKey("DSA", "d1"); }); }),
            "ferrox: unsupported encryption type: DSA");
  // A wrapped missing-key error is someone else's to handle.
  EXPECT_EQ(ErrorText([&] {
              store->LoadRequiredKeysOnDemand(ctx, loader,
                                              [] { throw errors::Wrap(ErrMissingKey("AES", "a1"), "outer"); });
            }),
            "outer: ferrox: missing key: AES,a1");
  EXPECT_EQ(loader.aesCalls + loader.rsaCalls, 0);
}

TEST_F(FerroxTest, UntaggedChainWithUserKeyPair) {
  // From here on, both the master key and the user key pair are available to untagged texts.
  store->SetUserKeyBase64(pairData("user"));
  ::varnel::testing::ScratchDir dir;
  // Legacy AES under the master key, made by openssl enc.
  Bytes plain = ToBytes("legacy under master");
  auto digest = sha256Sum(plain);
  // The legacy format encrypts the plaintext followed by its SHA-256 digest and puts the IV in
  // front of the ciphertext. Without the digest the store would have nothing to check the result
  // against.
  Bytes input = plain;
  input.insert(input.end(), digest.begin(), digest.end());
  testutil::WriteFile(dir.Path("in.bin"), input);
  std::string hexKey, hexIV = "00112233445566778899aabbccddeeff";
  // Two digits per byte, with a leading zero: the byte 5 must give "05", or the key would come out
  // too short and shifted.
  for (auto b : master) hexKey += fmt::format("{:02x}", b);
  ASSERT_EQ(testutil::OpenSSL(dir, "enc -aes-256-cbc -K " + hexKey + " -iv " + hexIV + " -in in.bin -out out.bin"), 0);
  Bytes legacy = testutil::FromHex(hexIV);
  Bytes ct = testutil::ReadFile(dir.Path("out.bin"));
  legacy.insert(legacy.end(), ct.begin(), ct.end());

  // None of these texts says how it was made, so the store has to find the fitting scheme by
  // trial. Each row fits one scheme, and a wrong attempt must not end the search.
  struct Case {
    const char* name;
    std::string in;
    Bytes want;
  } cases[] = {
      {"AES2 under the master key", untagged("m"), ToBytes("m")},
      {"RSA2 under the user key pair", EncodeBase64(asymmetric::EncryptAsymmetric(vectorKey().Public(), AsBytes("u"))),
       ToBytes("u")},
      {"legacy AES under the master key", EncodeBase64(legacy), plain},
      {"legacy RSA under the user key pair", EncodeBase64(V("rsa.legacy.record")), V("plain.long")},
      {"wrapped key under the user key pair", EncodeBase64(V("wrap.record")), V("wrap.key")},
  };
  for (const auto& c : cases) {
    Bytes got;
    EXPECT_NO_THROW(got = store->Decrypt(c.in)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The last step's error: no data is no OAEP ciphertext.
  EXPECT_EQ(ErrorText([&] { store->Decrypt(""); }).rfind("ferrox: RSA-OAEP decryption", 0), 0u);
}

TEST_F(FerroxTest, SetUserKeyBase64NeedsThePrivateExponent) {
  PrivateKeyData data = pairData("user");
  // The private exponent is the one part that cannot be missing. The second check gives the same
  // error from Decrypt, which shows that the refused pair was not kept.
  data.D.clear();
  EXPECT_EQ(ErrorText([&] { store->SetUserKeyBase64(data); }), "ferrox: user key pair is empty");
  EXPECT_EQ(ErrorText([&] { store->Decrypt(""); }), "ferrox: user key pair is empty");
  // A private part that does not decrypt leaves the store unchanged too.
  data = pairData("user");
  // A well-formed text under a key that is not held: the failure comes midway through the parts,
  // after D could already be read, and still no half-filled pair may remain.
  data.P = "AES2:nokey:AAAA";
  EXPECT_EQ(ErrorText([&] { store->SetUserKeyBase64(data); }), "ferrox: missing key: AES,nokey");
  EXPECT_EQ(ErrorText([&] { store->Decrypt(""); }), "ferrox: user key pair is empty");
}

TEST_F(FerroxTest, KeyPairRecords) {
  // Undoes EncryptRSAKey: the public parts are plain base64, the private ones are opened with the
  // master key.
  auto parsed = store->ParseRSAKey(pairData("p9"));
  EXPECT_EQ(parsed.ID.String(), "p9");
  EXPECT_EQ(parsed.key.Parts().d, V("rsa.d"));
  EXPECT_EQ(parsed.key.Parts().qinv, V("rsa.qinv"));
  EXPECT_EQ(parsed.key.Parts().e, 65537);
  // Private parts are untagged texts under the master key.
  PrivateKeyData data = pairData("p9");
  EXPECT_EQ(symmetric::DecryptAES2(master, decode64(data.Dq)), V("rsa.dq"));
  // Base64 of the bytes 01 00 01, which is 65536 + 1 = 65537.
  EXPECT_EQ(data.E, "AQAB");
  // Writing is stricter than reading: a pair without primes and CRT values cannot be stored, while
  // an existing record without them is accepted below.
  EXPECT_EQ(ErrorText([&] {
              store->EncryptRSAKey("x", asymmetric::PrivateKey({.n = V("rsa.n"), .e = 65537, .d = V("rsa.d")}));
            }),
            "ferrox: key pair lacks its primes or CRT values");
  // A pair with only d still decrypts.
  data.P = data.Q = data.Dp = data.Dq = data.Qinv = "";
  store->AddKeyPair(data);
  EXPECT_EQ(text(store->Decrypt(rsa2Text("p9", "d only"))), "d only");
}

TEST_F(FerroxTest, Encrypters) {
  EXPECT_FALSE(store->GetSymmetricEncryptionKey());
  // The third argument tells whether a key may encrypt. A key added with false serves decryption
  // only, so there is still no encryption key after this line.
  store->AddAESKey("ro", V("aes2.key40"), false);
  EXPECT_FALSE(store->GetSymmetricEncryptionKey());
  store->AddAESKey("w1", V("aes2.key32"), true);
  store->AddAESKey("w2", V("aes2.key32"), true);
  auto enc = store->GetSymmetricEncryptionKey();
  ASSERT_TRUE(enc);
  // Both keys qualify and the choice between them is open, so the following lines use enc->ID()
  // and no fixed name.
  EXPECT_TRUE(enc->ID() == "w1" || enc->ID() == "w2") << enc->ID();
  // Exact output for a pinned IV.
  EXPECT_EQ(enc->Encrypt(V("plain.long"), testutil::Fixed({V("aes2.iv")})),
            "AES2:" + enc->ID() + ":" + EncodeBase64(V("aes2.key32.long")));
  EXPECT_EQ(text(store->Decrypt(enc->Encrypt(AsBytes("round trip")))), "round trip");

  PublicKeyData pub = pairData("pub1").PublicKeyData();
  RSA2Encryption rsa = pub.ToRSA2Encryption();
  std::string sealed = rsa.Encrypt(AsBytes("shared"));
  EXPECT_EQ(sealed.rfind("RSA2:pub1:", 0), 0u);
  // The text was sealed with the public half alone; only after the pair is added under the same id
  // can the store open it.
  store->AddKeyPair(pairData("pub1"));
  EXPECT_EQ(text(store->Decrypt(sealed)), "shared");
  pub.N = "%%%";
  EXPECT_EQ(ErrorText([&] { pub.ToRSA2Encryption(); }), "ferrox: illegal base64 data at input byte 0");
}

TEST_F(FerroxTest, PlatformKeysOutsideTheBoundsAreRefused) {
  // A key pair with a 32768-bit modulus is refused when it is built, and
  // nothing is stored.
  Bytes huge(4096, 0xC5);
  PrivateKeyData data = pairData("big");
  // 4096 bytes are 32768 bits. Only the modulus is replaced, so the refusal cannot come from the
  // private parts.
  data.N = EncodeBase64(huge);
  EXPECT_EQ(ErrorText([&] { store->AddKeyPair(data); }),
            "ferrox: invalid RSA key: modulus of 32768 bits is above 16384 bits");
  // The missing-key error is the proof that the refused pair left no entry behind.
  EXPECT_EQ(ErrorText([&] { store->Decrypt(rsa2Text("big", "x")); }), "ferrox: missing key: RSA,big");
  EXPECT_EQ(ErrorText([&] { store->SetUserKeyBase64(data); }),
            "ferrox: invalid RSA key: modulus of 32768 bits is above 16384 bits");
  EXPECT_EQ(ErrorText([&] { store->Decrypt(""); }), "ferrox: user key pair is empty");

  // Public keys to share with: odd exponent of at least 3, modulus of at
  // least 1024 bits.
  struct Case {
    const char* name;
    std::string e, n;
    const char* want;
  } cases[] = {
      {"32768-bit modulus", "AQAB", EncodeBase64(huge),
       "ferrox: invalid RSA key: modulus of 32768 bits is above 16384 bits"},
      {"exponent 1", "AQ==", EncodeBase64(V("rsa.n")), "ferrox: invalid public key: exponent too small"},
      {"even exponent", "AQAA", EncodeBase64(V("rsa.n")), "ferrox: invalid public key: even exponent"},
      {"768-bit modulus", "AQAB", EncodeBase64(Bytes(96, 0xC5)),
       "ferrox: invalid public key: modulus of 768 bits is below 1024 bits"},
  };
  // The exponents are base64 of big-endian bytes: AQ== is 1 and AQAA is 01 00 00, or 65536, which
  // is large enough but even. The modulus of 96 bytes has 96 * 8 = 768 bits.
  for (const auto& c : cases) {
    PublicKeyData pub{Identifier("pub"), c.e, c.n};
    EXPECT_EQ(ErrorText([&] { pub.ToKey(); }), c.want) << c.name;
    EXPECT_EQ(ErrorText([&] { pub.ToRSA2Encryption(); }), c.want) << c.name;
  }
  // Sits on both lower limits: Aw== is the exponent 3, and 128 bytes with the top bit set are
  // exactly 1024 bits.
  PublicKeyData fit{Identifier("pub"), "Aw==", EncodeBase64(Bytes(128, 0xC5))};
  EXPECT_EQ(fit.ToKey().E(), 3);
}

TEST(KeyDataJSONTest, ReadAndWrite) {
  struct Case {
    const char* name;
    const char* json;
    // An id may come as a number or a string and is held as text; null and a missing member both
    // give the empty id. A fraction such as 4.5 is refused and not rounded.
    std::string wantID;  // or the error text
  } cases[] = {
      {"number", R"({"id": 42, "public_exponent": "AQAB", "modulus": "AA=="})", "42"},
      {"string", R"({"id": "k-1"})", "k-1"},
      {"null", R"({"id": null})", ""},
      {"missing", R"({})", ""},
      {"member name case", R"({"ID": 7})", "7"},
      {"float", R"({"id": 4.5})", "ferrox: key identifier is neither a string nor an integer"},
      {"exponent not a string", R"({"public_exponent": 3})", "ferrox: key member \"public_exponent\" is not a string"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = nlohmann::json::parse(c.json).get<PrivateKeyData>().ID.String();
    } catch (const Error& e) {
      got = e.Text();
    }
    EXPECT_EQ(got, c.wantID) << c.name;
  }
  PrivateKeyData data;
  data.ID = Identifier("42");
  data.E = "AQAB";
  data.N = "AA==";
  data.D = "x";
  data.Qinv = "y";
  // ordered_json keeps the order of insertion, so this fixes the order of the members as well.
  // Empty members are left out: P, Q, Dp and Dq do not appear.
  EXPECT_EQ(nlohmann::ordered_json(data).dump(),
            R"({"id":"42","public_exponent":"AQAB","modulus":"AA==","private_exponent":"x","qinv":"y"})");
  data.ID = Identifier();
  // Converting to the public part drops the private members, and an empty id is left out and not
  // written as null.
  EXPECT_EQ(nlohmann::ordered_json(data.PublicKeyData()).dump(), R"({"public_exponent":"AQAB","modulus":"AA=="})");
}

TEST_F(FerroxTest, ConcurrentDecryptionWithAReentrantLoader) {
  const Bytes& key = V("aes2.key32");
  constexpr int kKeys = 6;
  FakeLoader loader;
  for (int i = 0; i < kKeys; ++i) {
    // The keys all depend on the same pair, so threads that start with different texts still meet
    // when they load it.
    loader.aes["k" + std::to_string(i)] = {rsa2Text("pair", text(key)), true};
  }
  loader.rsa["pair"] = pairData("pair");
  // Opens under the master key alone, so the hook can decrypt it without starting another load.
  std::string side = untagged(text(key));
  // The loader uses the store itself: it would deadlock if a lock of the
  // store were held while it runs.
  loader.hook = [&](const std::string& id) {
    Bytes k = store->Decrypt(side);
    store->AddAESKey("side-" + id, k, false);
    (void)store->GetSymmetricEncryptionKey();
  };
  std::vector<std::string> texts;
  for (int i = 0; i < kKeys; ++i) texts.push_back(aes2Text("k" + std::to_string(i), key, "p" + std::to_string(i)));

  std::atomic<int> failures{0};
  {
    // The threads join when this block ends, so the checks after it see the final state.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          // Thread 0 starts with text 0 and thread 7 with text 1; every thread passes through all
          // six texts, in shifted order, so first loads and repeated reads overlap.
          int i = (t + round) % kKeys;
          try {
            if (text(store->DecryptWithKeyLoading(ctx, texts[i], loader)) != "p" + std::to_string(i)) ++failures;
          } catch (...) {
            // An exception that left a thread function would end the whole test program, so it is
            // counted as a failure.
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // Plain Decrypt has no loader, so this passes only if the store kept each key.
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(text(store->Decrypt(texts[i])), "p" + std::to_string(i));
  EXPECT_EQ(text(store->Decrypt(aes2Text("side-k0", key, "s"))), "s");
  // A lower bound only: threads that miss the same key at the same time may each ask the loader
  // for it.
  EXPECT_GE(loader.aesCalls, kKeys);
}

}  // namespace
}  // namespace varnel::ferrox
