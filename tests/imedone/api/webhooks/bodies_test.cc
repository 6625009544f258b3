#include <gtest/gtest.h>

#include <string>

#include "imedone/api/webhooks/bodies_internal.h"

namespace varnel::imedone::api::webhooks {
namespace bodies_test {

constexpr size_t kMiB = size_t{1} << 20;

// 16 MiB: 4 MiB per address; the last 4 MiB only for addresses holding at
// most 2 MiB.
TEST(BodyBudgetTest, SharesAndTheReserve) {
  BodyBudget budget(16 * kMiB);
  EXPECT_TRUE(budget.Take("a", 4 * kMiB));
  EXPECT_FALSE(budget.Take("a", 1));
  EXPECT_TRUE(budget.Take("b", 4 * kMiB));
  EXPECT_TRUE(budget.Take("c", 4 * kMiB));
  // The reserve: 2 MiB for an address holding little, not 3.
  EXPECT_FALSE(budget.Take("d", 3 * kMiB));
  EXPECT_TRUE(budget.Take("d", 2 * kMiB));
  EXPECT_EQ(budget.Holds("d"), 2 * kMiB);
  budget.Give("a", 4 * kMiB);
  EXPECT_EQ(budget.Holds("a"), 0u);
  EXPECT_TRUE(budget.Take("d", kMiB));
}

TEST(BodyBudgetTest, BodiesGrowInPlaceAndGoBackWhole) {
  Body body;
  body.Reserve(10);
  EXPECT_GE(body.Room(), 10u);
  body.Append("0123456789");
  body.Reserve(5000);
  std::string more(4990, 'x');
  body.Append(more);
  EXPECT_EQ(body.View(), "0123456789" + more);
  body.Free();
  EXPECT_EQ(body.View(), "");
  EXPECT_EQ(body.Room(), 0u);
}

}  // namespace bodies_test
}  // namespace varnel::imedone::api::webhooks
