/*
 * Checks the conversion between UTF-8 and the character sets a message can name in MSH-18. The
 * single-byte tables are compared with iconv byte by byte and character by character, and broken
 * UTF-8 has its own table of expected results. Further tests cover the lookup of a set by its name
 * and the conversion of whole messages, where encoding also has to write the name of the set into
 * the header.
 */
#include "hl7/charset/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>
#include <vector>

#include "hl7/parser/parser.h"
#include "util/quote.h"

namespace varnel::hl7::charset {
namespace {

// glibc's converter as the independent reference; nullopt where it refuses
// the input (a character the target set lacks).
std::optional<std::string> Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  // One input byte gives at most three bytes of UTF-8 in these sets, and the other direction never
  // grows. The buffer therefore cannot run full, and a result of -1 means that iconv refused the
  // input.
  std::string out(in.size() * 4 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return std::nullopt;
  // iconv lowers dstLeft by what it wrote, so this cuts off the unused zero bytes at the end.
  out.resize(out.size() - dstLeft);
  return out;
}

// A header whose MSH-3 and MSH-18 hold the texts.
std::string Header(const std::string& msh3, const std::string& msh18) {
  // MSH-1 is the separator itself, so the fixed start ends right before MSH-3. Fifteen bars then
  // lead from field 3 to field 18.
  return "MSH|^~\\&|" + msh3 + std::string(15, '|') + msh18;
}

struct SetCase {
  Encoding encoding;
  const char* iconvName;
};

const std::vector<SetCase> kSingleByteSets = {
    {Iso8859_1, "ISO-8859-1"},
    {Iso8859_15, "ISO-8859-15"},
    {Iso8859_2, "ISO-8859-2"},
};

TEST(CharsetTest, DecodeTablesMatchIconv) {
  for (const auto& c : kSingleByteSets) {
    SCOPED_TRACE(c.iconvName);
    for (int b = 0; b < 256; ++b) {
      const std::string in(1, static_cast<char>(b));
      auto want = Iconv("UTF-8", c.iconvName, in);
      ASSERT_TRUE(want.has_value()) << b;
      EXPECT_EQ(Decode(c.encoding, in), *want) << "byte " << b;
      // The size is worked out apart from the decoding, so both must agree for each byte, also
      // where one byte becomes two or three.
      EXPECT_EQ(detail::DecodedSize(c.encoding, in), want->size()) << "byte " << b;
    }
  }
}

// Every character up to U+07FF and the ones these sets add above it: what
// iconv can write must come out the same, what it refuses must become 0x1A.
TEST(CharsetTest, EncodeTablesMatchIconvAndSubstitute) {
  std::vector<char32_t> runes;
  for (char32_t r = 0; r < 0x800; ++r) runes.push_back(r);
  for (char32_t r : {0x02C7, 0x02D8, 0x02D9, 0x02DB, 0x02DD, 0x20AC, 0xFFFD, 0x1F600}) {
    runes.push_back(r);
  }
  for (const auto& c : kSingleByteSets) {
    SCOPED_TRACE(c.iconvName);
    int substituted = 0;
    for (char32_t r : runes) {
      std::string in;
      util::AppendRune(in, r);
      auto want = Iconv(c.iconvName, "UTF-8", in);
      if (!want.has_value()) {
        want = "\x1A";
        ++substituted;
      }
      EXPECT_EQ(Encode(c.encoding, in), *want) << "U+" << std::hex << static_cast<uint32_t>(r);
    }
    // Makes sure the substitution was exercised: U+1F600, for one, is in none of these sets.
    EXPECT_GT(substituted, 0);
  }
}

// Each byte that cannot be part of a valid sequence is replaced on its own. The cut-off sequence
// E2 82 gives two U+FFFD (EF BF BD), and the encoded surrogate ED A0 80 gives three. Encoding into
// 8859/1 gives one 0x1A for each of them instead.
TEST(CharsetTest, InvalidUTF8) {
  struct Case {
    std::string in;
    std::string utf8;    // decoded or encoded with UTF8
    std::string latin1;  // encoded into 8859/1
  };
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"M\xC3\xBCller", "M\xC3\xBCller", "M\xFCller"},
      {"a\xFFz", "a\xEF\xBF\xBDz", "a\x1Az"},
      {"\xC3", "\xEF\xBF\xBD", "\x1A"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD", "\x1A\x1A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\x1A\x1A\x1A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\x1A\x1A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::Quote(c.in));
    EXPECT_EQ(Decode(UTF8, c.in), c.utf8);
    EXPECT_EQ(detail::DecodedSize(UTF8, c.in), c.utf8.size());
    EXPECT_EQ(Encode(UTF8, c.in), c.utf8);
    EXPECT_EQ(Encode(Iso8859_1, c.in), c.latin1);
    // Default means no conversion: even invalid bytes pass through unchanged in both directions.
    EXPECT_EQ(Encode(Default, c.in), c.in);
    EXPECT_EQ(Decode(Default, c.in), c.in);
  }
}

