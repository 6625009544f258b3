// Local times in these tests are central European time, whatever the
// environment of the run says (CTest sets the same rule). A POSIX rule
// needs no zone database.
#pragma once

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace varnel::testing {

class PinnedZoneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
};

}  // namespace varnel::testing
