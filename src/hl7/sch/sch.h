// The SCH segment (schedule activity information) of scheduling messages.
#pragma once

#include "hl7/message.h"
#include "hl7/types/tq/tq.h"

namespace varnel::hl7::sch {

// A view of an SCH segment; it must not outlive the message.
class UnparsedSCH {
 public:
  explicit UnparsedSCH(Segment& segment) : segment_(&segment) {}

  // The first repetition of SCH-11. The segment is grown to SCH-11, and
  // SCH-11 given one empty repetition when it has none, so that the view
  // always has a place to look at.
  types::tq::UnparsedTQ TimingQuantity();

  Segment& segment() const { return *segment_; }

 private:
  Segment* segment_;
};

}  // namespace varnel::hl7::sch
