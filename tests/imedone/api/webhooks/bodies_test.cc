#include <gtest/gtest.h>

#include <string>

#include "imedone/api/webhooks/bodies_internal.h"

namespace varnel::imedone::api::webhooks {
namespace bodies_test {

using namespace std::chrono_literals;

constexpr size_t kMiB = size_t{1} << 20;

// 16 MiB: 4 MiB per address; the last 4 MiB only for addresses holding at
// most 2 MiB.
TEST(BodyBudgetTest, SharesAndTheReserve) {
  BodyBudget budget(16 * kMiB);
  EXPECT_TRUE(budget.Take("a", 4 * kMiB));
  EXPECT_FALSE(budget.Take("a", 1));
  EXPECT_FALSE(budget.WithinShare("a", 1));
  EXPECT_TRUE(budget.Take("b", 4 * kMiB));
  EXPECT_TRUE(budget.Take("c", 4 * kMiB));
  // The reserve: 2 MiB for an address holding little, not 3.
  EXPECT_FALSE(budget.Take("d", 3 * kMiB));
  EXPECT_TRUE(budget.WithinShare("d", 3 * kMiB));
  EXPECT_TRUE(budget.Take("d", 2 * kMiB));
  EXPECT_EQ(budget.Holds("d"), 2 * kMiB);
  budget.Give("a", 4 * kMiB);
  EXPECT_EQ(budget.Holds("a"), 0u);
  EXPECT_TRUE(budget.Take("d", kMiB));
}

// A body gives way only when it has stalled and its address holds more than
// the waiter's will; the address holding most goes first, then the body
// holding most, then the one stalled longest.
TEST(BodyBudgetTest, WhichBodyGivesWay) {
  const util::Clock::TimePoint now{std::chrono::hours(1)};
  const BodyStanding stalled{8 * kMiB, kMiB, now - kStalledBody};
  EXPECT_TRUE(BodyGivesWay(stalled, 0, 300, now));
  EXPECT_TRUE(BodyGivesWay(stalled, 7 * kMiB, kMiB - 1, now));
  // Not for a waiter that would then hold as much, nor while it comes on.
  EXPECT_FALSE(BodyGivesWay(stalled, 7 * kMiB, kMiB, now));
  EXPECT_FALSE(BodyGivesWay({8 * kMiB, kMiB, now - kStalledBody + 1ms}, 0, 300, now));
  EXPECT_FALSE(BodyGivesWay({8 * kMiB, 0, now - 1h}, 0, 300, now));

  const BodyStanding heavy{9 * kMiB, 100, now};
  const BodyStanding large{8 * kMiB, kMiB, now};
  const BodyStanding longer{8 * kMiB, kMiB, now - 5s};
  EXPECT_TRUE(BodyGivesWayBefore(heavy, large));
  EXPECT_FALSE(BodyGivesWayBefore(large, heavy));
  EXPECT_TRUE(BodyGivesWayBefore(large, {8 * kMiB, 100, now - 1h}));
  EXPECT_TRUE(BodyGivesWayBefore(longer, large));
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
