// Keeps the platform's external availabilities filled from another
// system's free slots: type by type, window by window over the coming days,
// the free slots of the window replace what the platform holds for it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "trelvo/api/roles.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/time.h"

namespace varnel::trelvo::availabilities {

using util::Context;

inline constexpr int64_t kDefaultRangeInDays = 7;
inline constexpr int64_t kDefaultMaxRangeInDays = 90;
inline constexpr int64_t kDefaultDelayInMilliseconds = 1000;

// Where the free slots come from. Failures are thrown; an appointment type
// the other side does not know throws (or wraps) the REST client's
// ErrNotFound.
class ExternalAvailabilityProvider {
 public:
  virtual ~ExternalAvailabilityProvider() = default;
  // The start times of the free slots of the type in [start, end).
  virtual std::vector<util::Time> FreeSlots(const Context& ctx, const std::string& appointmentType,
                                            const util::Time& start, const util::Time& end) = 0;
};

class Updater {
 public:
  // Passes over the types in a fresh random order, again and again: each
  // type's windows start at today's local midnight and follow each other
  // every range of calendar days until the maximum range is covered (the
  // last one may reach past it), with the delay after every window. A type
  // that either side does not know is dropped for good (with a warning
  // record) and the next one follows at once. Returns when no type is left;
  // throws another failure, or the context's reason when it ends.
  void Run(const Context& ctx);

  // The types still synced.
  const std::set<std::string>& AppointmentTypes() const { return appointment_types_; }

 private:
  friend Updater NewUpdater(std::shared_ptr<ExternalAvailabilityProvider>, std::shared_ptr<api::AvailabilityAPI>,
                            std::set<std::string>, int64_t, int64_t, int64_t, const util::Clock&);
  Updater(std::shared_ptr<ExternalAvailabilityProvider> provider, std::shared_ptr<api::AvailabilityAPI> platform,
          std::set<std::string> appointmentTypes, int64_t rangeInDays, int64_t maxRangeInDays,
          int64_t delayInMilliseconds, const util::Clock& clock);

  std::vector<std::string> appointmentTypesInRandomOrder() const;
  void updateExternalAvailability(const Context& ctx, const std::string& appointmentType, const util::Time& start,
                                  const util::Time& end);

  std::shared_ptr<ExternalAvailabilityProvider> provider_;
  std::shared_ptr<api::AvailabilityAPI> platform_;
  std::set<std::string> appointment_types_;
  int64_t range_in_days_;
  int64_t max_range_in_days_;
  int64_t delay_in_milliseconds_;
  const util::Clock* clock_;
};

// A range, maximum or delay of zero or less is taken as its default (7
// days, 90 days, 1000 milliseconds): the window loop needs positive values.
Updater NewUpdater(std::shared_ptr<ExternalAvailabilityProvider> provider,
                   std::shared_ptr<api::AvailabilityAPI> platform, std::set<std::string> appointmentTypes,
                   int64_t rangeInDays, int64_t maxRangeInDays, int64_t delayInMilliseconds,
                   const util::Clock& clock = util::System());

}  // namespace varnel::trelvo::availabilities
