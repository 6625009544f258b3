#include "hl7/stable_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::hl7 {
namespace {

// Room made ahead holds no elements: walking, copying, comparing and the
// last element must not see it.
TEST(StableListTest, ReservedRoomIsNotContent) {
  StableList<std::string> empty;
  empty.reserve(8);
  int walked = 0;
  for (const auto& item : empty) walked += static_cast<int>(item.size()) + 1;
  EXPECT_EQ(walked, 0);
  const StableList<std::string> copy = empty;
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(copy == empty);
  EXPECT_TRUE(empty == StableList<std::string>{});

  StableList<std::string> list{"a", "b", "c"};
  list.reserve(40);  // more than the tail chunk has left: a new, empty chunk
  EXPECT_EQ(list.back(), "c");
  std::vector<std::string> seen(list.begin(), list.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  list.emplace_back("d");
  EXPECT_EQ(list.back(), "d");
  EXPECT_EQ(list[3], "d");
}

}  // namespace
}  // namespace varnel::hl7