TEST(CharsetTest, Load) {
  EXPECT_EQ(Load("8859/1"), Iso8859_1);
  EXPECT_EQ(Load("8859/15"), Iso8859_15);
  EXPECT_EQ(Load("8859/2"), Iso8859_2);
  EXPECT_EQ(Load("UNICODE UTF-8"), UTF8);
  EXPECT_EQ(Load(""), Default);
  // Names are compared exactly, so another case or a trailing blank is enough to be refused.
  for (std::string name : {"utf-8", "ASCII", "8859/1 ", "unicode utf-8"}) {
    SCOPED_TRACE(name);
    try {
      Load(name);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), "hl7/encoding: unsupported message encoding \"" + name +
                              "\", valid encodings are: 8859/1, 8859/15, 8859/2, UNICODE UTF-8");
    }
  }
}

TEST(CharsetTest, DecodeMessageUnknownNameChangesNothing) {
  // Parsing accepts the unknown name and keeps the bytes, so the error comes from the explicit
  // call below. It must be thrown before any text has been changed.
  Message m = parser::ParseMessage(Header("", "ASCII") + "\rPID|\xE9");
  const Message before = m;
  EXPECT_THROW(DecodeMessage(m), Error);
  EXPECT_EQ(m, before);
}

TEST(CharsetTest, DecodeMessageEveryText) {
  // The parser decodes by itself when it knows the name in MSH-18. MSH-3 is converted too although
  // it stands before the name, as are subcomponents and later repetitions: A4 is the euro sign in
  // 8859/15 and BD is U+0153.
  Message m = parser::ParseMessage(Header("\xE9", "8859/15") + "\rPID|a&\xA4^b~\xBD");
  EXPECT_EQ(m.GetString("MSH", 3, 1, 1, 1), "\xC3\xA9");
  EXPECT_EQ(m.GetString("PID", 1, 1, 1, 2), "\xE2\x82\xAC");
  EXPECT_EQ(m.GetString("PID", 1, 2, 1, 1), "\xC5\x93");
}

TEST(CharsetTest, EncodeMessageSetsHeader) {
  Message m = parser::ParseMessage("MSH|^~\\&|APP\rPID|||||M\xC3\xBCller\xE2\x82\xAC");
  EncodeMessageWithEncoding(m, Iso8859_1);
  // The header had four elements and grows to 19, the name and MSH-1 to MSH-18, to hold the set.
  EXPECT_EQ(m[0].size(), 19u);
  EXPECT_EQ(m[0][18], Field{Repetition{Component{"8859/1"}}});
  EXPECT_EQ(m.GetString("PID", 5, 1, 1, 1), "M\xFCller\x1A");

  // The old MSH-18 has several subcomponents, components and repetitions. The field must be
  // replaced as a whole, without touching MSH-19 behind it.
  Message replaced = parser::ParseMessage(Header("", "OLD&1^X~Y") + "|Z");
  EncodeMessageWithEncoding(replaced, Iso8859_2);
  EXPECT_EQ(replaced[0][18], Field{Repetition{Component{"8859/2"}}});
  EXPECT_EQ(replaced.GetString("MSH", 19, 1, 1, 1), "Z");

  Message untouched = parser::ParseMessage(Header("", "8859/1") + "\rPID|\xC3\xA9");
  const Message before = untouched;
  EncodeMessageWithEncoding(untouched, Default);
  EXPECT_EQ(untouched, before);

  // Without an MSH the texts are still encoded, but no header is added to carry the name.
  Message noHeader;
  noHeader.At("PID").At(1).SetString("\xC3\xA9");
  EncodeMessageWithEncoding(noHeader, Iso8859_1);
  EXPECT_EQ(noHeader.size(), 1u);
  EXPECT_EQ(noHeader.GetString("PID", 1, 1, 1, 1), "\xE9");
}

}  // namespace
}  // namespace varnel::hl7::charset
