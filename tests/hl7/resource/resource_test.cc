/*
 * Checks the values read from the resource segments AIG, AIL and AIP: platform id,
 * cross-reference, deletion flag, duration and start time. A helper parses one segment behind a
 * minimal MSH and picks the reader for its type, so the tests call the common ResourceReader
 * interface and differ mainly in segment text. The three types keep some of the same values in
 * different fields, which is why the tables mix them. Missing values come back as empty text or
 * nullopt, while malformed durations and times throw.
 */
#include "hl7/resource/resource.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "testing/pinned_zone.h"

#include "hl7/parser/parser.h"
#include "util/errors.h"

namespace varnel::hl7::resource {
namespace {

using namespace std::chrono_literals;
using util::Time;
using util::Zone;

const std::string kN = "99TRELVO-RESOURCE";
const std::string kU = DefaultAssigningAuthority.UniversalId;

// One resource segment parsed from text, with the reader its type calls for.
class Resource {
 public:
  Resource(const std::string& segment, std::vector<std::string> names = {kN})
      : message_(parser::ParseMessage("MSH|^~\\&|A\r" + segment)) {
    const Segment& s = message_[1];
    if (s.Type() == "AIG") {
      reader_ = std::make_unique<UnparsedAIG>(s, std::move(names));
    } else if (s.Type() == "AIL") {
      reader_ = std::make_unique<UnparsedAIL>(s, std::move(names));
    } else {
      reader_ = std::make_unique<UnparsedAIP>(NewUnparsedAIP(s, std::move(names)));
    }
  }
  const ResourceReader* operator->() const { return reader_.get(); }

 private:
  // Must stay above reader_: members are destroyed in reverse order, so the reader goes before the
  // message whose segment it was made from.
  Message message_;
  std::unique_ptr<ResourceReader> reader_;
};

// A segment with resource R1 and the given fields set.
std::string Seg(const std::string& type, std::map<int, std::string> fields) {
  fields[1] = "1";
  fields[3] = "R1";
  std::string out = type;
  // Indexing fills the gaps with empty fields below the last key, so the bound stays put: {{9,
  // "15"}} for AIP gives AIP|1||R1||||||15.
  for (int i = 1; i <= fields.rbegin()->first; ++i) out += "|" + fields[i];
  return out;
}

using ResourceTest = ::varnel::testing::PinnedZoneTest;

TEST_F(ResourceTest, IDAndXref) {
  // An authority is ours when its universal id is kU and its type is URI. AIL has the authored id
  // in component 10 with the authority in subcomponents 2 to 4; AIP has the id in component 1 and
  // the authority in component 9.
  struct Case {
    std::string segment;
    std::string id, xref;
    // For an AIG, a hit of component 3 in this list makes component 1 the platform id; a miss
    // leaves it as the cross-reference. R1^Room^99TRELVO-RESOURCE gives id R1 by default, but
    // cross-reference R1 with {"MYRES"} or an empty list.
    std::vector<std::string> names = {kN};
  } cases[] = {
      // Authored ids: the platform id from the one with our authority, the
      // cross-reference from the first repetition.
      {"AIL|1||^^^^^^^^^X~^^^^^^^^^42&" + kN + "&" + kU + "&URI", "42", "X"},
      {"AIP|1||X~42^^^^^^^^" + kN + "&" + kU + "&URI", "42", "X"},
      {"AIP|1||X~42^^^^^^^^OTHER&" + kU + "&URI", "42", "X"},  // namespace plays no part
      {"AIP|1||X~42^^^^^^^^" + kN, "", "X"},                   // no universal id: not ours
      {"AIP|1||X~42^^^^^^^^" + kN + "&" + kU + "&ISO", "", "X"},
      {"AIP|1||X~41^^^^^^^^H&1.2&ISO~42^^^^^^^^" + kN + "&" + kU + "&URI", "42", "X"},
      {"AIP|1||42^^^^^^^^" + kN + "&" + kU + "&URI", "42", "42"},
      {"AIL|1||^^^^^^^^^&H~^^^^^^^^^42&" + kN + "&" + kU + "&URI", "42", ""},  // empty xref position
      // An AIG authority has a namespace only, so it is never ours.
      {"AIG|1||X&Y&" + kN + "^Room^" + kN + "&Z&" + kN + "^ALT", "", "ALT"},
      // No authored id: component 3 names a coding system, or not.
      {"AIG|1||42^Room^" + kN + "^X", "42", "X"},
      {"AIG|1||R1^Room", "", "R1"},
      {"AIG|1||R1^Room^" + kN, "R1", ""},
      {"AIL|1||^^^^^^^^^X", "", ""},
      {"AIL|1||ROOM^^^FAC", "", "FAC"},
      {"AIL|1||ROOM", "", "ROOM"},
      {"AIP|1||DOC1^Miller^Anna", "", "DOC1"},
      {"AIP|1||7^^" + kN, "7", ""},
      {"AIG|1", "", ""},
      // The coding-system names are configurable.
      {"AIG|1||R1^Room^MYRES", "R1", "", {"OTHER", "MYRES"}},
      {"AIG|1||R1^Room^" + kN, "", "R1", {"MYRES"}},
      {"AIG|1||R1^Room^" + kN, "", "R1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    Resource r(c.segment, c.names);
    EXPECT_EQ(r->ResourceID(), c.id);
    EXPECT_EQ(r->ResourceXref(), c.xref);
  }
}

TEST_F(ResourceTest, Deleted) {
  struct Case {
    std::string code;
    // An empty code is nullopt, not false, so a caller can tell a missing code from one other than
    // D.
    std::optional<bool> want;
  } cases[] = {{"", std::nullopt}, {"D", true}, {"A", false}, {"U", false}, {"X", false}, {"d", false}, {"D^X", true}};
  for (const char* type : {"AIG", "AIL", "AIP"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(type) + " " + c.code);
      EXPECT_EQ(Resource(std::string(type) + "|1|" + c.code + "|R1")->Deleted(), c.want);
    }
  }
}

TEST_F(ResourceTest, Duration) {
  struct Case {
    std::string segment;
    // Number and unit sit in neighbouring fields, 11 and 12 for AIG, 9 and 10 for AIL and AIP. An
    // empty unit means seconds, and a unit without a number is no duration.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {Seg("AIG", {{11, "45"}, {12, ""}}), 45s},
      {Seg("AIG", {{11, "45"}, {12, "s"}}), 45s},
      {Seg("AIG", {{11, "45"}, {12, "min"}}), 45min},
      {Seg("AIL", {{9, "30"}, {10, "min"}}), 30min},
      {Seg("AIP", {{9, "15"}}), 15s},
      {Seg("AIP", {{9, "-5"}, {10, "s"}}), -5s},
      {Seg("AIP", {{10, "min"}}), std::nullopt},
      {Seg("AIL", {}), std::nullopt},
      {Seg("AIG", {{9, "45"}}), std::nullopt},  // AIG-9 is not the duration
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(Resource(c.segment)->Duration(), c.want);
  }

  // The number is checked before the unit: with x and h both bad, the message names x.
  struct ErrorCase {
    std::string segment, error;
  } errors[] = {
      {Seg("AIG", {{11, "1.5"}}), "hl7: unparseable duration: \"1.5\""},
      {Seg("AIL", {{9, "30"}, {10, "h"}}), "hl7: unknown unit for duration: \"h\""},
      {Seg("AIP", {{9, "x"}, {10, "h"}}), "hl7: unparseable duration: \"x\""},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.segment);
    try {
      (void)Resource(c.segment)->Duration();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.error);
    }
  }
}

