#include <gtest/gtest.h>

#include "hl7/mllp/listener/listener_internal.h"

namespace varnel::hl7::mllp::listener {
namespace {

// Connections as a listener may hold them; stamps order their last activity.
const Standing kSilentOld{.stamp = 1};
const Standing kSilentNew{.stamp = 9};
const Standing kLongAgo{.ever_completed = true, .stamp = 2};
const Standing kTrickle{.frame_under_way = true, .received = 10, .held = 0, .stamp = 3};
const Standing kDocument{.frame_under_way = true, .received = 20 << 20, .held = 20 << 20, .stamp = 4};
const Standing kWorkingIdle{.recent_message = true, .ever_completed = true, .stamp = 5};
const Standing kWorkingDocument{.recent_message = true,
                                .ever_completed = true,
                                .frame_under_way = true,
                                .received = 8 << 20,
                                .held = 8 << 20,
                                .stamp = 6};

TEST(Standing, NewcomersTakeThePlaceOfWhatHasDoneLeastFirst) {
  // Each connection gives way before every one after it.
  const Standing order[] = {kSilentOld, kSilentNew, kLongAgo, kTrickle, kDocument, kWorkingIdle, kWorkingDocument};
  for (size_t i = 0; i < std::size(order); ++i) {
    for (size_t j = 0; j < std::size(order); ++j) {
      EXPECT_EQ(GivesWayBefore(order[i], order[j]), i < j) << i << " before " << j;
    }
  }
  EXPECT_EQ(RankName(RankOf(kSilentOld)), "no message completed");
  EXPECT_EQ(RankName(RankOf(kLongAgo)), "no recent message");
  EXPECT_EQ(RankName(RankOf(kDocument)), "receiving a frame");
  EXPECT_EQ(RankName(RankOf(kWorkingDocument)), "recent message");
}

TEST(Standing, TheFrameHoldingMostGivesWayButNeverTheWorkingLinkForAnother) {
  const Standing newcomer{.frame_under_way = true, .received = 1 << 20, .held = 1 << 20};
  const Standing attacker{.frame_under_way = true, .received = 127 << 20, .held = 127 << 20};
  const Standing smaller{.frame_under_way = true, .received = 512 << 10, .held = 512 << 10};
  const Standing working{
      .recent_message = true, .ever_completed = true, .frame_under_way = true, .received = 1 << 20, .held = 1 << 20};
  const struct {
    const char* name;
    Standing c, requester;
    size_t n;
    bool gives_way;
  } cases[] = {
      {"the largest holder for a small newcomer", attacker, newcomer, 10 << 20, true},
      {"not one that would hold less than the requester", smaller, newcomer, 256 << 10, false},
      {"not one holding as much as the requester would", newcomer, newcomer, 0, false},
      {"a working link never for a newcomer", kWorkingDocument, newcomer, 0, false},
      {"any other connection for a working link", smaller, working, 10 << 20, true},
      {"a working link for another one holding less", kWorkingDocument, working, 0, true},
      {"nothing held, nothing to give", kTrickle, newcomer, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(GivesWayForFrame(c.c, c.requester, c.n), c.gives_way) << c.name;
  EXPECT_TRUE(GivesWayForFrameBefore(attacker, smaller));
  EXPECT_TRUE(GivesWayForFrameBefore(smaller, kWorkingDocument));
}

}  // namespace
}  // namespace varnel::hl7::mllp::listener
