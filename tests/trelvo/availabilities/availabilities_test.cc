/*
 * Drives an Updater against a scripted double that stands on both sides at once: it answers the
 * requests for free slots and takes the posts that replace them. Run goes round its appointment
 * types window by window, asking for slots and posting what it got, so a script must end it,
 * either by having the last type dropped as not found or by another error. The double counts
 * requests per type when slots are asked for, and the posting side reads that same count. Time
 * comes from a manual clock, and the expected windows depend on the zone pinned by the fixture.
 */
#include "trelvo/availabilities/availabilities.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/errors.h"
#include "testing/fake_platform.h"
#include "testing/log_capture.h"
#include "testing/pinned_zone.h"
#include "trelvo/api/calendar.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/rest/client.h"
#include "util/time.h"

namespace varnel::trelvo::availabilities {
namespace availabilities_test {

using namespace std::chrono_literals;
using testing::CatchError;
using ::testing::ElementsAre;
using testing::TextOf;

// Unrelated to not found, so the updater has to pass it on instead of dropping the type.
const Error ErrStop{errors::kSentinel, "iMedOne is down"};

struct Window {
  std::string type;
  std::string start;  // RFC 3339 in UTC
  std::string end;
  friend bool operator==(const Window&, const Window&) = default;
};

// Both sides at once: records every window asked for and posted, and fails
// by a script per type (on the nth request of the type, counted from 1).
class Recorder final : public ExternalAvailabilityProvider, public testing::FakePlatform {
 public:
  Recorder() {
    // The callback captures this, so a Recorder has to stay where it was built; the tests create
    // it in place with make_shared.
    post_external_appointment_time_replacement = [this](const Context&, const std::string& type,
                                                        const api::ExternalAppointmentSchedule& s) {
      // The count was already raised by the request for slots that came before this post, so "from
      // 1" refuses the post of the first window. The count() test has to come first: operator[]
      // would insert 0 for an unscripted type, and every post would then be refused.
      if (notFoundOnReplaceFrom.count(type) && count_[type] >= notFoundOnReplaceFrom[type]) {
        throw util::rest::ErrNotFound;
      }
      // Reached only by accepted posts, so refused ones leave no trace in posted.
      posted.push_back({{type, s.StartsAt.UTC().RFC3339(), s.EndsAt.UTC().RFC3339()}, s.Times});
    };
  }

  std::vector<util::Time> slots;
  std::map<std::string, int> notFoundOnFreeSlotsFrom;  // type -> nth request
  std::map<std::string, int> notFoundOnReplaceFrom;
  std::map<std::string, int> stopOn;
  std::vector<Window> asked;
  std::vector<std::pair<Window, std::vector<util::Time>>> posted;

  std::vector<util::Time> FreeSlots(const Context&, const std::string& type, const util::Time& start,
                                    const util::Time& end) override {
    // Recorded before any scripted failure, so a request that fails is in asked as well. A type
    // dropped after 13 good windows therefore shows 14 requests but 13 posts.
    asked.push_back({type, start.UTC().RFC3339(), end.UTC().RFC3339()});
    const int n = ++count_[type];
    if (stopOn.count(type) && n >= stopOn[type]) throw ErrStop;
    if (notFoundOnFreeSlotsFrom.count(type) && n >= notFoundOnFreeSlotsFrom[type]) {
      // Wrapped here but thrown bare by the posting side: the updater has to recognise not found
      // in both forms.
      throw errors::Wrap(util::rest::ErrNotFound, "error fetching free slots");
    }
    return slots;
  }

