#include "util/openssl/openssl.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

namespace varnel::util::openssl {
namespace {

// Makes OpenSSL queue an error: a PEM read of a text without PEM blocks.
void FailAPEMRead() {
  static const char kText[] = "not PEM";
  Owned<BIO> bio(BIO_new_mem_buf(kText, sizeof kText - 1));
  ASSERT_TRUE(bio);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  EXPECT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &len), 0);
}

TEST(OpenSSLErrors, TextsTakeTheQueueAndEmptyIt) {
  FailAPEMRead();
  EXPECT_EQ(Failure("reading key").Text(), "reading key: no start line");
  // Taken: nothing stale in the next text.
  EXPECT_EQ(Failure("reading key").Text(), "reading key failed");
  EXPECT_EQ(ErrorReason(), "");

  FailAPEMRead();
  std::string details = ErrorDetails("fallback");
  EXPECT_NE(details.find("error:"), std::string::npos) << details;
  EXPECT_NE(details.find("no start line"), std::string::npos) << details;
  EXPECT_EQ(ErrorDetails("fallback"), "fallback");

  FailAPEMRead();
  ClearErrors();
  EXPECT_EQ(ErrorReason(), "");
}

}  // namespace
}  // namespace varnel::util::openssl
