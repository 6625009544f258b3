// Nothing that a failing sign-in logs or returns carries the password, the
// session cookie, the access token or key material.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/errors.h"
#include "testing/log_capture.h"
#include "trelvo/api/api.h"
#include "trelvo/api/fixture.h"

namespace varnel::trelvo::api {
namespace {

using testing::CatchError;
using testing::Failure;
using testing::LogCapture;

// The planted values are unlike any ordinary log text, so finding one in the output means that it
// leaked and did not just match by chance.
constexpr const char* kPassword = "pw-PLANTED-right-c4a7";
constexpr const char* kWrongPassword = "pw-PLANTED-wrong-5e1d";
constexpr const char* kToken = "tok-PLANTED-91c2";
constexpr const char* kKeyHex = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";
constexpr const char* kHiddenKeyHex = "41d0e41d0e41d0e41d0e41d0e41d0e41d0e41d0e41d0e41d0e41d0e41d0e41d0";

// Plain Base64 with padding, three bytes to four characters. The single byte 0x4D gives n =
// 0x4D0000, whose first two groups of six bits are 19 and 16, so the result is "TQ==". Empty input
// gives an empty text.
std::string Base64(const ferrox::Bytes& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) n |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

struct SecretCase {
  const char* name;
  const char* password;
  // Added to the double in this order before the sign-in; empty where the double refuses by
  // itself.
  std::vector<Failure> failures;
  const char* error;  // a part of the error text, so the case fails where it should
};
void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

class SecretsTest : public PlatformTest, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(SecretsTest, FailingSignInLeaksNoSecret) {
  // Key 121 is encrypted under 122, which is not listed, so sign-in has to fetch 122 with a
  // request of its own; that is the request KeyLoadFails blocks. The doubled braces come out of
  // fmt as single ones.
  Platform().Seed(Json::parse(fmt::format(R"({{
      "practices": [{{"id": "4711", "keys": [
          {{"id": "120", "key_hex": "{}", "encryption": "master"}},
          {{"id": "121", "encryption": "AES2:122"}},
          {{"id": "122", "key_hex": "{}", "encryption": "user", "listed": false}}]}}],
      "accounts": [{{"user": "Alice", "password": "{}", "access_tokens": ["{}"]}}]}})",
                                          kKeyHex, kHiddenKeyHex, kPassword, kToken)));
  for (const Failure& f : GetParam().failures) Platform().AddFailure(f);
  // Has to exist before the sign-in, whose log records it collects.
  LogCapture log;

  // The planted token goes in as the one already known, so the registration body carries it and a
  // logged body could show it.
  auto err = CatchError([&] { SignIn("Alice", GetParam().password, kToken, /*maxRetries=*/2); });

  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::HasSubstr(GetParam().error));
  std::vector<std::string> secrets{kPassword, kWrongPassword, kToken, kKeyHex, kHiddenKeyHex};
  // A key could leak in another form than hex, so its Base64 text and its raw bytes are searched
  // for as well.
  for (const char* hex : {kKeyHex, kHiddenKeyHex}) {
    ferrox::Bytes key = FromHex(hex);
    secrets.push_back(Base64(key));
    secrets.push_back(std::string(ferrox::AsText(key)));
  }
  // The session cookie is not known beforehand, so its value is taken from what the client sent:
  // "name=abc" adds "abc". Requests without the header add nothing.
  for (const auto& r : Platform().Requests()) {
    if (auto cookie = r.Header("Cookie")) secrets.push_back(cookie->substr(cookie->find('=') + 1));
  }
  std::string said = log.AllText();
  // Walks the whole chain of causes, so a secret in an inner error is found even if the outer text
  // leaves it out.
  for (const Error* e = err.get(); e != nullptr; e = e->Cause().get()) said += e->Text() + "\n";
  // The failed request was logged with its headers and bodies, masked.
  EXPECT_THAT(said, ::testing::HasSubstr("requestHeaders="));
  // Without this check and the one before it, the search below would also pass on an empty log.
  EXPECT_THAT(said, ::testing::HasSubstr("***"));
  for (const auto& secret : secrets) {
    EXPECT_EQ(said.find(secret), std::string::npos) << "secret " << secret << " in:\n" << said;
  }
}

// With apply set, the double still carries out the request and only the answer reports the
// failure.
Failure Scripted(std::string method, std::string path, int status, int times, bool apply) {
  Failure f = Failure::Status(std::move(method), std::move(path), status, times);
  f.apply = apply;
  return f;
}

// The cases stop sign-in at four successive steps: login, account read, registration and key load.
// The 500s are scripted twice to use up the limit of 2; the 422 is not retried, so once is enough.
INSTANTIATE_TEST_SUITE_P(Failures, SecretsTest,
                         ::testing::Values(SecretCase{"WrongPassword", kWrongPassword, {}, "login.json: Unauthorized"},
                                           SecretCase{"AccountReadFails",
                                                      kPassword,
                                                      {Scripted("GET", "/account\\.json$", 500, 2, true)},
                                                      "account.json: 500"},
                                           SecretCase{"RegistrationRefused",
                                                      kPassword,
                                                      {Scripted("POST", "/registrations$", 422, 1, true)},
                                                      "error getting access token for account Alice"},
                                           SecretCase{"KeyLoadFails",
                                                      kPassword,
                                                      {Scripted("GET", "/encryption_keys/122\\.json$", 500, 2, false)},
                                                      "encryption_keys/122.json: 500"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::trelvo::api