 private:
  std::map<std::string, int> count_;
};

util::Time At(const char* rfc3339) { return util::Time::ParseRFC3339(rfc3339); }

// Local midnight depends on the pinned zone; the expected values below are an hour ahead of UTC in
// winter and two in summer.
class UpdaterTest : public testing::PinnedZoneTest {};

// The range is the length of a window and max the span to cover, both in days. Windows are added
// until the span is covered, so their number is max / range rounded up: 90 / 7 gives 13 windows,
// or 91 days, and 14 January plus 91 days is midnight on 15 April, 22:00 UTC the day before.
struct WindowCase {
  const char* name;
  const char* now;
  int64_t range;
  int64_t max;
  size_t windows;
  Window first;
  std::string lastEnd;
};

// One pass over one type: the type is dropped on its first request of the
// second pass, so Run returns.
TEST_F(UpdaterTest, WindowsRunFromLocalMidnightInCalendarDays) {
  const WindowCase cases[] = {
      {"defaults 7 of 90: 13 windows, the last one day past the end",
       "2026-01-14T10:00:00+01:00",
       7,
       90,
       13,
       {"T", "2026-01-13T23:00:00Z", "2026-01-20T23:00:00Z"},
       "2026-04-14T22:00:00Z"},
      {"zero and less are the defaults",
       "2026-01-14T10:00:00+01:00",
       0,
       -5,
       13,
       {"T", "2026-01-13T23:00:00Z", "2026-01-20T23:00:00Z"},
       "2026-04-14T22:00:00Z"},
      {"30 of 90: three windows",
       "2026-01-14T00:30:00+01:00",
       30,
       90,
       3,
       {"T", "2026-01-13T23:00:00Z", "2026-02-12T23:00:00Z"},
       "2026-04-13T22:00:00Z"},
      {"100 of 90: one window",
       "2026-01-14T23:59:59+01:00",
       100,
       90,
       1,
       {"T", "2026-01-13T23:00:00Z", "2026-04-23T22:00:00Z"},
       "2026-04-23T22:00:00Z"},
      {"a window into summer time is 167 hours",
       "2026-03-25T12:00:00+01:00",
       7,
       7,
       1,
       {"T", "2026-03-24T23:00:00Z", "2026-03-31T22:00:00Z"},
       "2026-03-31T22:00:00Z"},
      {"a window into winter time is 169 hours",
       "2026-10-22T12:00:00+02:00",
       7,
       7,
       1,
       {"T", "2026-10-21T22:00:00Z", "2026-10-28T23:00:00Z"},
       "2026-10-28T23:00:00Z"},
      {"the local date counts, not UTC's",
       "2026-07-01T00:10:00+02:00",
       7,
       7,
       1,
       {"T", "2026-06-30T22:00:00Z", "2026-07-07T22:00:00Z"},
       "2026-07-07T22:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto recorder = std::make_shared<Recorder>();
    recorder->slots = {At("2026-01-15T08:00:00Z"), At("2026-01-15T07:30:00Z")};
    // One request more than the first pass needs, which makes it the first request of the second
    // pass.
    recorder->notFoundOnFreeSlotsFrom["T"] = static_cast<int>(c.windows) + 1;
    util::ManualClock clock(At(c.now));
    // Run sleeps on the test's own thread, so nobody else could move the clock; the delays have to
    // pass by themselves.
    clock.SetAutoAdvance(true);
    const auto start = clock.Steady();
    // The delay of 0 asks for the default, which the elapsed time below shows to be 1000 ms.
    Updater updater = NewUpdater(recorder, recorder, {"T"}, c.range, c.max, 0, clock);
    EXPECT_EQ(TextOf(CatchError([&] { updater.Run(Context::Background()); })), "<no error>");
    // Both sizes are asserted, not just expected, because the checks below index into these
    // vectors.
    ASSERT_EQ(recorder->asked.size(), c.windows + 1);
    ASSERT_EQ(recorder->posted.size(), c.windows);
    EXPECT_EQ(recorder->asked.front(), c.first);
    EXPECT_EQ(recorder->asked[c.windows - 1].end, c.lastEnd);
    // Each window starts where the one before it ended, with neither gap nor overlap, also across
    // a clock change.
    for (size_t i = 1; i < c.windows; ++i) EXPECT_EQ(recorder->asked[i].start, recorder->asked[i - 1].end);
    // Each window is posted as asked, with the slots in the order received.
    for (size_t i = 0; i < c.windows; ++i) {
      EXPECT_EQ(recorder->posted[i].first, recorder->asked[i]);
      EXPECT_EQ(recorder->posted[i].second, recorder->slots);
    }
    // The default delay after every window, none after the dropped type.
    EXPECT_EQ(clock.Steady() - start, std::chrono::milliseconds(1000) * c.windows);
    EXPECT_TRUE(updater.AppointmentTypes().empty());
  }
}

// Not found from either side drops the type after one request; the others
// go on until one fails otherwise, and that failure ends the run as it is.
TEST_F(UpdaterTest, AnUnknownTypeIsAskedOnceAndDroppedWhileTheOthersGoOn) {
  for (bool onReplace : {false, true}) {
    SCOPED_TRACE(onReplace ? "the platform does not know it" : "the provider does not know it");
    testing::LogCapture logs;
    auto recorder = std::make_shared<Recorder>();
    (onReplace ? recorder->notFoundOnReplaceFrom : recorder->notFoundOnFreeSlotsFrom)["gone"] = 1;
    // With 7 of 7 days a pass is one window per type, so B fails in the third pass.
    recorder->stopOn["B"] = 3;
    util::ManualClock clock(At("2026-01-14T10:00:00Z"));
    clock.SetAutoAdvance(true);
    Updater updater = NewUpdater(recorder, recorder, {"A", "B", "gone"}, 7, 7, 5, clock);
    ErrorPtr err = CatchError([&] { updater.Run(Context::Background()); });
    ASSERT_TRUE(err);
    // The failure has to come out unwrapped, unlike a refused post, which gains a text naming the
    // type.
    EXPECT_TRUE(errors::IsExactly(*err, ErrStop)) << err->Text();
    std::map<std::string, int> asks;
    for (const auto& w : recorder->asked) ++asks[w.type];
    EXPECT_EQ(asks["gone"], 1);
    EXPECT_EQ(asks["B"], 3);
    // A has been through two full passes by then; whether its third request comes before B's
    // failure is left open.
    EXPECT_GE(asks["A"], 2);
    EXPECT_EQ(updater.AppointmentTypes(), (std::set<std::string>{"A", "B"}));
    auto warnings = logs.Named("appointment type dropped from free-slot syncing");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, util::logging::Level::Warn);
    EXPECT_EQ(testing::AttrText(warnings[0], "appointment_type"), "gone");
  }
}

TEST_F(UpdaterTest, APlatformRefusalNamesTheTypeAndKeepsTheCause) {
  const Error refused{errors::kSentinel, "status 422"};
  auto refusing = std::make_shared<testing::FakePlatform>();
  refusing->post_external_appointment_time_replacement =
      [&](const Context&, const std::string&, const api::ExternalAppointmentSchedule&) { throw refused; };
  auto recorder = std::make_shared<Recorder>();
  util::ManualClock clock(At("2026-01-14T10:00:00Z"));
  // The clock needs no automatic advance here, since the first post fails before any delay is due.
  // The quotes in the type name show that the message escapes them.
  Updater updater = NewUpdater(recorder, refusing, {"Typ \"1\""}, 7, 7, 5, clock);
  ErrorPtr err = CatchError([&] { updater.Run(Context::Background()); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), R"(cannot post updated appointment availabilities for "Typ \"1\"": status 422)");
  EXPECT_TRUE(errors::Is(*err, refused));
}

TEST_F(UpdaterTest, NoTypesEndsAtOnce) {
  auto recorder = std::make_shared<Recorder>();
  util::ManualClock clock(At("2026-01-14T10:00:00Z"));
  Updater updater = NewUpdater(recorder, recorder, {}, 7, 90, 5, clock);
  // The background context does not end, so Run can return only because there is no type to serve.
  updater.Run(Context::Background());
  EXPECT_TRUE(recorder->asked.empty());
}

}  // namespace availabilities_test
}  // namespace varnel::trelvo::availabilities
