/*
 * Checks a JSON scanner that keeps each member's value as source text, together with the helpers
 * that look up, compact, decode and repair such text. Most tests walk a table of inputs and
 * expected results and print the input when a row fails. Errors are compared by their full text,
 * offset included, so a reworded message breaks these tests. The last test covers times, which go
 * through Encode and Decode instead of the scanner.
 */
#include "util/json/raw.h"

#include <gtest/gtest.h>

#include "util/json/depth_internal.h"
#include "util/json/json.h"
#include "util/json/time.h"

namespace varnel::util::json {
namespace {

// Turns the outcome into a string so that accepted and refused inputs fit one table. An exception
// other than Error is not caught here and fails the test.
std::string ErrorText(std::string_view text) {
  try {
    ScanObject(text);
  } catch (const Error& e) {
    return e.Text();
  }
  return "no error";
}

TEST(RawScanTest, MembersKeepTheirTextWithoutWhitespace) {
  RawObject o = ScanObject(
      " {\n \"a\" : 1e2 , \"b\":123456789012345678901234, \"c\": { \"z\" : [ 1 , -0.5E+3 ], \"a\": \"x y\" },"
      " \"d\\u00e4\":\"\\u00e4\\\" \" , \"a\": null, \"e\": [], \"f\": {}, \"g\": true} \t");
  EXPECT_FALSE(o.is_null);
  std::vector<RawMember> want = {
      {"a", "1e2"},
      {"b", "123456789012345678901234"},
      {"c", R"({"z":[1,-0.5E+3],"a":"x y"})"},
      {"d\xc3\xa4", R"("\u00e4\" ")"},
      {"a", "null"},
      {"e", "[]"},
      {"f", "{}"},
      {"g", "true"},
  };
  EXPECT_EQ(o.members, want);

  EXPECT_TRUE(ScanObject(" null ").is_null);
  EXPECT_TRUE(ScanObject("{}").members.empty());
}

// A record read both ways (parsed for its modelled members, scanned for
// the rest) must not be accepted by one reader and refused by the other.
TEST(RawScanTest, NestingIsLimitedAsForParsedValues) {
  // The object itself is one level, so depth - 1 arrays go inside it: nested(3) is {"a":[[]]}.
  auto nested = [](int depth) {
    const auto n = static_cast<size_t>(depth - 1);
    return "{\"a\":" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  EXPECT_EQ(ErrorText(nested(kMaxDepth)), "no error");
  EXPECT_NO_THROW(Parse(nested(kMaxDepth)));
  EXPECT_EQ(ErrorText(nested(kMaxDepth + 1)), "json: exceeded max depth");
  try {
    Parse(nested(kMaxDepth + 1));
    ADD_FAILURE() << "a parsed value nested deeper than the scan allows";
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "json: exceeded max depth");
  }
}

TEST(RawScanTest, UniqueMembersAndLookUp) {
  // The last value of a repeated name wins but takes the place of the first, so "a" is 4 and still
  // leads. Names that differ in case are kept apart.
  const std::vector<RawMember> members =
      UniqueMembers({{"a", "1"}, {"EMAIL", "2"}, {"b", "3"}, {"a", "4"}, {"email", "5"}, {"Email", "6"}});
  EXPECT_EQ(members, (std::vector<RawMember>{{"a", "4"}, {"EMAIL", "2"}, {"b", "3"}, {"email", "5"}, {"Email", "6"}}));
  EXPECT_EQ(FindMember(members, "email")->value, "5");  // exact first
  EXPECT_EQ(FindMember(members, "eMail")->value, "2");  // else the first folded one
  EXPECT_EQ(FindMember(members, "A")->value, "4");
  EXPECT_EQ(FindMember(members, "c"), nullptr);
}

TEST(RawScanTest, Errors) {
  // Offsets count bytes from zero and point at what could not be read: in {"a":01} the 0 is a
  // whole number, so the 1 at offset 6 is the error. A bad escape is reported after its backslash,
  // a bad word at its start, an open string at the end of the text. The last two rows put the
  // limit at 1000 levels, object included.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "json: syntax error at offset 0"},
      {"{\"a\":}", "json: syntax error at offset 5"},
      {"{\"a\":1,}", "json: syntax error at offset 7"},
      {"{\"a\":01}", "json: syntax error at offset 6"},
      {"{\"a\":1.}", "json: syntax error at offset 7"},
      {"{\"a\":1e}", "json: syntax error at offset 7"},
      {"{\"a\":-}", "json: syntax error at offset 6"},
      {"{\"a\":+1}", "json: syntax error at offset 5"},
      {"{\"a\":\"\\x\"}", "json: syntax error at offset 7"},
      {"{\"a\":\"\\u12\"}", "json: syntax error at offset 7"},
      {"{\"a\":\"\x01\"}", "json: syntax error at offset 6"},
      {"{\"a\":tru}", "json: syntax error at offset 5"},
      {"{\"a\" 1}", "json: syntax error at offset 5"},
      {"{a:1}", "json: syntax error at offset 1"},
      {"{\"a\":1} x", "json: syntax error at offset 8"},
      {"{\"a\":[1 2]}", "json: syntax error at offset 8"},
      {"{\"a\":\"open", "json: syntax error at offset 10"},
      {"[1]", "json: not an object"},
      {"\"x\"", "json: not an object"},
      {"5", "json: not an object"},
      {"nul", "json: syntax error at offset 0"},
      {"{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}", "no error"},
      {"{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}", "json: exceeded max depth"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.text), c.want) << c.text;
}

TEST(RawScanTest, Compact) {
  EXPECT_EQ(Compact(" [ 1 , {\"a\" : \"b c\"} ] "), std::optional<std::string>(R"([1,{"a":"b c"}])"));
  EXPECT_EQ(Compact("1e2"), std::optional<std::string>("1e2"));
  // Two values in a row are refused like malformed text, by an empty optional and not by an
  // exception.
  EXPECT_EQ(Compact("1 2"), std::nullopt);
  EXPECT_EQ(Compact(""), std::nullopt);
  EXPECT_EQ(Compact("abc"), std::nullopt);
}

TEST(RawScanTest, DecodeString) {
  struct Case {
    const char* token;
    const char* want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e4\u20AC")", "\xc3\xa4\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"\"\xc3\xa4\"", "\xc3\xa4"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeString(c.token), c.want) << c.token;
}

TEST(RawScanTest, IntegerLiterals) {
  // Spelling decides, not value or range: 24 digits pass, while 1e2 fails although it is a whole
  // number.
  for (const char* yes : {"0", "-0", "42", "-12", "123456789012345678901234"})
    EXPECT_TRUE(IsIntegerLiteral(yes)) << yes;
  for (const char* no : {"", "-", "1.5", "1e2", "\"1\"", "true", "null", "+1"})
    EXPECT_FALSE(IsIntegerLiteral(no)) << no;
}

TEST(RawScanTest, ReplaceInvalidUTF8) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"{\"a\":\"M\xfcller\"}", "{\"a\":\"M\xef\xbf\xbdller\"}"},
      {"\"\xc3\xa4\xe2\x82\xac\"", "\"\xc3\xa4\xe2\x82\xac\""},
      {"\"\xc0\xaf\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\"\xe2\x82\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // cut short
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // encoded surrogate
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\udc00x")", R"("\ufffdx")"},
      {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, no escape
      {R"("\"\ud800")", R"("\"\ufffd")"},
      {R"(\ud800 "x")", R"(\ud800 "x")"},  // outside strings nothing is read
      {"{\"k\xff\":1}", "{\"k\xef\xbf\xbd\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalidUTF8(c.in), c.want) << c.in;
}

TEST(TimeJSONTest, KeepsTheOffset) {
  Time t;
  Decode(R"("2024-03-01T10:00:00.25+01:00")", t);
  EXPECT_EQ(t.Offset(), 3600);
  EXPECT_EQ(Encode(t), R"("2024-03-01T10:00:00.25+01:00")");
  // A null leaves the target as it was, so the time decoded before must still be there.
  Decode("null", t);
  EXPECT_EQ(t.RFC3339(), "2024-03-01T10:00:00.25+01:00");
  EXPECT_THROW(Decode("5", t), Error);
  EXPECT_THROW(Decode(R"("2024-03-01")", t), Error);
  EXPECT_EQ(Encode(Time()), R"("0001-01-01T00:00:00Z")");
}

}  // namespace
}  // namespace varnel::util::json
