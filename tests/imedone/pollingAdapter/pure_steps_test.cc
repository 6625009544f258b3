// The pure steps of the iMedOne handler: remarks, address split, gender,
// cross-reference reading and change detection.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imedone/pollingAdapter/polling_adapter_internal.h"

namespace varnel::imedone::pollingAdapter {
namespace pure_steps_test {

namespace tapi = trelvo::api;
using Comments = std::vector<tapi::StructuredComment>;
using util::Time;

// The first text is the name and the next one the value; the rows below also pass a name with no
// value.
tapi::StructuredComment C(std::vector<std::string> texts) { return tapi::StructuredComment(std::move(texts)); }

// Lines join with a newline, a "_default" entry shows its value without a name, and a name-only
// entry gives no line at all. The limit is 1024 bytes, not characters, and the cut must not leave
// half a UTF-8 character.
TEST(CommentTextTest, Table) {
  // Separates several values inside one text. With or without a comma after it, it must come out
  // as one ", ", so the row that mixes both forms expects "x, y, z".
  const std::string zwnj = "\u200C";
  // One byte short of the limit, so the next character starts at byte 1024. Shorter runs move that
  // start: 1022 bytes plus the three of "€" make 1025, and the result falls back to 1022 bytes,
  // while 1020 plus a four-byte character is exactly 1024 and stays.
  const std::string a1023(1023, 'a');
  struct Case {
    const char* name;
    Comments comments;
    std::string want;
  } cases[] = {
      {"none", {}, ""},
      {"default, named and name-only", {C({"_default", "a"}), C({"Reason", "x"}), C({"Alone"})}, "a\nReason: x"},
      {"name-only first", {C({"Alone"}), C({"Reason", "x"})}, "Reason: x"},
      {"several values", {C({"Reason", "x" + zwnj + ", y" + zwnj + "z"})}, "Reason: x, y, z"},
      {"an empty value still gives a line", {C({"Reason", ""}), C({"_default", "b"})}, "Reason: \nb"},
      {"exactly the limit is kept", {C({"_default", a1023 + "b"})}, a1023 + "b"},
      {"ASCII cut at the limit", {C({"_default", a1023 + "bcd"})}, a1023 + "b"},
      // "ä" takes bytes 1024 and 1025: the whole character goes.
      {"two-byte character across the limit", {C({"_default", a1023 + "\u00e4"})}, a1023},
      {"three-byte character across the limit",
       {C({"_default", std::string(1022, 'a') + "\u20ac"})},
       std::string(1022, 'a')},
      {"four-byte character ending at the limit",
       {C({"_default", std::string(1020, 'a') + "\U0001F600x"})},
       std::string(1020, 'a') + "\U0001F600"},
      {"four-byte character across the limit",
       {C({"_default", std::string(1021, 'a') + "\U0001F600"})},
       std::string(1021, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(commentText(c.comments), c.want);
  }
}

// The rows describe a split at the last space, with nothing trimmed. "Markt  3" therefore keeps
// one space at the end of the street, and the trailing space of "Markt 3 " leaves the number
// empty. A line without a space is all street.
TEST(AddressSplitTest, Table) {
  struct Case {
    const char* line;
    const char* street;
    const char* number;
  } cases[] = {
      {"Am Alten Markt 3b", "Am Alten Markt", "3b"},
      {"Marktplatz", "Marktplatz", ""},
      {"", "", ""},
      {"Markt  3", "Markt ", "3"},
      {"Markt 3 ", "Markt 3", ""},
      {" 3", "", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto [street, number] = trelvoPatientAddressToImedOne(c.line);
    EXPECT_EQ(street, c.street);
    EXPECT_EQ(number, c.number);
  }
}

// The match is exact and case-sensitive; a value other than "male" or "female", the empty one
// included, becomes "U".
TEST(GenderTest, Table) {
  struct Case {
    const char* platform;
    const char* imedone;
  } cases[] = {{"male", "M"}, {"female", "W"}, {"Male", "U"}, {"diverse", "U"}, {"", "U"}, {"m", "U"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(trelvoGenderToImedOne(tapi::Gender(c.platform)), c.imedone);
  }
}

// Being a real calendar date is not enough: 1899-12-31 has to end as the zero date as well. The
// conversion must not throw for these inputs, and the other fields are still filled.
TEST(PatientRecordTest, UnreadableOrMissingBirthDateIsTheZeroDate) {
  for (const char* born : {"", "31.13.1980", "1899-12-31"}) {
    SCOPED_TRACE(born);
    tapi::DecryptedPatient p;
    p.BornOn = born;
    const auto record = trelvoPatientToImedOnePatient(p);
    // Compared through its JSON form, because that is the text the date takes when it is
    // serialised.
    EXPECT_EQ(util::json::Json(record.BirthDate).get<std::string>(), "0001-01-01");
    EXPECT_EQ(record.Country, "DE");
    EXPECT_EQ(record.Gender, "U");
  }
}

// After the prefix and colon, the whole rest must be one signed decimal number that fits int64.
// INT64_MIN is accepted although its positive counterpart would not fit, and INT64_MAX plus one
// gives no value instead of wrapping round.
TEST(ParseAppointmentXrefTest, Table) {
  const auto prefix = hl7::xrefPrefix::XrefPrefix::New("trelvo");
  struct Case {
    std::optional<std::string> xref;
    std::optional<int64_t> want;
  } cases[] = {
      {"trelvo:5001", 5001},
      {"trelvo:-5", -5},
      {"trelvo:+7", 7},
      {"trelvo:007", 7},
      {"trelvo:9223372036854775807", INT64_MAX},
      {"trelvo:-9223372036854775808", INT64_MIN},
      {"trelvo:9223372036854775808", std::nullopt},
      {"trelvo:", std::nullopt},
      {"trelvo:+", std::nullopt},
      {"trelvo:+-5", std::nullopt},
      {"trelvo:5x", std::nullopt},
      {"trelvo: 5", std::nullopt},
      {"hl7:5", std::nullopt},
      {"5001", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The label keeps the absent reference apart from the empty one when a row fails.
    SCOPED_TRACE(c.xref.value_or("<absent>"));
    tapi::Appointment a;
    a.Xref = c.xref;
    EXPECT_EQ(parseAppointmentXref(prefix, a), c.want);
  }
}

// A change counts only if it alters what is compared for iMedOne: the start as an instant, the
// duration, or the comment's rendered text. A start missing on one side counts as a change.
TEST(AppointmentHasChangedTest, Table) {
  const Time start = Time::ParseRFC3339("2025-01-31T08:30:00Z");
  const Comments reason = {C({"Reason", "x"})};
  struct Case {
    const char* name;
    std::function<void(tapi::AuditAttributeChanges&)> edit;
    bool want;
  } cases[] = {
      {"nothing", [](auto&) {}, false},
      {"attendant only", [](auto& c) { c.After.AttendantID = "p-2"; }, false},
      {"same instant in another offset",
       [](auto& c) { c.After.StartsAt = Time::ParseRFC3339("2025-01-31T09:30:00+01:00"); }, false},
      {"start moved", [](auto& c) { c.After.StartsAt = Time::ParseRFC3339("2025-01-31T08:31:00Z"); }, true},
      {"no start before", [](auto& c) { c.Before.StartsAt.reset(); }, true},
      {"no start after", [](auto& c) { c.After.StartsAt.reset(); }, true},
      {"duration", [](auto& c) { c.After.duration = 2700; }, true},
      {"comment added", [&](auto& c) { c.After.StructuredComment = reason; }, true},
      {"comment with the same text",
       [&](auto& c) {
         // The lists differ in length, but the name-only entry adds no line, so both sides read
         // "Reason: x".
         c.Before.StructuredComment = reason;
         c.After.StructuredComment = {C({"Reason", "x"}), C({"Alone"})};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tapi::AuditAttributeChanges changes;
    // Both sides start out equal, so the row's edit is the only difference the function can see.
    changes.Before.StartsAt = changes.After.StartsAt = start;
    changes.Before.duration = changes.After.duration = 1800;
    c.edit(changes);
    EXPECT_EQ(appointmentHasChangedForIMedOne(changes), c.want);
  }
}

}  // namespace pure_steps_test
}  // namespace varnel::imedone::pollingAdapter
