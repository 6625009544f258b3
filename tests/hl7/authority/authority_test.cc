/*
 * Checks how an assigning authority is read from and written as three parts joined by "&", when
 * two of them match, and which HL7 values are built from one. Reading drops parts after the third,
 * and writing leaves out empty parts at the end, so "N&&" comes back as "N". The last test turns
 * the built values into text through the writer.
 */
#include "hl7/authority/authority.h"

#include <gtest/gtest.h>

namespace varnel::hl7::authority {
namespace {

TEST(AssigningAuthority, FromStringAndString) {
  struct Case {
    std::string in;
    AssigningAuthority want;
    std::string text;  // String() of the result
  } cases[] = {
      {"", {}, ""},
      {"N", {"N", "", ""}, "N"},
      {"&U&T", {"", "U", "T"}, "&U&T"},
      {"N&U", {"N", "U", ""}, "N&U"},
      {"N&U&T", {"N", "U", "T"}, "N&U&T"},
      {"N&U&T&extra", {"N", "U", "T"}, "N&U&T"},
      {"N&&", {"N", "", ""}, "N"},
      {"&&T", {"", "", "T"}, "&&T"},
  };
  for (const auto& c : cases) {
    auto got = AssigningAuthority::FromString(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.String(), c.text) << c.in;
  }
}

// As soon as one side has a universal id, both the id and its type must be equal and the namespace
// is ignored. Without any universal id, equal namespaces decide, but two empty ones do not match.
TEST(AssigningAuthority, Matches) {
  struct Case {
    AssigningAuthority a, b;
    bool want;
  } cases[] = {
      {{"", "U", "ISO"}, {"X", "U", "ISO"}, true},  // universal id decides
      {{"A", "U", "ISO"}, {"B", "U", "ISO"}, true},
      {{"H", "", ""}, {"H", "", "ISO"}, true},  // namespace decides, type ignored
      {{"H", "", ""}, {"H", "U", ""}, false},
      {{"", "U", ""}, {"", "U", "ISO"}, false},  // types differ
      {{"", "U", ""}, {"", "U", ""}, true},
      {{"", "", ""}, {"", "", ""}, false},  // empty matches nothing
      {{"", "", "ISO"}, {"", "", "ISO"}, false},
      {{"H", "", ""}, {"h", "", ""}, false},  // case matters
      {{"", "u", "ISO"}, {"", "U", "ISO"}, false},
      {{"", "U", "iso"}, {"", "U", "ISO"}, false},
      {{"H", "U", "ISO"}, {"H", "V", "ISO"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Matches(c.b), c.want) << c.a.String() << " vs " << c.b.String();
    // Matching must not depend on which side asks, so each row is tried both ways round.
    EXPECT_EQ(c.b.Matches(c.a), c.want) << c.b.String() << " vs " << c.a.String();
  }
}

}  // namespace
}  // namespace varnel::hl7::authority

#include "hl7/writer/writer.h"

namespace varnel::hl7::authority {
namespace {

std::string Text(const Repetition& r) { return writer::WriteField(Field{r}); }

TEST(AssigningAuthority, HL7Forms) {
  struct Case {
    AssigningAuthority a;
    std::string component, entity;
  } cases[] = {
      {{"N", "U", "URI"}, "N&U&URI", "42^N^U^URI"},
      {{"", "1.2.3", "ISO"}, "&1.2.3&ISO", "42^^1.2.3^ISO"},
      {{"N", "", ""}, "N", "42^N"},
      {{}, "", "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.String());
    Component hd = c.a.Component();
    EXPECT_EQ(hd.size(), 3u);  // empty parts are there; the writer leaves them out
    EXPECT_EQ(Text(Repetition{hd}), c.component);
    Repetition ei = c.a.EntityIdentifier("42");
    // The entity id comes first, then the three parts as components of their own. In the component
    // form the same parts are subcomponents, which is why "N&U&URI" there becomes "42^N^U^URI"
    // here.
    EXPECT_EQ(ei.size(), 4u);
    for (const Component& comp : ei) EXPECT_EQ(comp.size(), 1u);
    EXPECT_EQ(Text(ei), c.entity);
  }
}

}  // namespace
}  // namespace varnel::hl7::authority
