#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/process.h"
#include "testing/scratch.h"
#include "util/errors.h"
#include "util/persistence/state.h"

namespace varnel::util::persistence {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

inline const Error ErrRegistrationRefused{errors::kSentinel, "registration refused"};

// Runs a shell command; returns its standard output, or nullopt when it
// fails.
std::optional<std::string> RunCommand(const std::string& command) {
  int status = 0;
  std::string out = varnel::testing::RunCommand(command, &status);
  return status == 0 ? std::optional(out) : std::nullopt;
}

class ClientKeyTest : public ::testing::Test {
 protected:
  // A PKCS#1 key made by the openssl command, shared by the cases that
  // start from a stored key.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    std::string file = scratch_->Path("key.pem");
    ASSERT_TRUE(RunCommand(fmt::format("openssl genrsa -traditional -out {} 2048 2>/dev/null", file)));
    stored_pem_ = *ReadFile(file);
    ASSERT_THAT(stored_pem_, ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
    auto pkcs8 = RunCommand(fmt::format("openssl pkey -in {}", file));
    ASSERT_TRUE(pkcs8);
    pkcs8_pem_ = *pkcs8;
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override { path_ = dir_.Path("s.json"); }

  State Open() { return NewJSONFileState(path_); }

  static std::string WithClientKeyError(const ScopedState& acc, const RegisterClientKeyFunc& reg) {
    try {
      acc.WithClientKey(reg);
    } catch (const Error& e) {
      return e.Text();
    }
    return "";
  }

  inline static ScratchDir* scratch_ = nullptr;
  inline static std::string stored_pem_;
  inline static std::string pkcs8_pem_;
  ScratchDir dir_;
  std::string path_;
};

TEST_F(ClientKeyTest, NewKeyIsRegisteredStoredAndReused) {
  ScopedState acc = Open().ScopedBy("acc");
  std::vector<std::string> seen_ids;
  ClientKey first = acc.WithClientKey([&](const std::string& id, const RSAPrivateKey& key) {
    seen_ids.push_back(id);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    return std::string("id-1");
  });
  EXPECT_EQ(first.id, "id-1");

  State reopened = Open();
  auto pem = reopened.getValue("acc", "client_key");
  ASSERT_TRUE(pem);
  EXPECT_EQ(reopened.getValue("acc", "client_key_id"), "id-1");
  // The stored text is a sound PKCS#1 key to an independent reader.
  std::string pem_file = dir_.Path("stored.pem");
  WriteFile(pem_file, *pem);
  EXPECT_THAT(*pem, ::testing::StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(RunCommand(fmt::format("openssl rsa -check -noout -in {} 2>&1", pem_file)), "RSA key ok\n");

  ClientKey second = reopened.ScopedBy("acc").WithClientKey([&](const std::string& id, const RSAPrivateKey& key) {
    seen_ids.push_back(id);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), first.key.get()), 1);
    return std::string("id-2");
  });
  EXPECT_EQ(second.id, "id-2");
  EXPECT_EQ(EVP_PKEY_eq(second.key.get(), first.key.get()), 1);
  EXPECT_EQ(reopened.getValue("acc", "client_key"), pem);
  EXPECT_EQ(reopened.getValue("acc", "client_key_id"), "id-2");
  EXPECT_THAT(seen_ids, ::testing::ElementsAre("", "id-1"));
}

TEST_F(ClientKeyTest, KeyWithoutIdIsReplaced) {
  State state = Open();
  state.setValue("acc", "client_key", stored_pem_);
  std::string seen_id = "unset";
  ClientKey got = state.ScopedBy("acc").WithClientKey([&](const std::string& id, const RSAPrivateKey&) {
    seen_id = id;
    return std::string("fresh");
  });
  EXPECT_EQ(seen_id, "");
  EXPECT_NE(state.getValue("acc", "client_key"), stored_pem_);
  EXPECT_EQ(state.getValue("acc", "client_key_id"), "fresh");
}

TEST_F(ClientKeyTest, StoredKeysThatDoNotLoad) {
  struct Case {
    const char* name;
    std::string pem;
    std::string want;
    bool prefix_only;
  };
  const Case cases[] = {
      {"no PEM block", "not a key", "failed to load client key: failed to parse PEM block", false},
      {"PKCS#8 block", pkcs8_pem_, "failed to load client key: unsupported key type \"PRIVATE KEY\"", false},
      {"bad key", "-----BEGIN RSA PRIVATE KEY-----\nMAMCAQA=\n-----END RSA PRIVATE KEY-----\n",
       "failed to load client key: failed to parse private key: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State state = Open();
    state.setValue("acc", "client_key", c.pem);
    state.setValue("acc", "client_key_id", "id-0");
    bool registered = false;
    std::string got = WithClientKeyError(state.ScopedBy("acc"), [&](const std::string&, const RSAPrivateKey&) {
      registered = true;
      return std::string("id-1");
    });
    if (c.prefix_only) {
      EXPECT_THAT(got, ::testing::StartsWith(c.want));
      EXPECT_GT(got.size(), c.want.size());
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_FALSE(registered);
    EXPECT_EQ(state.getValue("acc", "client_key"), c.pem);
    EXPECT_EQ(state.getValue("acc", "client_key_id"), "id-0");
  }
}

TEST_F(ClientKeyTest, FailedRegistrationStoresNothing) {
  State state = Open();
  state.setValue("acc", "client_key", stored_pem_);
  state.setValue("acc", "client_key_id", "id-0");
  try {
    state.ScopedBy("acc").WithClientKey([](const std::string&, const RSAPrivateKey&) -> std::string {
      throw errors::Wrap(ErrRegistrationRefused, "platform");
    });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "failed to register client key: platform: registration refused");
    EXPECT_TRUE(errors::Is(e, ErrRegistrationRefused));
  }
  EXPECT_EQ(state.getValue("acc", "client_key_id"), "id-0");
}

TEST_F(ClientKeyTest, FailedSaveIsReported) {
  State state = Open();
  state.setValue("acc", "client_key", stored_pem_);
  state.setValue("acc", "client_key_id", "id-0");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  std::string got = WithClientKeyError(state.ScopedBy("acc"),
                                       [](const std::string&, const RSAPrivateKey&) { return std::string("id-1"); });
  EXPECT_THAT(got, ::testing::StartsWith("failed to persist client key: persistence: unable to write state file at '" +
                                         path_ + "': cannot replace "));
}

}  // namespace
}  // namespace varnel::util::persistence
