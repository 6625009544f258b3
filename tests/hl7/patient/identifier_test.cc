/*
 * Checks the mapping between a patient identifier, which is a system and a value, and a PID
 * repetition, first in each direction and then as a round trip. Rows that pair an assigning
 * authority with a system steer both directions; without a matching row only urn:oid: and
 * urn:uuid: systems can be mapped. The directions fail differently: writing throws for a system it
 * cannot map, while reading gives nullopt for a repetition it cannot use. Texts pass through the
 * writer and the parser, so escaping is covered too.
 */
#include "hl7/patient/identifier.h"

#include <gtest/gtest.h>

#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "util/errors.h"

namespace varnel::hl7::patient {
namespace {

using authority::AssigningAuthority;
using authority::AuthoritySystem;

std::string Text(const Repetition& r) { return writer::WriteField(Field{r}); }

TEST(Identifier, ToPidComponent) {
  // Rows are looked up before the urn: prefixes, so urn:oid:9.9 gives HOSP instead of &9.9&ISO.
  // When two rows share a system the first one wins, hence FIRST and not SECOND.
  const std::vector<AuthoritySystem> mapped{
      {{"H", "1.2.3", "ISO"}, "https://h.example/mrn"},
      {{"NS", "", "ISO"}, "https://ns.example/id"},
      {{"ONLY", "", ""}, "https://only.example/id"},
      {{"FIRST", "", ""}, "https://twice.example/id"},
      {{"SECOND", "", ""}, "https://twice.example/id"},
      {{"HOSP", "", ""}, "urn:oid:9.9"},  // a mapped OID system keeps its authority
  };
  struct Case {
    Identifier id;
    // Empty marks a system that must throw. It cannot clash with a good result, which carries at
    // least the code PI.
    std::string want;
  } cases[] = {
      {{"https://h.example/mrn", "42"}, "42^^^H&1.2.3&ISO^PI"},
      {{"https://ns.example/id", "42"}, "42^^^NS&&ISO^PI"},
      {{"https://only.example/id", "42"}, "42^^^ONLY^PI"},
      {{"https://twice.example/id", "42"}, "42^^^FIRST^PI"},
      {{"urn:oid:9.9", "42"}, "42^^^HOSP^PI"},
      {{"urn:oid:1.2.840.1", "42"}, "42^^^&1.2.840.1&ISO^PI"},
      {{"urn:uuid:6f1c2a4e-0000-4000-8000-000000000001", "42"}, "42^^^&6f1c2a4e-0000-4000-8000-000000000001&UUID^PI"},
      {{"urn:oid:1.2&3", "4^2"}, "4\\S\\2^^^&1.2\\T\\3&ISO^PI"},  // texts are escaped
      {{"https://h.example/MRN", "42"}, ""},                      // systems compare exactly
      {{"urn:isbn:123", "42"}, ""},
      {{"", "42"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.System);
    if (c.want.empty()) {
      try {
        (void)c.id.ToPidComponent(mapped);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.Text(),
                  "unable map PID system to HL7 message. Only 'urn:oid:' or 'urn:uuid:' are "
                  "supported, got: " +
                      c.id.System);
      }
      continue;
    }
    Repetition r = c.id.ToPidComponent(mapped);
    // Value in component 1, authority in 4 and code in 5; 2 and 3 are empty but must be there to
    // hold the positions.
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(Text(r), c.want);
  }
}

TEST(Identifier, ToPidComponentLeavesOutEmptyAuthorityParts) {
  const std::vector<AuthoritySystem> mapped{{{"NS", "", "ISO"}, "https://ns.example/id"},
                                            {{"ONLY", "", ""}, "https://only.example/id"}};
  Repetition r = Identifier{"https://ns.example/id", "42"}.ToPidComponent(mapped);
  EXPECT_EQ(r.GetString(4, 1), "NS");
  EXPECT_EQ(r.GetString(4, 2), "");
  EXPECT_EQ(r.GetString(4, 3), "ISO");
  r = Identifier{"https://only.example/id", "42"}.ToPidComponent(mapped);
  // Checked on the structure because the wire text would not show a difference: the writer drops
  // trailing empty parts, so ONLY and ONLY&& are written alike.
  EXPECT_EQ(r.Get(4)->size(), 1u);
}

TEST(Identifier, FromPidRepetition) {
  // A universal id with its type decides over the namespace, so OTHER&1.2.9&ISO still finds the
  // row for X. The row for 1.2.8 has an empty system, so reading falls back to urn:oid:1.2.8.
  const std::vector<AuthoritySystem> mapped{
      {{"X", "1.2.9", "ISO"}, "https://x.example/id"}, {{"", "1.2.8", "ISO"}, ""},  // matches, but names no system
  };
  using Codes = std::optional<std::vector<std::string>>;
  struct Case {
    std::string cx;
    Codes codes;
    std::optional<Identifier> want;
  } cases[] = {
      {"42^^^&1.2.3&ISO^PI", std::nullopt, Identifier{"urn:oid:1.2.3", "42"}},
      {"42^^^&abc-1&UUID^PI", std::nullopt, Identifier{"urn:uuid:abc-1", "42"}},
      {"42^^^&1.2.3&ISO^MR", std::nullopt, std::nullopt},  // default codes: PI only
      {"42^^^&1.2.3&ISO^MR", Codes{{"MR", "PI"}}, Identifier{"urn:oid:1.2.3", "42"}},
      {"42^^^&1.2.3&ISO^PI", Codes{std::vector<std::string>{}}, std::nullopt},  // an empty list accepts nothing
      {"42^^^&1.2.3&ISO^pi", std::nullopt, std::nullopt},
      {"42^^^&1.2.3&ISO", std::nullopt, std::nullopt},
      {"^^^&1.2.3&ISO^PI", std::nullopt, std::nullopt},  // no value
      {"42^^^&1.2.3&DNS^PI", std::nullopt, std::nullopt},
      {"42^^^&1.2.3&iso^PI", std::nullopt, std::nullopt},
      {"42^^^&1.2.3^PI", std::nullopt, std::nullopt},
      {"42^^^H^PI", std::nullopt, std::nullopt},  // a namespace alone maps only through a row
      {"42^^^NOPE^PI", std::nullopt, std::nullopt},
      {"42^^^H&&ISO^PI", std::nullopt, std::nullopt},
      {"42^^^&1.2.9&ISO^PI", std::nullopt, Identifier{"https://x.example/id", "42"}},
      {"42^^^OTHER&1.2.9&ISO^PI", std::nullopt, Identifier{"https://x.example/id", "42"}},
      {"42^^^&1.2.8&ISO^PI", std::nullopt, Identifier{"urn:oid:1.2.8", "42"}},
      {"42&sub^^^&1.2.3&ISO^PI&x", std::nullopt, Identifier{"urn:oid:1.2.3", "42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cx);
    const Repetition r = parser::ParseFieldFromString(c.cx).Get(1).value_or(Repetition());
    EXPECT_EQ(IdentifierFromPidRepetition(r, c.codes, mapped), c.want);
  }
}

TEST(Identifier, NamespaceMapsThroughARow) {
  // With no universal id in the field the namespace H finds the row, and the leftover type in
  // H&&ISO does not prevent it.
  const std::vector<AuthoritySystem> mapped{{{"H", "", ""}, "https://h.example/mrn"}};
  for (const char* cx : {"42^^^H^PI", "42^^^H&&ISO^PI"}) {
    SCOPED_TRACE(cx);
    const Repetition r = parser::ParseFieldFromString(cx).Get(1).value_or(Repetition());
    EXPECT_EQ(IdentifierFromPidRepetition(r, std::nullopt, mapped), (Identifier{"https://h.example/mrn", "42"}));
  }
}

TEST(Identifier, RoundTrip) {
  const std::vector<AuthoritySystem> mapped{{{"H", "", ""}, "https://h.example/mrn"},
                                            {{"", "2.16.840", "ISO"}, "https://o.example/id"}};
  // The value x&y travels as x\T\y; written bare it would read back as x, since only the first
  // subcomponent is taken as the value.
  for (const Identifier& id : {Identifier{"urn:oid:1.2.3.4", "A-1"}, Identifier{"urn:uuid:0f0e", "7"},
                               Identifier{"https://h.example/mrn", "42"}, Identifier{"https://o.example/id", "x&y"}}) {
    SCOPED_TRACE(id.System);
    for (const auto& rows : {std::vector<AuthoritySystem>{}, mapped}) {
      // Without rows the https: systems have no wire form and ToPidComponent would throw, so just
      // the urn: ones run there.
      if (rows.empty() && !id.System.starts_with("urn:")) continue;
      // Through the wire form, so escaping takes part.
      const std::string text = writer::WriteField(Field{id.ToPidComponent(rows)});
      const Repetition back = parser::ParseFieldFromString(text).Get(1).value_or(Repetition());
      EXPECT_EQ(IdentifierFromPidRepetition(back, std::nullopt, rows), id) << text;
    }
  }
}

}  // namespace
}  // namespace varnel::hl7::patient
