// Platform client tests against the platform test double: one practice with
// two account keys and a key pair, one account, and clients whose retries
// run on a clock that moves only while they pause.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ferrox/encryption.h"
#include "testing/platform_double.h"
#include "trelvo/api/api.h"
#include "util/clock.h"

namespace varnel::trelvo::api {

using testing::Json;

// Practice 4711 (URI practices/acme-4711, institution 9001): key 101
// (writable, under the user key pair), key 102 (read-only, under the
// master key), key pair 201; account Alice/secret with the pool key rsa01,
// pinged every 30 seconds.
inline Json BasicSeed() {
  return Json::parse(R"({
    "practices": [{
      "id": "4711", "uri": "practices/acme-4711", "institution_id": "9001",
      "keys": [{"id": "101", "key_hex": "101f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504030201"},
               {"id": "102", "write_allowed": false, "encryption": "master"}],
      "key_pairs": [{"id": "201", "key": "rsa03"}]
    }],
    "accounts": [{"user": "Alice", "password": "secret", "practice": "4711", "user_key": "rsa01",
                  "ping_interval_seconds": 30}]
  })");
}

inline const ApplicationInfo kApplication{"Varnel", "1.19.0"};

class PlatformTest : public testing::PlatformDoubleTest {
 protected:
  void SetUp() override {
    PlatformDoubleTest::SetUp();
    Platform().Seed(BasicSeed());
    clock_.SetAutoAdvance(true);
  }

  TrelvoAPI NewAPI(int maxRetries = 0) {
    return NewWithRetries(Platform().BaseURL(), kApplication, std::chrono::seconds(10), maxRetries,
                          AccountInfo{"alice-account"}, RetryTiming{&clock_, {}});
  }

  SignedIn SignIn(std::string_view user = "Alice", std::string_view password = "secret", std::string_view token = "",
                  int maxRetries = 0) {
    return NewAPI(maxRetries).Authenticate(ctx_, user, password, token);
  }

  // The request lines the double saw, in order.
  std::vector<std::string> Lines(const testing::RequestFilter& filter = {}) {
    std::vector<std::string> out;
    for (const auto& r : Platform().Requests(filter)) out.push_back(r.Line());
    return out;
  }

  // The plain bytes of a practice key as the double holds it.
  ferrox::Bytes PlainKey(const std::string& id) {
    for (const auto& k : Platform().Records("keys")) {
      if (k["id"] == id) return FromHex(k["key_hex"].get<std::string>());
    }
    ADD_FAILURE() << "no key " << id;
    return {};
  }

  static ferrox::Bytes FromHex(const std::string& hex) {
    ferrox::Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }

  util::ManualClock clock_;
  util::Context ctx_;
};

}  // namespace varnel::trelvo::api
