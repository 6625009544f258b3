// The timing quantity (HL7 data type TQ) as far as the system reads it: the
// start and end of an appointment.
#pragma once

#include <optional>

#include "hl7/message.h"
#include "util/time.h"

namespace varnel::hl7::types::tq {

// A view of one repetition of a TQ field inside a message; it copies
// nothing and must not outlive the message.
class UnparsedTQ {
 public:
  explicit UnparsedTQ(const Repetition& repetition) : repetition_(&repetition) {}

  // TQ.4 and TQ.5 read as timestamps in the local zone. Empty text and text
  // that is no timestamp both give no time.
  std::optional<util::Time> StartTime() const;
  std::optional<util::Time> EndTime() const;

  const Repetition& repetition() const { return *repetition_; }

 private:
  const Repetition* repetition_;
};

}  // namespace varnel::hl7::types::tq