TEST_F(ResourceTest, StartTime) {
  struct Case {
    std::string segment;
    // Zone for text without an offset; when none is given the local zone serves. An offset in the
    // text, such as -0500, is used instead of the local one.
    std::optional<Zone> zone;
    std::optional<Time> want;
  } cases[] = {
      {Seg("AIG", {{8, "20240315100000"}}), std::nullopt, Time::FromCivil(2024, 3, 15, 10, 0, 0, 0, Zone::Local())},
      {Seg("AIL", {{6, "202403151000"}}), Zone::UTC(), Time::FromCivil(2024, 3, 15, 10, 0, 0, 0, Zone::UTC())},
      {Seg("AIP", {{6, "202403151000-0500"}}), std::nullopt,
       Time::FromCivil(2024, 3, 15, 10, 0, 0, 0, Zone::Fixed(-5 * 3600))},
      {Seg("AIP", {}), std::nullopt, std::nullopt},
      {Seg("AIG", {{6, "202403151000"}}), std::nullopt, std::nullopt},  // AIG-6 is not the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(Resource(c.segment)->StartTime(c.zone), c.want);
  }
  EXPECT_THROW((void)Resource(Seg("AIL", {{6, "soon"}}))->StartTime(), Error);
}

TEST_F(ResourceTest, AIPAuthority) {
  Message m = parser::ParseMessage("MSH|^~\\&|A\rAIP|1||X");
  // NewUnparsedAIP fills the authority in by itself; the segment here names none.
  EXPECT_EQ(NewUnparsedAIP(m[1], {kN}).authority, DefaultAssigningAuthority);
  EXPECT_EQ(DefaultAssigningAuthority.String(),
            "99TRELVO-RESOURCE&https://app.trelvo.com/fhir/sid/calendar-resource-id&URI");
}

}  // namespace
}  // namespace varnel::hl7::resource
