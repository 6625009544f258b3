/*
 * Pins how an identifier and a colon are put in front of a value and taken off again, with an
 * empty identifier or an empty value left unmarked.
 */
#include "hl7/xrefPrefix/xref_prefix.h"

#include <gtest/gtest.h>

namespace varnel::hl7::xrefPrefix {
namespace {

TEST(XrefPrefix, AddPrefixTo) {
  struct Case {
    std::string identifier, value, want;
  } cases[] = {
      {"imedone", "4711", "imedone:4711"},
      {"imedone", "", ""},  // nothing to mark
      {"", "4711", "4711"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XrefPrefix::New(c.identifier).AddPrefixTo(c.value), c.want) << c.identifier << " " << c.value;
  }
  EXPECT_EQ(XrefPrefix::New("").String(), "");
  EXPECT_EQ(XrefPrefix::New("ext").String(), "ext:");
}

TEST(XrefPrefix, RemovePrefix) {
  struct Case {
    std::string identifier;
    std::optional<std::string> value;
    std::string rest;
    bool found;
  } cases[] = {
      {"imedone", "imedone:4711", "4711", true},
      {"imedone", "imedone:", "", false},  // equals the prefix
      {"imedone", "other:4711", "other:4711", false},
      {"imedone", "imedone4711", "imedone4711", false},  // no separator
      {"imedone", "", "", false},
      {"imedone", std::nullopt, "", false},
      {"", "4711", "4711", true},
      {"", "", "", false},
      {"", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    auto got = XrefPrefix::New(c.identifier).RemovePrefix(c.value);
    EXPECT_EQ(got.rest, c.rest) << c.identifier << " " << c.value.value_or("<absent>");
    // A prefix counts as found just when text is left after it: "imedone:" leaves "" and is not
    // found, while the empty identifier is found in "4711" but not in "".
    EXPECT_EQ(got.found, c.found) << c.identifier << " " << c.value.value_or("<absent>");
  }
}

TEST(XrefPrefix, RoundTrip) {
  auto p = XrefPrefix::New("imedone");
  // The value holds a colon itself, so the marked text is "imedone:A:B". Just the leading prefix
  // may go; a cut at the last colon would leave "B".
  auto got = p.RemovePrefix(p.AddPrefixTo("A:B"));
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.rest, "A:B");
}

}  // namespace
}  // namespace varnel::hl7::xrefPrefix
