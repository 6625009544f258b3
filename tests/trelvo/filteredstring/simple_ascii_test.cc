/*
 * Checks that a filtered string keeps the characters from space to tilde and drops the rest, both
 * when built directly and when decoded from JSON.
 */
#include "trelvo/filteredstring/simple_ascii.h"

#include <gtest/gtest.h>

namespace varnel::trelvo::filteredstring {
namespace {

// Some literals are split in two because a hex escape would otherwise swallow the digit after it.
TEST(SimpleAsciiTest, KeepsPrintableASCIIOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"+49 (0)30 123", "+49 (0)30 123"},
      {"+49 (0)30 123\xc3\xa4", "+49 (0)30 123"},  // ä, one character of two bytes
      {"0176\t12\r\n34\x7f~", "01761234~"},        // controls and DEL
      {"\xe2\x82\xac"
       "5 \xf0\x9f\x98\x80!",
       "5 !"},  // three- and four-byte characters
      {"1\xff"
       "2\xc3",
       "12"},  // invalid UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSimpleAscii(c.in).String(), c.want) << c.in;
}

TEST(SimpleAsciiTest, JSON) {
  SimpleAscii s;
  util::json::Decode("\"030 \\u00e4 1\"", s);
  EXPECT_EQ(s.String(), "030  1");
  // Null leaves the earlier value in place.
  util::json::Decode("null", s);
  EXPECT_EQ(s.String(), "030  1");
  EXPECT_THROW(util::json::Decode("30", s), Error);
  // The failed decode of a number has not changed the value either.
  EXPECT_EQ(util::json::Encode(s), "\"030  1\"");
}

}  // namespace
}  // namespace varnel::trelvo::filteredstring
