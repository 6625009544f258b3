/*
 * Checks how audit records of the calendar feed are read, compared and asked for. JSON texts are
 * decoded into entries and details, with malformed actions and block lists expected to fail with a
 * precise message. The block comparison runs from a table of before and after lists, each wrapped
 * into a complete detail and reduced to short strings for matching. The feed query tests fix both
 * the time and the process time zone, because the query writes its start in the local offset.
 */
#include "trelvo/api/audit.h"
#include "trelvo/api/audit_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "testing/errors.h"
#include "testing/pinned_zone.h"
#include "trelvo/api/api_testing.h"
#include "util/clock.h"
#include "util/json/json.h"

namespace varnel::trelvo::api {
// Helpers named per file: the test files of a module may share one unit.
namespace audit_test {

using util::json::Decode;
using namespace apitest;  // NOLINT: the shared helpers of these tests

CalendarAuditDetail ReadDetail(const std::string& json) {
  CalendarAuditDetail d;
  Decode(json, d);
  return d;
}

// The resource cross-references of blocks, for compact comparisons.
std::vector<std::string> Xrefs(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  // A block without a start time leaves nothing after the sign, so the appointment's own block
  // below reads "OWN@".
  for (const auto& b : blocks) out.push_back(b.ResourceXref + "@" + (b.StartsAt ? b.StartsAt->RFC3339() : ""));
  return out;
}

// ---- Actions ----

TEST(AuditActionTest, OnlyTheFourActionsRead) {
  for (const AuditAction& a : {AuditActionCreate, AuditActionUpdate, AuditActionDestroy, AuditActionReschedule}) {
    AuditEntry e;
    // The ids go in as JSON numbers and are compared as text, so 17 has to come back as "17".
    Decode(R"({"action": ")" + a.String() + R"(", "event_id": 4, "id": 17, "created_at": "2024-03-05T14:00:00Z"})", e);
    EXPECT_EQ(e.action, a);
    EXPECT_EQ(e.id.String(), "17");
    EXPECT_EQ(e.event_id.String(), "4");
  }
  // The action is raw JSON spliced into the entry, so strings carry their own quotes. Values that
  // are not strings, such as 3, null or an array, are reported as the empty text.
  struct Case {
    const char* action;
    const char* want;
  } cases[] = {
      {R"("Create")", R"(api: unexpected audit action: "Create")"},
      {R"("dele\nted")", R"(api: unexpected audit action: "dele\nted")"},
      {R"("")", R"(api: unexpected audit action: "")"},
      {"3", R"(api: unexpected audit action: "")"},
      {"null", R"(api: unexpected audit action: "")"},
      {R"(["create"])", R"(api: unexpected audit action: "")"},
  };
  for (const auto& c : cases) {
    RootList<AuditEntry> list;
    auto err = testing::CatchError([&] {
      // The first entry is valid, so the error shows that one bad action fails the list instead of
      // being skipped.
      Decode(std::string(R"({"root": [{"id": 1, "action": "create"}, {"action": )") + c.action + "}]}", list);
    });
    ASSERT_TRUE(err) << c.action;
    EXPECT_TRUE(ChainContains(*err, c.want)) << err->Text();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(err->Text().rfind("json: ", 0), 0u) << err->Text();
  }
  // An entry without an action reads, with no action.
  AuditEntry e;
  // A missing action is accepted, whereas an explicit null is refused in the table above.
  Decode(R"({"id": 1})", e);
  EXPECT_TRUE(e.action.Empty());
}

// ---- The detail and its blocks ----

TEST(CalendarAuditDetailTest, ReadsTheAppointmentAttendantAndBothStates) {
  const CalendarAuditDetail d = ReadDetail(
      R"({"action": "reschedule", "appointment": {"id": 7, "kind": "memo", "blocks": [{"id": 1, "resource_xref": "R"}],)"
      R"( "attendant": {"id": "p1", "data": "AES2:k1:x"}},)"
      R"( "attribute_changes": {"before": {"attendant_state": "waiting", "duration": 1800, "blocks": []},)"
      R"( "after": {"attendant_state": "done", "blocks": null}}})");
  EXPECT_EQ(d.Action, AuditActionReschedule);
  EXPECT_EQ(d.Appointment.Kind, "memo");
  EXPECT_EQ(d.Appointment.Blocks.size(), 1u);
  ASSERT_TRUE(d.Appointment.attendant.has_value());
  EXPECT_EQ(d.Appointment.attendant->ID.String(), "p1");
  EXPECT_EQ(d.Changes.Before.AttendantState, "waiting");
  EXPECT_EQ(d.Changes.Before.duration, 1800);
  // An empty list counts as blocks being given, while null on the other side counts as none.
  EXPECT_TRUE(d.Changes.Before.HasBlocks());
  EXPECT_FALSE(d.Changes.After.HasBlocks());
  EXPECT_EQ(ReadDetail("{}"), CalendarAuditDetail{});

  AuditChange c;
  Decode(R"({"blocks": [{"id": 1}]})", c);
  EXPECT_TRUE(c.HasBlocks());
  Decode(R"({})", c);
  AuditChange absent;
  Decode(R"({"kind": "x"})", absent);
  EXPECT_FALSE(absent.HasBlocks());
  auto err = testing::CatchError([] {
    AuditChange bad;
    // An object in place of the list is an error that names the member, not an absent list.
    Decode(R"({"blocks": {"id": 1}})", bad);
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(ChainContains(*err, R"(member "blocks")")) << err->Text();
}

TEST(CalendarAuditDetailTest, BlocksBeforeAfter) {
  // R1 at 14:00 UTC, written in several ways.
  const std::string r1 = R"({"id": 1, "resource_xref": "R1", "starts_at": "2024-03-05T14:00:00Z"})";
  const std::string r1Millis = R"({"id": 1, "resource_xref": "R1", "starts_at": "2024-03-05T14:00:00.000Z"})";
  // The same instant as r1 in another offset. It must count as a different start, while added zero
  // milliseconds must not.
  const std::string r1Offset = R"({"id": 1, "resource_xref": "R1", "starts_at": "2024-03-05T15:00:00+01:00"})";
  const std::string r2 = R"({"id": 2, "resource_xref": "R2", "starts_at": "2024-03-05T14:00:00Z"})";
  // Keeps id 2 of r2 but changes the resource, so a match on the id alone would wrongly call it
  // unchanged.
  const std::string moved = R"({"id": 2, "resource_xref": "R3", "starts_at": "2024-03-05T14:00:00Z"})";
  const std::string own = R"({"id": 9, "resource_xref": "OWN"})";
  struct Case {
    const char* name;
    std::string before;  // the "blocks" member, or "" for none
    std::string after;
    std::vector<std::string> removed, added, unchanged;
  } cases[] = {
      {".000Z is Z", "[" + r1 + "]", "[" + r1Millis + "]", {}, {}, {"R1@2024-03-05T14:00:00Z"}},
      {"+01:00 is not Z",
       "[" + r1 + "]",
       "[" + r1Offset + "]",
       {"R1@2024-03-05T14:00:00Z"},
       {"R1@2024-03-05T15:00:00+01:00"},
       {}},
      {"a moved block is removed and added",
       "[" + r1 + "," + r2 + "]",
       "[" + moved + "," + r1 + "]",
       {"R2@2024-03-05T14:00:00Z"},
       {"R3@2024-03-05T14:00:00Z"},
       {"R1@2024-03-05T14:00:00Z"}},
      {"equal lists: unchanged is after",
       "[" + r2 + "," + r1 + "]",
       "[" + r1 + "," + r2 + "]",
       {},
       {},
       {"R1@2024-03-05T14:00:00Z", "R2@2024-03-05T14:00:00Z"}},
      {"duplicates stay",
       "[" + r1 + "," + r1 + "]",
       "[" + r2 + "," + r2 + "]",
       {"R1@2024-03-05T14:00:00Z", "R1@2024-03-05T14:00:00Z"},
       {"R2@2024-03-05T14:00:00Z", "R2@2024-03-05T14:00:00Z"},
       {}},
      {"only added", "[]", "[" + r1 + "]", {}, {"R1@2024-03-05T14:00:00Z"}, {}},
      {"both empty: the appointment's blocks", "[]", "[]", {}, {}, {"OWN@"}},
      {"both absent: the appointment's blocks", "", "", {}, {}, {"OWN@"}},
      {"both null: the appointment's blocks", "null", "null", {}, {}, {"OWN@"}},
  };
  for (const auto& c : cases) {
    // Keeps absent and null apart: "" becomes {} and "null" becomes {"blocks": null}.
    auto member = [](const std::string& blocks) { return blocks.empty() ? "{}" : R"({"blocks": )" + blocks + "}"; };
    // The appointment carries the own block in each case, so its absence from the other results
    // shows that one filled side is enough to prevent the fallback.
    const CalendarAuditDetail d = ReadDetail(R"({"action": "update", "appointment": {"blocks": [)" + own +
                                             R"(]}, "attribute_changes": {"before": )" + member(c.before) +
                                             R"(, "after": )" + member(c.after) + "}}");
    const BlockChanges got = d.BlocksBeforeAfter();
    // Whole vectors are compared, so order and repeats matter as well as membership.
    EXPECT_EQ(Xrefs(got.removed), c.removed) << c.name;
    EXPECT_EQ(Xrefs(got.added), c.added) << c.name;
    EXPECT_EQ(Xrefs(got.unchanged), c.unchanged) << c.name;
  }
}

// ---- The feed query ----

// Sets TZ for one test and restores the one before.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied at once, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes it rather than setting
  // an empty one.
  std::optional<std::string> old_;
};

using CalendarAuditsTest = testing::PinnedZoneTest;

// The start lies 24 hours back, drops fractions and uses the offset valid on that day:
// 08:30:15.75Z gives 10:30:15+02:00 a day earlier, and 12:00+01:00 after the autumn change gives
// 13:00+02:00. With an index, no time is sent.
TEST_F(CalendarAuditsTest, VariablesFromTheIndexOrADayBeforeNow) {
  const util::ManualClock clock(At("2024-07-10T08:30:15.75Z"));
  EXPECT_EQ(CalendarAuditsVariables("", clock.Now()),
            (util::urlutil::Variables{{"id", "0"}, {"after", "2024-07-09T10:30:15+02:00"}}));
  EXPECT_EQ(CalendarAuditsVariables("17", clock.Now()), (util::urlutil::Variables{{"id", "17"}}));
  // A day before the change back to winter time is in summer time.
  EXPECT_EQ(CalendarAuditsVariables("", At("2024-10-27T12:00:00+01:00")).at("after"), "2024-10-26T13:00:00+02:00");
}

TEST_F(CalendarAuditsTest, UTCLocalZoneWritesZ) {
  ZoneGuard zone("UTC0");
  // 08:30:15+02:00 is 06:30:15 in UTC, and a zero offset is written as Z, not +00:00.
  EXPECT_EQ(CalendarAuditsVariables("", At("2024-07-10T08:30:15+02:00")).at("after"), "2024-07-09T06:30:15Z");
}

}  // namespace audit_test
}  // namespace varnel::trelvo::api
