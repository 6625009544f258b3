// The MSH header of every message the system originates, outgoing messages
// and acknowledgements alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "hl7/message.h"
#include "util/time.h"

namespace varnel::hl7::msh {

using Version = std::string;     // MSH-12
using ISO639Code = std::string;  // MSH-19

// Where outgoing builders obtain their headers.
class Factory {
 public:
  virtual ~Factory() = default;
  // A new MSH segment for the message type code^trigger^structure.
  virtual Segment MSH(std::string_view messageCode, std::string_view triggerEvent,
                      std::string_view messageStructure) const = 0;
};

// The next text of the process-wide message-id source: a pseudo-random
// unsigned 64-bit number in decimal, drawn under a lock.
std::string NextMessageID();

struct Configuration : Factory {
  // MSH-7; absent: the process's clock (local time).
  std::function<util::Time()> Clock;
  // MSH-10; absent: NextMessageID.
  std::function<std::string()> MessageIDGenerator;
  msh::Version Version;
  Field SendingApplication;    // MSH-3
  Field SendingFacility;       // MSH-4
  Field ReceivingApplication;  // MSH-5
  Field ReceivingFacility;     // MSH-6
  ISO639Code PrincipalLanguage;

  // Elements 0 to 19; MSH-1 and MSH-2 stay empty for the encoder to write,
  // MSH-18 for the encoder to set.
  Segment MSH(std::string_view messageCode, std::string_view triggerEvent,
              std::string_view messageStructure) const override;
};

// The configuration a received header describes: version (MSH-12, "2.5"
// when missing) and the sending and receiving application and facility.
Configuration Parse(const Segment& msh);

}  // namespace varnel::hl7::msh
