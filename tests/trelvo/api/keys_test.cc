/*
 * Runs the key operations of a signed-in client against the platform double: creating a sharing
 * key, loading keys and key pairs, and the answers for records that are absent or refused. SetUp
 * signs in and then empties the request log, so Lines() lists just what the tested calls sent.
 * Apart from the test of the refused upload, the tests compare that log line by line, so an extra
 * or reordered request in a client call fails them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "testing/errors.h"
#include "trelvo/api/api.h"
#include "trelvo/api/fixture.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {
namespace {

using testing::CatchError;
using ::testing::ElementsAre;
using testing::Failure;

class KeysTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    in_ = SignIn();
    Platform().ClearRequests();
  }

  // Two digits per byte keep leading zeros: 0x0a becomes "0a", the form in which the double
  // reports key_hex.
  static std::string Hex(const ferrox::Bytes& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
  }

  SignedIn in_;
};

TEST_F(KeysTest, SharingKeyIsOpenedByThePlatformWithThePracticeKeyPair) {
  SharingKey key = in_.api->CreateSharingKey(ctx_, in_.practice_id);

  ASSERT_EQ(key.key.size(), 32u);
  EXPECT_THAT(Lines(), ElementsAre("GET /practices/4711.json", "POST /encryption_keys.json"));
  // The double decrypted the uploaded key with the private half of the
  // practice's sharing key pair, with its own RSA2 implementation.
  auto uploads = Platform().Uploads("sharing_key");
  // ASSERT rather than EXPECT, because the next lines index uploads[0].
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["key_hex"], Hex(key.key));
  EXPECT_EQ(uploads[0]["id"], key.id.String());
  const Json& body = uploads[0]["body"];
  EXPECT_EQ(body["usage"], "sharing");
  ASSERT_EQ(body["encryption_key_data_attributes"].size(), 1u);
  const Json& entry = body["encryption_key_data_attributes"][0];
  EXPECT_EQ(entry["hashed_practice_id"], "4711");
  EXPECT_EQ(entry["owner_id"], "9001");
  EXPECT_EQ(entry["owner_type"], "Account::Practice");
  // The prefix names key pair 201, the pair that the loader test below reads from the practice.
  EXPECT_THAT(entry["data"].get<std::string>(), ::testing::StartsWith("RSA2:201:"));

  // A repeated call must not hand back the earlier key: both the key bytes and the id are new.
  SharingKey second = in_.api->CreateSharingKey(ctx_, in_.practice_id);
  EXPECT_NE(second.key, key.key);
  EXPECT_NE(second.id, key.id);
}

TEST_F(KeysTest, LoaderGivesTheKeyTextWithItsWriteFlagAndTheKeyPair) {
  ferrox::LoadedAESKey loaded = in_.api->LoadAESKey(ctx_, "102");
  EXPECT_FALSE(loaded.writable);
  // The loaded text is still encrypted. The client opens it with what it holds since sign-in, so
  // Decrypt adds no line to the log compared at the end.
  EXPECT_EQ(in_.api->Decrypt(loaded.text), PlainKey("102"));
  EXPECT_TRUE(in_.api->LoadAESKey(ctx_, "101").writable);

  ferrox::PrivateKeyData pair = in_.api->LoadRSAKey(ctx_, "201");
  EXPECT_EQ(pair.ID.String(), "201");
  EXPECT_FALSE(pair.D.empty());

  auto keys = in_.api->GetAESEncryptionKeys(ctx_);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id.String(), "101");
  EXPECT_TRUE(keys[0].write_allowed);
  EXPECT_EQ(keys[1].id.String(), "102");
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"GET /encryption_keys/102.json", "GET /encryption_keys/101.json",
                                      "GET /practices/acme-4711/key_pairs/201.json", "GET /encryption_keys.json"}));
}

// Single-record endpoints: an empty "root" names the kind and the id asked
// for, and nothing further is sent.
struct EmptyRootCase {
  // Becomes the suffix of the test name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  std::function<void(AuthenticatedTrelvoAPI&, const util::Context&)> call;
  const char* request;
  const char* error;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing parameter is printed as
// raw bytes.
void PrintTo(const EmptyRootCase& c, std::ostream* os) { *os << c.name; }

// KeysTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class EmptyRootTest : public KeysTest, public ::testing::WithParamInterface<EmptyRootCase> {};

TEST_P(EmptyRootTest, FailsNamingTheRecordAndSendsNothingMore) {
  auto err = CatchError([&] { GetParam().call(*in_.api, ctx_); });

  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, ErrRecordNotFound));
  EXPECT_EQ(err->Text(), GetParam().error);
  EXPECT_THAT(Lines(), ElementsAre(GetParam().request));
}

// The first two rows expect the same request and text: CreateSharingKey reads the practice first
// and stops there, before its POST.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, EmptyRootTest,
    ::testing::Values(EmptyRootCase{"SharingKey",
                                    [](auto& api, auto& ctx) { api.CreateSharingKey(ctx, Identifier("999")); },
                                    "GET /practices/999.json", R"(api: no practice with id "999")"},
                      EmptyRootCase{"Practice", [](auto& api, auto& ctx) { api.GetPractice(ctx, Identifier("999")); },
                                    "GET /practices/999.json", R"(api: no practice with id "999")"},
                      EmptyRootCase{"EncryptionKey", [](auto& api, auto& ctx) { api.GetAESEncryptionKey(ctx, "999"); },
                                    "GET /encryption_keys/999.json", R"(api: no encryption key with id "999")"},
                      EmptyRootCase{"KeyPair", [](auto& api, auto& ctx) { api.GetRSAKeyPair(ctx, "999"); },
                                    "GET /practices/acme-4711/key_pairs/999.json",
                                    R"(api: no key pair with id "999")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeysTest, FailedRecordReadIsReturnedAsItIs) {
  // Practice 4712 exists on the double but is refused to this client, whereas the absent 999 above
  // is answered with an empty root.
  Platform().Seed(Json::parse(R"({"practices": [{"id": "4712"}]})"));

  auto err = CatchError([&] { in_.api->CreateSharingKey(ctx_, Identifier("4712")); });

  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, util::rest::ErrForbidden));
  EXPECT_EQ(err->Text(), "permanent error: GET " + Platform().BaseURL() + "practices/4712.json: Forbidden");
  EXPECT_THAT(Lines(), ElementsAre("GET /practices/4712.json"));
}

TEST_F(KeysTest, SharingKeyRefusedByThePlatformFails) {
  // The pattern is a regular expression ending in $, and the method is POST, so the practice read
  // before it still succeeds and the failure hits the upload.
  Platform().AddFailure(Failure::Status("POST", "/encryption_keys\\.json$", 422));

  auto err = CatchError([&] { in_.api->CreateSharingKey(ctx_, in_.practice_id); });

  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, util::rest::ErrUnprocessableEntity));
}

}  // namespace
}  // namespace varnel::trelvo::api
