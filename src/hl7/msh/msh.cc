/*
 * Builds MSH segments for new messages and reads the reusable parts of a received one back into a
 * Configuration. Time and message id come from the configured functions when set, otherwise from
 * the system clock and a process-wide generator.
 */
#include "hl7/msh/msh.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "hl7/types/dtm/dtm.h"
#include "util/clock.h"

namespace varnel::hl7::msh {

namespace {

// Message ids need to be unlikely to repeat, not unpredictable.
class MessageIDSource {
 public:
  MessageIDSource()
      : rng_(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count())) {}

  std::string Next() {
    std::lock_guard lock(mu_);
    return std::to_string(rng_());
  }

 private:
  // Drawing a number changes the generator's state, so concurrent callers must take turns.
  std::mutex mu_;
  std::mt19937_64 rng_;
};

MessageIDSource& DefaultSource() {
  // Built and seeded once, on the first call; the language makes that initialization thread-safe.
  static MessageIDSource source;
  return source;
}

}  // namespace

std::string NextMessageID() { return DefaultSource().Next(); }

Segment Configuration::MSH(std::string_view messageCode, std::string_view triggerEvent,
                           std::string_view messageStructure) const {
  const util::Time now = Clock ? Clock() : util::System().Now();
  Segment s;
  // Reaching element 19 first gives the segment its full length; elements not set below stay
  // empty.
  s.At(19);
  s.At(0).SetString("MSH");
  s.At(3) = SendingApplication;
  s.At(4) = SendingFacility;
  s.At(5) = ReceivingApplication;
  s.At(6) = ReceivingFacility;
  s.At(7).SetString(types::dtm::New(now, types::dtm::PrecisionSecond).String());
  // For example ADT, A01 and ADT_A01 become the components of ADT^A01^ADT_A01.
  Repetition& type = s.At(9).At(1);
  type.At(1).SetString(std::string(messageCode));
  type.At(2).SetString(std::string(triggerEvent));
  type.At(3).SetString(std::string(messageStructure));
  s.At(10).SetString(MessageIDGenerator ? MessageIDGenerator() : NextMessageID());
  // In HL7, P marks production processing; AL below always asks for an accept acknowledgement, and
  // NE never for an application one.
  s.At(11).SetString("P");
  s.At(12).SetString(Version);
  s.At(15).SetString("AL");
  s.At(16).SetString("NE");
  s.At(19).SetString(PrincipalLanguage);
  return s;
}

// Sender and receiver are not swapped, so a caller answering the message must exchange them
// itself. Clock, id generator and language stay unset.
Configuration Parse(const Segment& msh) {
  Configuration c;
  c.Version = msh.GetString(12, 1, 1, 1).value_or("2.5");
  c.SendingApplication = msh.Get(3).value_or(Field());
  c.SendingFacility = msh.Get(4).value_or(Field());
  c.ReceivingApplication = msh.Get(5).value_or(Field());
  c.ReceivingFacility = msh.Get(6).value_or(Field());
  return c;
}

}  // namespace varnel::hl7::msh
