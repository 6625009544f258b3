#include <gtest/gtest.h>

#include <vector>

#include "imedone/api/webhooks/connections_internal.h"

namespace varnel::imedone::api::webhooks {
namespace connections_test {

using Activity = Standing::Activity;

TEST(ConnectionTableTest, AnAddressBeyondItsLimitIsRefusedAndAFullTableMakesRoom) {
  // 8 in all, 2 per address, the last 2 only for addresses holding none.
  ConnectionTable table(ConnectionLimits::Of(8, std::nullopt));
  for (const char* peer : {"a", "a", "b", "b", "c", "c"}) {
    ASSERT_EQ(table.Admit(peer).verdict, ConnectionTable::Verdict::kAdmit) << peer;
    table.Add(peer);
  }
  EXPECT_EQ(table.Admit("a").verdict, ConnectionTable::Verdict::kRefuse);
  EXPECT_EQ(table.Admit("a").reason, "too many connections from this address");
  // The reserve: a newcomer that holds none comes in, one that holds some
  // only in place of another.
  EXPECT_EQ(table.Admit("d").verdict, ConnectionTable::Verdict::kAdmit);
  table.Add("d");
  EXPECT_EQ(table.Admit("d").verdict, ConnectionTable::Verdict::kMakeRoom);
  EXPECT_EQ(table.Admit("d").reason, "too many connections");
  table.Add("e");
  EXPECT_EQ(table.Count(), 8u);
  EXPECT_EQ(table.Admit("f").verdict, ConnectionTable::Verdict::kMakeRoom);
  table.Remove("e");
  table.Remove("a");
  EXPECT_EQ(table.Holds("a"), 1u);
  EXPECT_EQ(table.Holds("e"), 0u);
  EXPECT_EQ(table.Admit("f").verdict, ConnectionTable::Verdict::kAdmit);
}

// Idle connections give way before those receiving a request, busy ones
// never; the address holding most first; then the one idle longest (among
// those receiving, the one that has received least); and never one of an
// address that holds fewer than the newcomer's.
TEST(ConnectionTableTest, WhoGivesWayToANewcomer) {
  struct Case {
    const char* name;
    std::vector<Standing> all;
    unsigned newcomer_holds;
    std::optional<size_t> want;
  } cases[] = {
      {"idle before receiving", {{Activity::kReceiving, 9, 1, 10}, {Activity::kIdle, 1, 5, 0}}, 0, 1},
      {"the address holding most, then idle longest",
       {{Activity::kIdle, 2, 1, 0}, {Activity::kIdle, 5, 7, 0}, {Activity::kIdle, 5, 3, 0}},
       0,
       2},
      {"among those receiving the one that received least",
       {{Activity::kReceiving, 4, 1, 900}, {Activity::kReceiving, 4, 9, 20}},
       0,
       1},
      {"busy never", {{Activity::kBusy, 9, 1, 0}}, 0, std::nullopt},
      {"not for a newcomer whose address holds more",
       {{Activity::kIdle, 3, 1, 0}, {Activity::kBusy, 9, 2, 0}},
       4,
       std::nullopt},
      {"its own address's idle one", {{Activity::kIdle, 4, 8, 0}, {Activity::kReceiving, 4, 2, 5}}, 4, 0},
      {"nobody", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GivingWay(c.all, c.newcomer_holds), c.want);
  }
}

}  // namespace connections_test
}  // namespace varnel::imedone::api::webhooks
