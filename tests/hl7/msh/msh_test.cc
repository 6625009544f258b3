/*
 * Builds MSH segments from a Configuration and compares their encoded text, then goes the other
 * way and reads a Configuration out of parsed headers. Most building tests start from Fixed(),
 * whose clock and message ID are constant, so whole lines can be compared. Others leave those
 * sources unset to exercise the defaults, including message IDs drawn by several threads at once.
 */
#include "hl7/msh/msh.h"

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/pinned_zone.h"

#include "hl7/parser/parser.h"
#include "hl7/types/dtm/dtm.h"
#include "hl7/writer/writer.h"
#include "util/clock.h"

namespace varnel::hl7::msh {
namespace {

using util::Time;
using util::Zone;

// The expected offsets, +0100 in March and +0200 in July, hold because the base class pins the
// local zone; on the machine's own zone they would vary.
class MSHTest : public ::varnel::testing::PinnedZoneTest {
 protected:
  static std::string Encode(const Segment& s) { return writer::DefaultEncoder.Encode(Message{s}); }

  // The 987 ms are there to be dropped: the header shows 20240315143005, with neither a fraction
  // nor rounding up to 06.
  static Configuration Fixed() {
    Configuration c;
    c.Clock = [] { return Time::FromCivil(2024, 3, 15, 14, 30, 5, 987'000'000, Zone::Local()); };
    c.MessageIDGenerator = [] { return "MSG1"; };
    return c;
  }
};

// Accepts 1 to 20 decimal digits without a leading zero, "0" itself excepted: "10" passes, "010"
// and "" do not.
bool IsMessageID(const std::string& id) {
  return !id.empty() && id.size() <= 20 && (id == "0" || id[0] != '0') &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST_F(MSHTest, Header) {
  Configuration c = Fixed();
  c.Version = "2.5";
  c.SendingApplication = parser::ParseFieldFromString("TRELVO");
  c.SendingFacility = parser::ParseFieldFromString("FAC^1.2.3^ISO");
  c.ReceivingApplication = parser::ParseFieldFromString("HIS");
  c.ReceivingFacility = parser::ParseFieldFromString("HOSP~WARD");
  c.PrincipalLanguage = "de";

  Segment s = c.MSH("SIU", "S12", "SIU_S12");
  // Index 0 holds the segment name, so field numbers equal indexes and the language in MSH-19
  // makes 20 entries.
  EXPECT_EQ(s.size(), 20u);
  EXPECT_EQ(Encode(s),
            "MSH|^~\\&|TRELVO|FAC^1.2.3^ISO|HIS|HOSP~WARD|20240315143005+0100||SIU^S12^SIU_S12|MSG1|"
            "P|2.5|||AL|NE|||de");
  EXPECT_EQ(s[4].Get(1)->size(), 3u);  // the facility's components, unchanged

  // Summer time is written with its own offset, not converted.
  c.Clock = [] { return Time::FromCivil(2024, 7, 1, 8, 0, 0, 0, Zone::Local()); };
  EXPECT_EQ(c.MSH("ADT", "A08", "ADT_A01").GetString(7, 1, 1, 1), "20240701080000+0200");
}

TEST_F(MSHTest, EmptyVersionAndLanguage) {
  Configuration c = Fixed();
  // The empty version keeps its place between delimiters, but with no language the line ends at
  // MSH-16: trailing empty fields are not written.
  EXPECT_EQ(Encode(c.MSH("ACK", "", "ACK")), "MSH|^~\\&|||||20240315143005+0100||ACK^^ACK|MSG1|P||||AL|NE");
  // Each part of the message type is one subcomponent, also when empty.
  const Segment s = c.MSH("ACK", "", "ACK");
  EXPECT_EQ(s[9][0].size(), 3u);
  EXPECT_EQ(s[9][0][1].size(), 1u);
}

TEST_F(MSHTest, DefaultSources) {
  Configuration c;
  // The stamp has whole seconds, so the lower bound must be cut as well: a header made at
  // 14:30:05.987 says 14:30:05, which lies before an uncut reading taken just earlier.
  const Time before = util::System().Now().Truncate(std::chrono::seconds(1));
  const Segment s = c.MSH("ADT", "A08", "ADT_A01");
  const Time after = util::System().Now();
  types::dtm::DTM stamp = types::dtm::ParseFromString(s.GetString(7, 1, 1, 1).value_or(""));
  EXPECT_EQ(stamp.Precision, types::dtm::PrecisionSecond);
  EXPECT_FALSE(stamp.Time.Before(before));
  EXPECT_FALSE(stamp.Time.After(after));
  EXPECT_TRUE(IsMessageID(s.GetString(10, 1, 1, 1).value_or(""))) << s.GetString(10, 1, 1, 1).value_or("");
}

TEST_F(MSHTest, SameSecondDifferentIDs) {
  Configuration c = Fixed();
  // A null generator selects the default one. The clock stays fixed, so the two IDs must differ
  // without help from the time stamp.
  c.MessageIDGenerator = nullptr;
  const Segment a = c.MSH("ADT", "A08", "ADT_A01");
  const Segment b = c.MSH("ADT", "A08", "ADT_A01");
  EXPECT_EQ(a.GetString(7, 1, 1, 1), b.GetString(7, 1, 1, 1));
  EXPECT_NE(a.GetString(10, 1, 1, 1), b.GetString(10, 1, 1, 1));
}

TEST_F(MSHTest, MessageIDsFromManyThreads) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<std::string>> drawn(kThreads);
  {
    // The jthreads join when this block ends, so the vectors are complete before they are read
    // below. Each thread appends to its own vector, which is why no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&drawn, t] {
        for (int i = 0; i < kEach; ++i) drawn[t].push_back(NextMessageID());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_TRUE(IsMessageID(id)) << id;
      all.insert(id);
    }
  }
  // The set drops duplicates, so 4 * 500 = 2000 entries means that no ID was drawn twice.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// A header without MSH-12 yields version 2.5, and "2.4&x^y" yields 2.4, its first subcomponent.
// The application and facility fields keep their components, as HOSP^1.2^ISO shows.
TEST_F(MSHTest, Parse) {
  struct Case {
    std::string msh;
    std::string version, sending_app, sending_fac, receiving_app, receiving_fac;
  } cases[] = {
      {"MSH|^~\\&|LAB|HOSP^1.2^ISO|APP|CLINIC|20240101120000||ADT^A08|123|P|2.3", "2.3", "LAB", "HOSP^1.2^ISO", "APP",
       "CLINIC"},
      {"MSH|^~\\&|LAB|HOSP|APP|CLINIC|20240101120000||ADT^A08|123|P", "2.5", "LAB", "HOSP", "APP", "CLINIC"},
      {"MSH|^~\\&|LAB", "2.5", "LAB", "", "", ""},
      {"MSH|^~\\&||||||||||2.4&x^y", "2.4", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msh);
    const Message m = parser::ParseMessage(c.msh);
    const Segment before = m[0];
    Configuration got = Parse(m[0]);
    EXPECT_EQ(got.Version, c.version);
    EXPECT_EQ(writer::WriteField(got.SendingApplication), c.sending_app);
    EXPECT_EQ(writer::WriteField(got.SendingFacility), c.sending_fac);
    EXPECT_EQ(writer::WriteField(got.ReceivingApplication), c.receiving_app);
    EXPECT_EQ(writer::WriteField(got.ReceivingFacility), c.receiving_fac);
    // Parse leaves both sources unset, so a header built from its result gets a fresh time and ID
    // rather than those of the parsed message.
    EXPECT_FALSE(got.Clock);
    EXPECT_FALSE(got.MessageIDGenerator);
    EXPECT_EQ(got.PrincipalLanguage, "");
    EXPECT_EQ(m[0].size(), before.size());
  }
}

}  // namespace
}  // namespace varnel::hl7::msh
