#include "util/quote.h"

#include <gtest/gtest.h>

namespace varnel::util {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"MSX", R"("MSX")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"M\xe4ller", R"("M\xe4ller")"},               // ISO 8859-1 byte: invalid UTF-8
      {"M\xc3\xa4ller", "\"M\xc3\xa4ller\""},        // printable letter kept
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte-order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate is invalid
      {"\xc3", R"("\xc3")"},                         // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Long texts are scanned eight bytes at a time: a byte that must be
// escaped is found wherever it stands in a word, and one that is kept is
// not mistaken for one (bytes next to the limits included).
TEST(Quote, EscapedBytesAnywhereInALongText) {
  struct Case {
    std::string byte;
    std::string quoted;
  } cases[] = {
      {"\"", R"(\")"},     {"\\", R"(\\)"},     {"\r", R"(\r)"},     {std::string(1, '\0'), R"(\x00)"},
      {"\x1f", R"(\x1f)"}, {"\x7f", R"(\x7f)"}, {"\xff", R"(\xff)"}, {"\xc3\xa4", "\xc3\xa4"},
      {" ", " "},          {"~", "~"},          {"!", "!"},          {"#", "#"},
      {"[", "["},          {"]", "]"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at < 20; ++at) {
      const std::string text = std::string(at, 'a') + c.byte + std::string(19 - at, 'b');
      const std::string want = "\"" + std::string(at, 'a') + c.quoted + std::string(19 - at, 'b') + "\"";
      EXPECT_EQ(Quote(text), want) << c.quoted << " at " << at;
      EXPECT_EQ(PlainASCIIPrefix(text), c.quoted == c.byte && c.byte.size() == 1 ? text.size() : at)
          << c.quoted << " at " << at;
    }
  }
}

TEST(Quote, RuneTable) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune(0xE4), "'\xc3\xa4'");
}

TEST(Quote, ShortFormCutsLongValuesAtACharacterBoundary) {
  const std::string a255(255, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"short", "abc", R"("abc")"},
      {"at the limit", std::string(256, 'a'), "\"" + std::string(256, 'a') + "\""},
      {"one past", std::string(257, 'a'), "\"" + std::string(256, 'a') + "\"... (257 bytes)"},
      {"ten MiB", std::string(10 << 20, 'x'), "\"" + std::string(256, 'x') + "\"... (10485760 bytes)"},
      // A two-byte letter across the limit is left out whole, not split
      // into an invalid byte.
      {"letter across the limit", a255 + "\xc3\xa4" + "zz", "\"" + a255 + "\"... (259 bytes)"},
      {"escapes kept", std::string(300, '\n'),
       "\"" +
           [] {
             std::string s;
             for (int i = 0; i < 256; ++i) s += "\\n";
             return s;
           }() +
           "\"... (300 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteShort(c.in), c.want) << c.name;
}

TEST(Quote, ShortenCutsWithoutQuoting) {
  const std::string a255(255, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"short", "abc", "abc"},
      {"at the limit", std::string(256, '\x01'), std::string(256, '\x01')},
      {"ten MiB", std::string(10 << 20, 'x'), std::string(256, 'x') + "... (10485760 bytes)"},
      {"letter across the limit", a255 + "\xc3\xa4" + "zz", a255 + "... (259 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shorten(c.in), c.want) << c.name;
}

TEST(Quote, ShortenMiddleKeepsBothEnds) {
  const std::string a127(127, 'a'), z127(127, 'z');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"short", "abc", "abc"},
      {"at the limit", std::string(256, 'x'), std::string(256, 'x')},
      {"one past", std::string(128, 'a') + "m" + std::string(128, 'z'),
       std::string(128, 'a') + "... (257 bytes) ..." + std::string(128, 'z')},
      {"letters across both cuts", a127 + "\xc3\xa4" + std::string(1000, 'm') + "\xc3\xa4" + z127,
       a127 + "... (1258 bytes) ..." + z127},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenMiddle(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace varnel::util
