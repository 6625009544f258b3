#include "hl7/writer/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl7/parser/parser.h"

namespace varnel::hl7::writer {
namespace {

using parser::ParseMessage;

// MSH up to the field before MSH-18, with MSH-3 "APP".
const std::string kApp18 = "MSH|^~\\&|APP" + std::string(15, '|');

Message WithPID5(const std::string& text) {
  Message m = ParseMessage("MSH|^~\\&|APP");
  m.At("PID").At(5).SetString(text);
  return m;
}

TEST(EncoderTest, EscapesTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a|b^c", "a\\F\\b\\S\\c"},        {"x~y&z\\w", "x\\R\\y\\T\\z\\E\\w"},
      {"line\nnext", "line\\.br\\next"}, {"a\rb", "ab"},
      {"\\.br\\", "\\E\\.br\\E\\"},
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DefaultEncoder.Encode(WithPID5(text)), "MSH|^~\\&|APP\rPID|||||" + written);
  }
}

TEST(EncoderTest, TrailingEmptyPartsAreLeftOut) {
  Message m = ParseMessage("MSH|^~\\&|APP|||\rPID|A^^B^&^~~|||\rPV1|");
  m.At("ZZ1").At(4).At(2).At(3).At(2);  // grown, but without text
  m.emplace_back();
  EXPECT_EQ(DefaultEncoder.Encode(m), "MSH|^~\\&|APP\rPID|A^^B\rPV1\rZZ1");

  // Empty segments in the middle are written; trailing ones are not.
  Message gap = ParseMessage("MSH|^~\\&|APP");
  gap.emplace_back();
  gap.At("PID").At(1).SetString("1");
  EXPECT_EQ(DefaultEncoder.Encode(gap), "MSH|^~\\&|APP\r\rPID|1");
}

TEST(EncoderTest, HeaderFromEncoderDelimiters) {
  Message m = ParseMessage("MSH#!$@%#APP!X#@F@");
  m[0][1].SetString("?");
  m[0][2].SetString("????");
  EXPECT_EQ(DefaultEncoder.Encode(m), "MSH|^~\\&|APP^X|#");
  EXPECT_EQ(DefaultEncoder.Encode(ParseMessage("MSH|^~\\&")), "MSH|^~\\&");
  EXPECT_EQ(DefaultEncoder.Encode(ParseMessage("MSH|^~\\&|")), "MSH|^~\\&");

  // A header built from nothing.
  Message built;
  built.At("MSH").At(3).SetString("APP");
  EXPECT_EQ(DefaultEncoder.Encode(built), "MSH|^~\\&|APP");

  Encoder custom{Delimiters{'#', '!', '$', '@', '%', '\r', '\n'}, charset::Default};
  Message text = ParseMessage("MSH|^~\\&|A\\F\\#!B^C\rPID|1\n2");
  EXPECT_EQ(custom.Encode(text), "MSH#!$@%#A|@F@@S@B!C\rPID#1@.br@2");
}

TEST(EncoderTest, CharacterSets) {
  Message m = WithPID5("M\xC3\xBCller \xE2\x82\xAC");
  const Message before = m;
  EXPECT_EQ((Encoder{DefaultDelimiters, charset::Iso8859_1}.Encode(m)), kApp18 + "8859/1\rPID|||||M\xFCller \x1A");
  EXPECT_EQ((Encoder{DefaultDelimiters, charset::Iso8859_15}.Encode(m)), kApp18 + "8859/15\rPID|||||M\xFCller \xA4");
  EXPECT_EQ((Encoder{DefaultDelimiters, charset::Iso8859_2}.Encode(m)), kApp18 + "8859/2\rPID|||||M\xFCller \x1A");
  EXPECT_EQ((Encoder{DefaultDelimiters, charset::UTF8}.Encode(m)),
            kApp18 + "UNICODE UTF-8\rPID|||||M\xC3\xBCller \xE2\x82\xAC");
  EXPECT_EQ(DefaultEncoder.Encode(m), "MSH|^~\\&|APP\rPID|||||M\xC3\xBCller \xE2\x82\xAC");
  // The caller's message is never changed.
  EXPECT_EQ(m, before);
  EXPECT_EQ(m[0].size(), 4u);

  // With Default an MSH-18 already there is kept as it is.
  Message named = ParseMessage(kApp18 + "8859/1\rPID|\xE9");
  EXPECT_EQ(DefaultEncoder.Encode(named), kApp18 + "8859/1\rPID|\xC3\xA9");
}

