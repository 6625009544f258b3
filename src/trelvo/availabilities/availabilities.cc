/*
 * Copies free slots from a provider to the platform in an endless loop over appointment types and
 * date windows. For each window the slots are fetched, posted as a replacement, and followed by a
 * pause. The set of types is the state that changes: a type answered with ErrNotFound is erased,
 * and the loop ends once the set is empty. Other errors and the end of the context leave Run as
 * exceptions.
 */
#include "trelvo/availabilities/availabilities.h"

#include <algorithm>
#include <random>

#include "trelvo/api/calendar.h"
#include "util/errors.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "util/rest/client.h"

namespace varnel::trelvo::availabilities {

namespace {

int64_t fetchInt(int64_t value, int64_t fallback) { return value > 0 ? value : fallback; }

// Midnight of the time's calendar date, plus days, in the process's zone.
util::Time localMidnightPlusDays(const util::Time& local, int64_t days) {
  // Days are added to the calendar date, not as 24-hour spans, so a window still starts at
  // midnight after a clock change. This relies on FromCivil carrying surplus days over: January 28
  // plus 7 is passed as January 35 and means February 4.
  util::CivilTime c = local.Civil();
  return util::Time::FromCivil(c.year, c.month, c.day + static_cast<int>(days), 0, 0, 0, 0, util::Zone::Local());
}

[[noreturn]] void throwContextReason(const Context& ctx) {
  const Error* reason = ctx.Reason();
  throw reason != nullptr ? *reason : util::ErrCanceled;
}

}  // namespace

// Takes the numbers unchecked; NewUpdater replaces the non-positive ones first. Only the clock's
// address is kept, so the clock must outlive the Updater.
Updater::Updater(std::shared_ptr<ExternalAvailabilityProvider> provider, std::shared_ptr<api::AvailabilityAPI> platform,
                 std::set<std::string> appointmentTypes, int64_t rangeInDays, int64_t maxRangeInDays,
                 int64_t delayInMilliseconds, const util::Clock& clock)
    : provider_(std::move(provider)),
      platform_(std::move(platform)),
      appointment_types_(std::move(appointmentTypes)),
      range_in_days_(rangeInDays),
      max_range_in_days_(maxRangeInDays),
      delay_in_milliseconds_(delayInMilliseconds),
      clock_(&clock) {}

Updater NewUpdater(std::shared_ptr<ExternalAvailabilityProvider> provider,
                   std::shared_ptr<api::AvailabilityAPI> platform, std::set<std::string> appointmentTypes,
                   int64_t rangeInDays, int64_t maxRangeInDays, int64_t delayInMilliseconds, const util::Clock& clock) {
  return Updater(std::move(provider), std::move(platform), std::move(appointmentTypes),
                 fetchInt(rangeInDays, kDefaultRangeInDays), fetchInt(maxRangeInDays, kDefaultMaxRangeInDays),
                 fetchInt(delayInMilliseconds, kDefaultDelayInMilliseconds), clock);
}

std::vector<std::string> Updater::appointmentTypesInRandomOrder() const {
  std::vector<std::string> types(appointment_types_.begin(), appointment_types_.end());
  std::random_device seed;
  std::mt19937_64 generator((static_cast<uint64_t>(seed()) << 32) | seed());
  std::shuffle(types.begin(), types.end(), generator);
  return types;
}

void Updater::updateExternalAvailability(const Context& ctx, const std::string& appointmentType,
                                         const util::Time& start, const util::Time& end) {
  // Outside the try block, so a provider's error passes on unwrapped. Only the platform's error
  // gains the text below, and keeps its cause so that Run can still recognise ErrNotFound in it.
  std::vector<util::Time> slots = provider_->FreeSlots(ctx, appointmentType, start, end);
  try {
    platform_->PostExternalAppointmentTimeReplacement(ctx, appointmentType,
                                                      api::ExternalAppointmentSchedule{start, end, std::move(slots)});
  } catch (const Error& e) {
    throw errors::WithCause(
        "cannot post updated appointment availabilities for " + util::Quote(appointmentType) + ": " + e.Text(), e);
  }
}

void Updater::Run(const Context& ctx) {
  const auto delay = std::chrono::milliseconds(delay_in_milliseconds_);
  for (;;) {
    // Checked before each pass, because with no types left the loop would spin without ever
    // reaching the sleep.
    if (appointment_types_.empty()) return;
    // The loop walks a shuffled copy, so erasing from the set below neither disturbs the iteration
    // nor invalidates type.
    for (const std::string& type : appointmentTypesInRandomOrder()) {
      // Read anew for each type, so a long pass moves on with the date, yet fixed within a type so
      // that its windows join without gaps.
      const util::Time today = clock_->Now().Local();
      const util::Time end = localMidnightPlusDays(today, max_range_in_days_);
      // With 7 and 90 days the windows start at day 0, 7 and so on up to 84, and the last one ends
      // at day 91. A step of zero would never reach the end.
      for (int64_t day = 0;; day += range_in_days_) {
        const util::Time windowStart = localMidnightPlusDays(today, day);
        if (!windowStart.Before(end)) break;
        const util::Time windowEnd = localMidnightPlusDays(today, day + range_in_days_);
        try {
          updateExternalAvailability(ctx, type, windowStart, windowEnd);
        } catch (const Error& e) {
          if (!errors::Is(e, util::rest::ErrNotFound)) throw;
          // Unknown to one side: asking again would fail the same way until
          // someone changes the configuration, so the type rests until the
          // restart. A warning keeps the gap from going unseen (a base
          // address without its final "/" makes every type unknown).
          util::logging::LogWarn("appointment type dropped from free-slot syncing",
                                 {{"appointment_type", type}, {"error", e.Text()}});
          appointment_types_.erase(type);
          // Leaves the type's remaining windows and skips the delay.
          break;
        }
        if (!clock_->SleepFor(ctx, delay)) throwContextReason(ctx);
      }
    }
  }
}

}  // namespace varnel::trelvo::availabilities
