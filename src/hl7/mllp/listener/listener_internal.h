// Which connection of a listener gives way when a newcomer needs its place
// (the cap, no free descriptor, no thread) or a frame needs memory that
// others hold. Kept apart so that the order can be tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Order of its last activity (acceptance, a completed message): the lower,
  // the longer it has been idle.
  uint64_t stamp = 0;
};

// Classes in the order they give way to a newcomer: a connection that never
// completed a message, one whose last message is long ago, one receiving a
// frame, one with a recent message.
enum class Rank { kNothingYet = 0, kLongAgo = 1, kReceiving = 2, kWorking = 3 };

Rank RankOf(const Standing& s);

// The rank's name in log records ("no message completed", ...).
std::string_view RankName(Rank rank);

// Whether a gives way to a newcomer before b: the lower rank first; inside
// a rank the connection idle longest, except among those receiving a
// frame, where the one that has received least goes first.
bool GivesWayBefore(const Standing& a, const Standing& b);

// Whether c should give way so that the requester can take n more bytes of
// the frame budget: the one that holds the most gives way, but a working
// link never does for a connection that is not one, and a connection gives
// way for another of its kind only when it holds more than the other would
// after taking n.
bool GivesWayForFrame(const Standing& c, const Standing& requester, size_t n);

// Whether a gives way for a frame before b (both giving way): a connection
// that is not a working link first, then the one holding most.
bool GivesWayForFrameBefore(const Standing& a, const Standing& b);

}  // namespace varnel::hl7::mllp::listener
