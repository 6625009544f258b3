// Which connection of a listener gives way when a newcomer needs its place
// (the cap, no free descriptor, no thread) or a frame needs memory that
// others hold. Kept apart so that the order can be tested on its own.
//
// Every decision looks first at the peer addresses: the address that holds
// the most (connections for a newcomer, bytes of the frame budget for a
// frame) gives way before one that holds less, whatever the standing of its
// connections, so that one client cannot buy the protections of the order
// below by opening many connections that each do a little. Inside an
// address, and between addresses that hold the same, the order of the
// standings applies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::hl7::mllp::listener {

// How a connection stands, as the listener sees it at one moment.
struct Standing {
  // A message of its was handled within the last ten minutes (by default):
  // the hospital's working link.
  bool recent_message = false;
  // It ever completed a message.
  bool ever_completed = false;
  // It is receiving a frame (which ends it when it makes no progress for
  // the stall limit).
  bool frame_under_way = false;
  // Bytes of that frame received so far.
  size_t received = 0;
  // Bytes of the frame budget that frame holds.
  size_t held = 0;
  // That frame has taken longer than the pace limit for its last 64 KiB:
  // it trickles.
  bool slow = false;
  // Bytes of the frame budget that its answers hold while they are
  // written: its message was handled.
  size_t answers = 0;
  // Order of its last activity (acceptance, a completed message): the lower,
  // the longer it has been idle.
  uint64_t stamp = 0;
  // Its peer address (see PeerAddress), and what all connections of that
  // address hold: connections, and bytes of the frame budget.
  std::string_view address = {};
  size_t address_connections = 0;
  size_t address_held = 0;
};

// The address by which the listener counts what a peer holds: the host of
// "host:port", for IPv6 its /64 network (a single host commonly holds a
// whole /64 and may use any address of it).
std::string PeerAddress(std::string_view peer);

// Classes in the order they give way to a newcomer: a connection that never
// completed a message, one whose last message is long ago, one receiving a
// frame, one with a recent message.
enum class Rank { kNothingYet = 0, kLongAgo = 1, kReceiving = 2, kWorking = 3 };

Rank RankOf(const Standing& s);

// The rank's name in log records ("no message completed", ...).
std::string_view RankName(Rank rank);

// Whether a gives way to a newcomer before b: a connection of the address
// holding more connections first; then the lower rank; inside a rank the
// connection idle longest, except among those receiving a frame, where the
// one that has received least goes first.
bool GivesWayBefore(const Standing& a, const Standing& b);

// Whether the newcomer, whose address holds newcomer_connections (itself
// counted), gives way itself rather than the connection first in the order
// above: when its address holds more connections than that one's.
bool NewcomerGivesWay(size_t newcomer_connections, const Standing& first);

// Whether a connection has done least of all while the frame budget is
// short: its frame trickles (it is past its pace), or its message was
// handled and only unwritten answers hold the budget (they only wait for a
// reader).
bool DoneLeast(const Standing& s);

// Whether c should give way so that the requester, which is reading, can
// take n more bytes of the frame budget. One that has done least gives
// way to any frame, wherever either comes from. Otherwise, between
// different addresses, the one that would hold more (the requester's after
// taking n) gives way. Inside an address, or between addresses that hold
// the same: a working link never gives way for a connection that is not
// one, and a connection gives way for another of its kind only when it
// holds more than the other would after taking n. A connection that holds
// nothing has nothing to give.
bool GivesWayForFrame(const Standing& c, const Standing& requester, size_t n);

// Whether a gives way for a frame before b (both giving way): one that has
// done least first, then a connection of the address holding more, then
// (among those that have done least) the one holding most, else one that
// is not a working link, then the one holding most.
bool GivesWayForFrameBefore(const Standing& a, const Standing& b);

}  // namespace varnel::hl7::mllp::listener
