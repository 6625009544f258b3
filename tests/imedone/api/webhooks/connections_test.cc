#include <gtest/gtest.h>

#include "imedone/api/webhooks/connections_internal.h"

namespace varnel::imedone::api::webhooks {
namespace connections_test {

TEST(ConnectionTableTest, AnAddressBeyondItsLimitOrTheReserveIsRefused) {
  // 8 in all, 2 per address, the last 2 only for addresses holding none.
  ConnectionTable table(ConnectionLimits::Of(8, std::nullopt));
  for (const char* peer : {"a", "a", "b", "b", "c", "c"}) {
    ASSERT_EQ(table.Admit(peer).verdict, ConnectionTable::Verdict::kAdmit) << peer;
    table.Add(peer);
  }
  EXPECT_EQ(table.Admit("a").verdict, ConnectionTable::Verdict::kRefuse);
  EXPECT_EQ(table.Admit("a").reason, "too many connections from this address");
  // The reserve: a newcomer that holds none comes in, one that holds some
  // not.
  EXPECT_EQ(table.Admit("d").verdict, ConnectionTable::Verdict::kAdmit);
  table.Add("d");
  EXPECT_EQ(table.Admit("d").verdict, ConnectionTable::Verdict::kRefuse);
  EXPECT_EQ(table.Admit("d").reason, "too many connections");
  table.Add("e");
  EXPECT_EQ(table.Count(), 8u);
  EXPECT_EQ(table.Admit("f").verdict, ConnectionTable::Verdict::kRefuse);
  table.Remove("e");
  table.Remove("a");
  EXPECT_EQ(table.Holds("a"), 1u);
  EXPECT_EQ(table.Holds("e"), 0u);
  EXPECT_EQ(table.Admit("f").verdict, ConnectionTable::Verdict::kAdmit);
}

}  // namespace connections_test
}  // namespace varnel::imedone::api::webhooks
