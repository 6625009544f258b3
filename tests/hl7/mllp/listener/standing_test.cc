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

// Whether c gives way so that the requester can take n more bytes.
struct FrameCase {
  const char* name;
  Standing c, requester;
  size_t n;
  bool gives_way;
};

template <size_t N>
void ExpectGivesWayForFrame(const FrameCase (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(GivesWayForFrame(c.c, c.requester, c.n), c.gives_way) << c.name;
}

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
  const FrameCase cases[] = {
      {"the largest holder for a small newcomer", attacker, newcomer, 10 << 20, true},
      {"not one that would hold less than the requester", smaller, newcomer, 256 << 10, false},
      {"not one holding as much as the requester would", newcomer, newcomer, 0, false},
      {"a working link never for a newcomer", kWorkingDocument, newcomer, 0, false},
      {"any other connection for a working link", smaller, working, 10 << 20, true},
      {"a working link for another one holding less", kWorkingDocument, working, 0, true},
      {"nothing held, nothing to give", kTrickle, newcomer, 0, false},
  };
  ExpectGivesWayForFrame(cases);
  EXPECT_TRUE(GivesWayForFrameBefore(attacker, smaller));
  EXPECT_TRUE(GivesWayForFrameBefore(smaller, kWorkingDocument));
}

TEST(Standing, TheAddressHoldingMostGivesWayFirstWhateverTheStanding) {
  // A newcomer's decision: an address holding many connections gives way
  // before one holding few, its working links before another's silent
  // connections; addresses holding the same keep the order of standings.
  Standing crowd_working = kWorkingDocument, crowd_silent = kSilentNew, few_silent = kSilentOld;
  crowd_working.address_connections = crowd_silent.address_connections = 999;
  few_silent.address_connections = 1;
  EXPECT_TRUE(GivesWayBefore(crowd_working, few_silent));
  EXPECT_TRUE(GivesWayBefore(crowd_silent, crowd_working));
  Standing equal_working = kWorkingIdle, equal_silent = kSilentNew;
  equal_working.address_connections = equal_silent.address_connections = 5;
  EXPECT_TRUE(GivesWayBefore(equal_silent, equal_working));
  // The newcomer itself, when its address (itself counted) holds more.
  EXPECT_TRUE(NewcomerGivesWay(1000, few_silent));
  EXPECT_FALSE(NewcomerGivesWay(1, crowd_working));
  EXPECT_FALSE(NewcomerGivesWay(5, equal_working));

  // A frame's decision, by the bytes of the budget each address holds.
  auto at = [](Standing s, std::string_view address, size_t address_held) {
    s.address = address;
    s.address_held = address_held;
    return s;
  };
  const Standing trickle_link{.recent_message = true,
                              .ever_completed = true,
                              .frame_under_way = true,
                              .received = 1200 << 10,
                              .held = 1200 << 10};
  const Standing newcomer{.frame_under_way = true, .received = 5 << 20, .held = 5 << 20};
  const FrameCase cases[] = {
      {"a working link of the address holding most, for a newcomer of another", at(trickle_link, "x", 240 << 20),
       at(newcomer, "h", 5 << 20), 256 << 10, true},
      {"not for a requester whose address would hold more", at(trickle_link, "x", 6 << 20), at(newcomer, "h", 6 << 20),
       256 << 10, false},
      {"the order of standings between addresses holding the same", at(kDocument, "x", 20 << 20),
       at(newcomer, "h", (20 << 20) - (256 << 10)), 256 << 10, true},
      {"the order of standings inside one address", at(trickle_link, "x", 240 << 20), at(newcomer, "x", 240 << 20),
       256 << 10, false},
      {"nothing held, nothing to give", at(kTrickle, "x", 240 << 20), at(newcomer, "h", 5 << 20), 0, false},
  };
  ExpectGivesWayForFrame(cases);
  EXPECT_TRUE(GivesWayForFrameBefore(at(trickle_link, "x", 240 << 20), at(kDocument, "y", 20 << 20)));
}

TEST(Standing, WhatHasDoneLeastGivesWayToAnyFrameFirst) {
  // A frame that trickles (past its pace), and answers that wait for a
  // reader (their message was handled).
  const Standing trickle{.recent_message = true,
                         .ever_completed = true,
                         .frame_under_way = true,
                         .received = 1200 << 10,
                         .held = 1200 << 10,
                         .slow = true,
                         .address = "x",
                         .address_held = 1200 << 10};
  const Standing answers{
      .recent_message = true, .ever_completed = true, .answers = 3 << 20, .address = "y", .address_held = 3 << 20};
  const Standing requester{
      .frame_under_way = true, .received = 9 << 20, .held = 9 << 20, .address = "h", .address_held = 9 << 20};
  Standing crowd = kDocument;
  crowd.address_held = 200 << 20;
  for (const Standing& least : {trickle, answers}) {
    SCOPED_TRACE(least.slow ? "trickle" : "answers");
    EXPECT_TRUE(DoneLeast(least));
    // Whatever its standing, its size and what its address holds.
    EXPECT_TRUE(GivesWayForFrame(least, requester, 256 << 10));
    Standing same_address = requester;
    same_address.address = least.address;
    same_address.recent_message = true;
    EXPECT_TRUE(GivesWayForFrame(least, same_address, 256 << 10));
    // Before every frame that keeps its pace, also of an address holding
    // more.
    EXPECT_TRUE(GivesWayForFrameBefore(least, crowd));
    EXPECT_FALSE(GivesWayForFrameBefore(crowd, least));
  }
  // Among them, the address holding most first, then the one holding most.
  EXPECT_TRUE(GivesWayForFrameBefore(answers, trickle));
  Standing more_answers = answers;
  more_answers.answers = 4 << 20;
  EXPECT_TRUE(GivesWayForFrameBefore(more_answers, answers));
  // A trickle that holds nothing has nothing to give.
  Standing empty = trickle;
  empty.held = 0;
  EXPECT_FALSE(GivesWayForFrame(empty, requester, 256 << 10));
}

TEST(Standing, PeersAreCountedByHostAndIPv6NetworkOf64) {
  EXPECT_EQ(PeerAddress("127.0.0.3:40312"), "127.0.0.3");
  EXPECT_EQ(PeerAddress("[2001:db8:1:2:3:4:5:6]:2575"), "2001:db8:1:2::/64");
  EXPECT_EQ(PeerAddress("[2001:db8:1:2:ffff::9]:1"), "2001:db8:1:2::/64");
  EXPECT_EQ(PeerAddress("[::1]:2575"), "::/64");
  EXPECT_EQ(PeerAddress("?"), "?");
}

}  // namespace
}  // namespace varnel::hl7::mllp::listener