TEST(EncoderTest, EscapesAfterTranscoding) {
  // A character whose 8859/1 byte equals a delimiter is escaped as one.
  Encoder latin{Delimiters{'|', '^', '~', '\\', '\xE9', '\r', '\n'}, charset::Iso8859_1};
  Message m = WithPID5("caf\xC3\xA9");
  EXPECT_EQ(latin.Encode(m), "MSH|^~\\\xE9|APP" + std::string(15, '|') + "8859/1\rPID|||||caf\\T\\");
}

TEST(EncoderTest, RoundTripKeepsText) {
  const std::string adt =
      "MSH|^~\\&|SENDER|FAC^1.2.3^ISO|RECV|RFAC|20240102030405||ADT^A08^ADT_A01|MSG1|P|2.5\r"
      "EVN|A08|20240102030405\r"
      "PID|1||123^^^HOSP^MR~456^^^NAT^NI||Doe^John^^^Dr.||19700101|M|||Main St 1^^Town^^12345||"
      "\\.br\\x\\X0D\\|a\\F\\b\r"
      "PV1|1|I|WARD^101^1";
  EXPECT_EQ(DefaultEncoder.Encode(ParseMessage(adt)),
            "MSH|^~\\&|SENDER|FAC^1.2.3^ISO|RECV|RFAC|20240102030405||ADT^A08^ADT_A01|MSG1|P|2.5\r"
            "EVN|A08|20240102030405\r"
            "PID|1||123^^^HOSP^MR~456^^^NAT^NI||Doe^John^^^Dr.||19700101|M|||Main St 1^^Town^^12345||"
            "\\E\\.br\\E\\x\\E\\X0D\\E\\|a\\F\\b\r"
            "PV1|1|I|WARD^101^1");
}

TEST(WriteFieldTest, Text) {
  EXPECT_EQ(WriteField(parser::ParseFieldFromString("FAC^1.2.3^ISO")), "FAC^1.2.3^ISO");
  EXPECT_EQ(WriteField(parser::ParseFieldFromString("A~B&C^")), "A~B&C");
  EXPECT_EQ(WriteField(Field{}), "");
  Field f;
  f.SetString("a|b");
  EXPECT_EQ(WriteField(f), "a\\F\\b");
}

TEST(MessageLoggerTest, LogValue) {
  Message m = ParseMessage("MSH|^~\\&|APP\rPID|1|a\\F\\\"q\"\t\xC3\xA9\x01");
  EXPECT_EQ(MessageLogger(m).LogValue(), "MSH|^~\\\\&|APP\nPID|1|a\\\\F\\\\\\\"q\\\"\\t\xC3\xA9\\x01");
}

// The log value is the quoted HL7 text with every backslash-r of the quoted
// form shown as a line break: also the one that a written escape (a
// backslash) followed by the letter r makes.
TEST(MessageLoggerTest, LineBreaksWhereTheQuotedTextHasBackslashR) {
  struct Case {
    std::string text;  // of PID-5
    std::string want;  // its part of the log value
  } cases[] = {
      {"plain", "plain"},
      {"a|r", "a\\\\F\\\n"},        // written a\F\r, quoted a\\F\\r: its last backslash-r a line break
      {"a|rb", "a\\\\F\\\nb"},      //
      {"\\r", "\\\\E\\\n"},         // written \E\r
      {"\\\r", "\\\\E\\\\"},        // written \E\: the carriage return in a text is dropped
      {"x\ny", "x\\\\.br\\\\y"},    // \.br\: no r after a backslash
      {"M\xe4ller", "M\\xe4ller"},  // invalid UTF-8 byte
      {"\xe2\x80\xa8", "\\u2028"},  // not printable
      {std::string(40, 'z') + "|" + std::string(40, 'y'), std::string(40, 'z') + "\\\\F\\\\" + std::string(40, 'y')},
  };
  for (const auto& c : cases) {
    Message m = ParseMessage("MSH|^~\\&|APP\rPID|1|");
    m.At("PID").At(2).SetString(c.text);
    EXPECT_EQ(MessageLogger(m).LogValue(), "MSH|^~\\\\&|APP\nPID|1|" + c.want) << c.want;
    // Appended after a caller's text, the same value follows it untouched.
    std::string line = "Message:\n";
    MessageLogger(m).AppendLogValue(line);
    EXPECT_EQ(line, "Message:\nMSH|^~\\\\&|APP\nPID|1|" + c.want) << c.want;
  }
}

}  // namespace
}  // namespace varnel::hl7::writer
