/*
 * Runs the sign-in against the platform double and checks the requests it sends, the keys and
 * token the client holds afterwards, and the errors that end it. A sign-in goes through login,
 * account read, registration and key list in that order, and then fetches further keys or key
 * pairs that the listed keys are encrypted under. Tests seed the double and script its failures
 * before they sign in, since sign-in already does all of this work. Afterwards they compare the
 * request log, and they probe the client's key store by encrypting a text outside the client and
 * letting the client decrypt it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ferrox/encryption.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "trelvo/api/api.h"
#include "trelvo/api/fixture.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {
namespace {

using testing::CatchError;
using ::testing::ElementsAre;
using testing::Failure;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::TextOf;

class SignInTest : public PlatformTest {
 protected:
  // Whether the client's key store holds the practice key under this id
  // with the bytes the double holds.
  bool HoldsKey(AuthenticatedTrelvoAPI& api, const std::string& id) {
    // The probe is encrypted with the double's key bytes, not the client's, so the round trip
    // succeeds only if the client holds the same bytes under the same id. This Decrypt does not
    // fetch: a key that is not held comes back as an error.
    std::string text = ferrox::NewAES2Encryption(id, PlainKey(id)).Encrypt(ferrox::AsBytes("probe " + id));
    try {
      return ferrox::AsText(api.Decrypt(text)) == "probe " + id;
    } catch (const Error& e) {
      // Records why the key failed and lets the test go on, so one run reports each missing key.
      ADD_FAILURE() << "key " << id << ": " << e.Text();
      return false;
    }
  }
  // Whether it holds the private half of the practice key pair (read
  // through the platform, which adds a request to the log).
  bool HoldsKeyPair(AuthenticatedTrelvoAPI& api, const std::string& id) {
    // Because this sends a request, tests that compare the whole request log read it before they
    // call this helper.
    ferrox::PrivateKeyData pair = api.GetRSAKeyPair(ctx_, id);
    // Only the public half of the pair is used here; the private half has to come from the client
    // when it decrypts.
    std::string text = pair.PublicKeyData().ToRSA2Encryption().Encrypt(ferrox::AsBytes("probe " + id));
    try {
      return ferrox::AsText(api.Decrypt(text)) == "probe " + id;
    } catch (const Error& e) {
      ADD_FAILURE() << "key pair " << id << ": " << e.Text();
      return false;
    }
  }
};

struct TokenCase {
  const char* name;
  // Empty means that the client has no token yet.
  const char* given;
  bool known;  // the platform issued it before and hands it back
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class SignInTokenTest : public SignInTest, public ::testing::WithParamInterface<TokenCase> {};

// Follows one sign-in from its requests to the client's state, for a client without a token, with
// a known one and with one the platform does not know.
TEST_P(SignInTokenTest, SendsTheStepsInOrderWithTheirBodies) {
  const TokenCase& c = GetParam();
  // Only the known token is seeded. "tok-stale" stays unknown to the double, which then issues a
  // new one.
  if (c.known) Platform().Seed(Json::parse(R"({"accounts": [{"user": "Alice", "access_tokens": ["tok-known"]}]})"));

  SignedIn in = SignIn("Alice", "secret", c.given);

  EXPECT_EQ(in.practice_id.String(), "4711");
  EXPECT_EQ(in.api->PracticeID().String(), "4711");
  // A copy of the log from before the key checks, since HoldsKeyPair adds a request of its own.
  auto requests = Platform().Requests();
  std::vector<std::string> lines;
  for (const auto& r : requests) lines.push_back(r.Line());
  EXPECT_THAT(lines,
              ElementsAre("POST /login.json", "GET /account.json",
                          "POST /api/third_party_integrations/v1/4711/registrations", "GET /encryption_keys.json"));
  // The bodies below are reached by index, so a wrong count has to end the test here.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, R"({"user":{"pseudonym":"Alice","password":"secret"}})");
  Json registration = Json::parse(R"({"third_party_integration":
      {"application_name": "Varnel", "application_version": "1.19.0"}})");
  // A missing token is left out of the body, not sent as an empty text. The status, in contrast,
  // is sent even when it is empty.
  if (*c.given != '\0') registration["access_token"] = c.given;
  registration["application_status"] = "";
  EXPECT_EQ(requests[2].body, registration.dump());
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("User-Agent"), "Varnel/1.19.0") << r.Line();
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.Line();
    // Every request after the sign-in goes out with its session cookie.
    if (r.seq > 1) {
      // Request 1 is the login, which has no cookie to send yet; the double derives the account
      // from the cookie.
      EXPECT_EQ(r.account, "Alice") << r.Line();
    }
  }

  auto uploads = Platform().Uploads("registration");
  ASSERT_EQ(uploads.size(), 1u);
  // The client has to take over the token from the answer, whether or not it sent one.
  EXPECT_EQ(in.api->AccessToken, uploads[0]["access_token"]);
  if (c.known) {
    EXPECT_EQ(in.api->AccessToken, "tok-known");
  } else {
    EXPECT_THAT(in.api->AccessToken, ::testing::StartsWith("tok-"));
    // Needed for the stale case: "tok-stale" also starts with "tok-", so the check above would
    // accept a client that kept its old token.
    EXPECT_NE(in.api->AccessToken, c.given);
  }

  // The user key pair, both account keys and the practice key pair are
  // held; only the writable key encrypts.
  EXPECT_TRUE(HoldsKey(*in.api, "101"));
  EXPECT_TRUE(HoldsKey(*in.api, "102"));
  EXPECT_TRUE(HoldsKeyPair(*in.api, "201"));
  auto writable = in.api->GetSymmetricEncryptionKey();
  ASSERT_TRUE(writable.has_value());
  // Both 101 and 102 can decrypt, but new data has to be encrypted under 101.
  EXPECT_EQ(writable->ID(), "101");
  EXPECT_EQ(writable->Key(), PlainKey("101"));
}

INSTANTIATE_TEST_SUITE_P(Tokens, SignInTokenTest,
                         ::testing::Values(TokenCase{"First", "", false}, TokenCase{"Known", "tok-known", true},
                                           TokenCase{"Stale", "tok-stale", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, EmptyKeyIsSkippedWithAnInfoRecordAndTheOthersAreAdded) {
  // Seed adds to what the fixture has set up: keys 101 and 102 are still there and are checked
  // below along with 111.
  Platform().Seed(Json::parse(R"({"practices": [{"id": "4711", "keys": [
      {"id": "110", "encryption": "empty"}, {"id": "111", "encryption": "master"}]}]})"));
  LogCapture log;

  SignedIn in = SignIn();

  auto skipped = log.Named("Skipping empty encryption key");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, util::logging::Level::Info);
  EXPECT_EQ(testing::AttrText(skipped[0], "id"), "110");
  EXPECT_TRUE(HoldsKey(*in.api, "101"));
  EXPECT_TRUE(HoldsKey(*in.api, "102"));
  EXPECT_TRUE(HoldsKey(*in.api, "111"));
  // "AAAA" is no real ciphertext, which does not matter: the key id 110 is looked up first, and
  // the missing key is what gets reported.
  EXPECT_THAT(CatchError([&] { in.api->Decrypt("AES2:110:AAAA"); }),
              ::testing::Pointee(::testing::Property(&Error::Text, "ferrox: missing key: AES,110")));
}

TEST_F(SignInTest, KeysUnderKeysNotYetHeldAreFetchedOnDemandInOrder) {
  // 104 needs pair 201, which the account record lists but sign-in adds
  // only after the keys; 111 needs the unlisted pair 202; 112 the unlisted
  // key 113; 114 the unlisted key 115, which needs the unlisted pair 203.
  Platform().Seed(Json::parse(R"({"practices": [{"id": "4711",
      "key_pairs": [{"id": "202", "listed": false, "encryption": "AES2:101"},
                    {"id": "203", "listed": false, "encryption": "master", "crt": false}],
      "keys": [{"id": "104", "encryption": "RSA2:201"},
               {"id": "111", "encryption": "RSA2:202"},
               {"id": "112", "encryption": "AES2:113"},
               {"id": "113", "encryption": "user", "listed": false},
               {"id": "114", "encryption": "AES2:115"},
               {"id": "115", "encryption": "RSA2:203", "listed": false}]}]})"));

  SignedIn in = SignIn();

  // Each request follows from the key that needs it: 104 asks for pair 201, 111 for pair 202, 112
  // for key 113, and 114 for key 115, which in turn asks for pair 203. Pair 202 is under key 101,
  // which is held by then, so it causes no further request. No key or pair is fetched twice.
  EXPECT_THAT(Lines(), ElementsAre("POST /login.json", "GET /account.json",
                                   "POST /api/third_party_integrations/v1/4711/registrations",
                                   "GET /encryption_keys.json", "GET /practices/acme-4711/key_pairs/201.json",
                                   "GET /practices/acme-4711/key_pairs/202.json", "GET /encryption_keys/113.json",
                                   "GET /encryption_keys/115.json", "GET /practices/acme-4711/key_pairs/203.json"));
  // The unlisted keys 113 and 115 count too: a key fetched on the way to another one stays in the
  // store.
  for (const char* id : {"101", "102", "104", "111", "112", "113", "114", "115"}) {
    EXPECT_TRUE(HoldsKey(*in.api, id)) << id;
  }
  // Comes after the comparison of the log, because each call reads its pair from the platform
  // again.
  for (const char* id : {"201", "202", "203"}) EXPECT_TRUE(HoldsKeyPair(*in.api, id)) << id;
}

TEST_F(SignInTest, KeyThatCannotBeLoadedEndsSignIn) {
  Platform().Seed(Json::parse(R"({"practices": [{"id": "4711", "keys": [{"id": "112", "encryption": "AES2:113"},
                      {"id": "113", "encryption": "user", "listed": false}]}]})"));
  // Key 113 exists in the seed, but its answer is replaced by an empty list. That is no HTTP
  // failure, so the client itself has to notice that the record is absent.
  Platform().AddFailure(Failure::Answer("GET", "/encryption_keys/113\\.json$", Json::parse(R"({"root": []})")));

  auto err = CatchError([&] { SignIn(); });

  ASSERT_TRUE(err);
  // Unlike an empty key, which is skipped, a key whose own key cannot be found ends the whole
  // sign-in.
  EXPECT_TRUE(errors::Is(*err, ErrRecordNotFound));
  EXPECT_EQ(err->Text(), R"(api: no encryption key with id "113")");
}

TEST_F(SignInTest, EachSignInKeepsItsOwnSession) {
  Platform().Seed(Json::parse(R"({"practices": [{"id": "4712", "uri": "practices/other-4712"}],
      "accounts": [{"user": "Bob", "password": "pw", "practice": "4712"}]})"));
  // Both sign-ins use this one object, so a session kept in it and not in the returned client
  // would be shared.
  TrelvoAPI api = NewAPI();

  SignedIn alice = api.Authenticate(ctx_, "Alice", "secret", "");
  SignedIn bob = api.Authenticate(ctx_, "Bob", "pw", "");
  Platform().ClearRequests();
  // Alice's request goes out after Bob has signed in. With a shared cookie, it would be logged
  // under Bob's account.
  alice.api->GetAESEncryptionKeys(ctx_);
  bob.api->GetAESEncryptionKeys(ctx_);

  auto requests = Platform().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].account, "Alice");
  EXPECT_EQ(requests[1].account, "Bob");
  EXPECT_EQ(bob.practice_id.String(), "4712");
}

TEST_F(SignInTest, RegistrationFailureNamesTheAccountAndKeepsTheCause) {
  Platform().AddFailure(Failure::Status("POST", "/registrations$", 422));

  auto err = CatchError([&] { SignIn(); });

  ASSERT_TRUE(err);
  // The prefix names the account, and the text of the failed request follows unchanged.
  EXPECT_EQ(err->Text(), "error getting access token for account Alice: permanent error: POST " + Platform().BaseURL() +
                             "api/third_party_integrations/v1/4711/registrations: UnprocessableEntity");
  // The added prefix must not hide the cause: callers can still test for the kind of failure.
  EXPECT_TRUE(errors::Is(*err, util::rest::ErrUnprocessableEntity));
  // Nothing after the registration.
  EXPECT_EQ(Lines().back(), "POST /api/third_party_integrations/v1/4711/registrations");
}

TEST_F(SignInTest, WrongPasswordEndsSignInAtOnce) {
  auto err = CatchError([&] { SignIn("Alice", "wrong"); });

  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, util::rest::ErrUnauthorized));
  EXPECT_EQ(err->Text(), "permanent error: POST " + Platform().BaseURL() + "login.json: Unauthorized");
  // A single login request shows that a refused password is neither retried nor followed by
  // another step.
  EXPECT_THAT(Lines(), ElementsAre("POST /login.json"));
}

TEST_F(SignInTest, TemporaryFailuresAreRetriedWithoutRealWaiting) {
  Platform().AddFailure(Failure::Status("GET", "/account\\.json$", 503, 2));
  auto start = clock_.Steady();

  SignedIn in = SignIn();

  EXPECT_EQ(in.practice_id.String(), "4711");
  // Two failures mean two waits, which add up to 2 s on the test's clock and take no real time.
  EXPECT_EQ(clock_.Steady() - start, std::chrono::seconds(2));
  // Two attempts get the 503 and the third gets the real account record.
  EXPECT_THAT(Lines({.path = "account"}), ElementsAre("GET /account.json", "GET /account.json", "GET /account.json"));
}

// Account records that must fail the read before anything else is sent.
struct BrokenAccountCase {
  const char* name;
  const char* account;  // the answer of account.json
  const char* reason;   // part of the error text
};
void PrintTo(const BrokenAccountCase& c, std::ostream* os) { *os << c.name; }

class BrokenAccountTest : public SignInTest, public ::testing::WithParamInterface<BrokenAccountCase> {};

TEST_P(BrokenAccountTest, FailsTheAccountRead) {
  // Only the account answer is replaced, so the login before it succeeds as usual.
  Platform().AddFailure(Failure::Answer("GET", "/account\\.json$", Json::parse(GetParam().account)));

  auto err = CatchError([&] { SignIn(); });

  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::StartsWith("permanent error: json: "));
  EXPECT_THAT(err->Text(), HasSubstr(GetParam().reason));
  // The unreadable record is a permanent error: it is read once, and no registration is sent on
  // the strength of it.
  EXPECT_THAT(Lines(), ElementsAre("POST /login.json", "GET /account.json"));
}

// The key pair is a JSON document inside a text, so it is read in two steps. An object or null in
// its place fails the first step, and a text with cut-off JSON fails the second, which shows as
// "json: " after the member's name. The error names the members from the outside in, even when
// "user" itself is absent. The last case has a key pair text that can be read, so the practice id
// 1.5 is what fails.
INSTANTIATE_TEST_SUITE_P(
    Records, BrokenAccountTest,
    ::testing::Values(BrokenAccountCase{"KeyPairAsObject",
                                        R"({"user": {"key_pair": {"public_exponent": "AQAB"}},
                              "config": {"practice": {"uri": "practices/acme-4711", "id": 4711}}})",
                                        R"(member "user": member "key_pair": cannot unmarshal object into text)"},
                      BrokenAccountCase{"KeyPairNull",
                                        R"({"user": {"key_pair": null},
                              "config": {"practice": {"uri": "practices/acme-4711", "id": 4711}}})",
                                        R"(member "user": member "key_pair": cannot unmarshal null into text)"},
                      BrokenAccountCase{"KeyPairMissing",
                                        R"({"config": {"practice": {"uri": "practices/acme-4711", "id": 4711}}})",
                                        R"(member "user": member "key_pair": missing)"},
                      BrokenAccountCase{"KeyPairTextNotJSON",
                                        R"({"user": {"key_pair": "{\"public_exponent\": "},
                              "config": {"practice": {"uri": "practices/acme-4711", "id": 4711}}})",
                                        R"(member "user": member "key_pair": json: )"},
                      BrokenAccountCase{"PracticeIdAFraction",
                                        R"({"user": {"key_pair": "{}"},
                              "config": {"practice": {"uri": "practices/acme-4711", "id": 1.5}}})",
                                        R"(member "id": cannot unmarshal number 1.5 into identifier)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A platform id sent as a number or as a text reads as the same text and
// goes back out as a text.
class IdentifierFormTest : public SignInTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IdentifierFormTest, ReadsAndWritesTheSameText) {
  // The ids are written as texts here in both cases; numeric_ids decides how the double sends
  // them.
  Platform().Reset(Json::parse(R"({"config": {"numeric_ids": )" + std::string(GetParam() ? "true" : "false") + R"(},
      "practices": [{"id": "12", "uri": "practices/twelve", "institution_id": "34",
                     "keys": [{"id": "56"}], "key_pairs": [{"id": "78"}]}],
      "accounts": [{"user": "Alice", "password": "secret"}]})"));

  SignedIn in = SignIn();
  SharingKey key = in.api->CreateSharingKey(ctx_, in.practice_id);

  EXPECT_EQ(in.practice_id.String(), "12");
  EXPECT_TRUE(HoldsKey(*in.api, "56"));
  // The method is part of the filter because sign-in reads the key list from the same path with a
  // GET.
  auto posted = Platform().Requests({.method = "POST", .path = "/encryption_keys\\.json$"});
  ASSERT_EQ(posted.size(), 1u);
  const Json& entry = posted[0].json["encryption_key_data_attributes"][0];
  EXPECT_EQ(entry["hashed_practice_id"], "12");
  // The owner is the practice's institution_id, not its id, so the two differ in the seed to tell
  // them apart.
  EXPECT_EQ(entry["owner_id"], "34");
  EXPECT_FALSE(key.id.Empty());
  EXPECT_THAT(Lines(), ::testing::Contains("POST /api/third_party_integrations/v1/12/registrations"));
}

INSTANTIATE_TEST_SUITE_P(Forms, IdentifierFormTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Numbers" : "Texts"; });

TEST(SignInBelowABasePathTest, EveryTemplateResolvesBelowTheBasePath) {
  // Uses a double of its own because the base path is set when the double is constructed.
  testing::PlatformDouble platform({.base_path = "/platform/"});
  platform.Seed(BasicSeed());
  util::ManualClock clock;
  clock.SetAutoAdvance(true);
  TrelvoAPI api = NewWithRetries(platform.BaseURL(), kApplication, std::chrono::seconds(10), 0, {"a"}, {&clock});
  util::Context ctx;

  SignedIn in = api.Authenticate(ctx, "Alice", "secret", "");
  // Accounts for two of the requests below: the practice is read first, and then the new key is
  // posted.
  in.api->CreateSharingKey(ctx, in.practice_id);
  in.api->RegistrationPing(ctx);

  std::vector<std::string> lines;
  for (const auto& r : platform.Requests()) lines.push_back(r.Line());
  // A template with a leading slash would resolve against the host and lose "/platform", so each
  // path is compared in full.
  EXPECT_THAT(lines, ElementsAre("POST /platform/login.json", "GET /platform/account.json",
                                 "POST /platform/api/third_party_integrations/v1/4711/registrations",
                                 "GET /platform/encryption_keys.json", "GET /platform/practices/4711.json",
                                 "POST /platform/encryption_keys.json",
                                 "POST /platform/api/third_party_integrations/v1/4711/ping"));
  EXPECT_THAT(platform.Problems(), IsEmpty());
  EXPECT_EQ(platform.Stop(), 0);
}

TEST(NewWithRetriesTest, BaseURLThatDoesNotParseFailsWithTheParserError) {
  // The address lacks its closing bracket. The error already comes from the construction, before
  // there is a client that could send a request.
  auto err = CatchError([] { NewWithRetries("http://[::1", kApplication, std::chrono::seconds(10), 0, {"a"}); });

  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::StartsWith(R"(parse "http://[::1": )"));
}

TEST_F(SignInTest, KeysMissingAtDecryptionAreLoadedFromSeveralTasksAtOnce) {
  Platform().Seed(Json::parse(R"({"practices": [{"id": "4711", "keys": [
      {"id": "113", "encryption": "user", "listed": false}]}]})"));
  // Key 113 is not listed and no listed key needs it, so the client does not hold it after this
  // sign-in.
  SignedIn in = SignIn();
  std::string text = ferrox::NewAES2Encryption("113", PlainKey("113")).Encrypt(ferrox::AsBytes("shared"));

  // Sized before the tasks start and not changed after that, so each task can write to its own
  // element without a lock.
  std::vector<std::string> got(4);
  {
    // The inner block ends the life of the threads, and a jthread joins when it is destroyed.
    // Without it, the checks below could read results that are still being written.
    std::vector<std::jthread> tasks;
    for (auto& out : got) {
      tasks.emplace_back([&] {
        // An exception that leaves a thread ends the whole program, so the error's text becomes
        // the result and shows up in the failed comparison.
        try {
          out = ferrox::AsText(in.api->DecryptWithKeyLoading(ctx_, text, *in.api));
        } catch (const Error& e) {
          out = e.Text();
        }
      });
    }
  }

  EXPECT_THAT(got, ::testing::Each(std::string("shared")));
  auto loads = Platform().Requests({.path = "/encryption_keys/113\\.json$"});
  // At least one task has to fetch the key. Several may find it missing at the same moment and
  // each fetch it, but no task needs more than one request, hence the upper bound of 4.
  EXPECT_GE(loads.size(), 1u);
  EXPECT_LE(loads.size(), 4u);
}

}  // namespace
}  // namespace varnel::trelvo::api
