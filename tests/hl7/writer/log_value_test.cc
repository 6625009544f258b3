// The log value is written as the writer goes, piece by piece; it must be
// what quoting the whole HL7 text in one pass gives. That one pass is kept
// here as the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "util/logging/large_text.h"
#include "util/quote.h"

namespace varnel::hl7::writer {
namespace log_value_test {
namespace {

using parser::ParseMessage;

// The log value as it was made from the whole encoded text.
void ReferenceAppendLogValue(const Message& message, std::string& out) {
  const std::string text = DefaultEncoder.Encode(message);
  out.reserve(out.size() + text.size() + text.size() / 8 + 16);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t plain = util::PlainASCIIPrefix(rest);
    out.append(rest.data(), plain);
    rest.remove_prefix(plain);
    if (rest.empty()) break;
    if (rest[0] == '\r') {
      out += '\n';
      rest.remove_prefix(1);
    } else if (rest[0] == '\\') {
      if (rest.size() > 1 && rest[1] == 'r') {
        out += "\\\n";
        rest.remove_prefix(2);
      } else {
        out += "\\\\";
        rest.remove_prefix(1);
      }
    } else {
      const size_t n = util::DecodeRune(rest).second;
      util::AppendQuoted(out, rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
}

// Texts before the log value in the caller's line: the value's rules must
// not reach into them (a backslash there followed by a value starting with
// r, a sequence's first byte followed by a continuation byte).
const std::vector<std::string> kPrefixes = {"", "Message:\n", "path\\", "\\\\", "x\xC3"};

// Collects the pieces of a value handed on piece by piece.
class Pieces final : public util::logging::PieceSink {
 public:
  void Append(std::string_view piece) override {
    text.append(piece);
    largest = std::max(largest, piece.size());
    ++count;
  }
  std::string text;
  size_t largest = 0;
  size_t count = 0;
};

std::string HandedOn(const Message& message) {
  Pieces pieces;
  MessageLogger(message).WriteTo(pieces);
  return pieces.text;
}

// Compares the value for the message after each prefix, and handed on in
// pieces.
void ExpectSameLogValue(const Message& message, const std::string& what) {
  for (const std::string& prefix : kPrefixes) {
    std::string want = prefix;
    ReferenceAppendLogValue(message, want);
    std::string got = prefix;
    MessageLogger(message).AppendLogValue(got);
    ASSERT_EQ(util::Quote(got), util::Quote(want)) << what << " after " << util::Quote(prefix);
  }
  std::string alone;
  ReferenceAppendLogValue(message, alone);
  ASSERT_EQ(util::Quote(MessageLogger(message).LogValue()), util::Quote(alone)) << what;
  ASSERT_EQ(util::Quote(HandedOn(message)), util::Quote(alone)) << what << " in pieces";
}

TEST(LogValueTest, SameAsQuotingTheWholeText) {
  const std::vector<std::string> parsed = {
      "MSH|^~\\&|SENDER|FAC^1.2.3^ISO|RECV|RFAC|20240102030405||ADT^A08^ADT_A01|MSG1|P|2.5\r"
      "EVN|A08|20240102030405\r"
      "PID|1||123^^^HOSP^MR~456^^^NAT^NI||Doe^John^^^Dr.||19700101|M|||Main St 1^^Town^^12345||"
      "\\.br\\x\\X0D\\|a\\F\\b\r"
      "PV1|1|I|WARD^101^1",
      // Other delimiters, written with the usual ones.
      "MSH#!$@%#APP!X#@F@#r@E@r\rPID#1#r!r$r%r",
      // MSH-18 as it is; texts are not transcoded.
      "MSH|^~\\&|APP|||||||||||||||8859/1\rPID|M\xFCller|\xC3\xA9|\xE2\x82\xAC|\xFF\xFE",
      "MSH|^~\\&|APP|||||||||||||||UNICODE UTF-8\rPID|\xF0\x9F\x98\x80|\xED\xA0\x80|\xE0\x80\x80",
      // Runs of printable characters of two and three bytes, broken by ones
      // that quoting changes (soft hyphen, no-break space, a C1 control, a
      // line separator, a byte-order mark, private use) and by a cut one.
      "MSH|^~\\&|APP\rPID|\xC3\xA9\xE2\x82\xAC\xC3\xA9\xC2\xAD\xC3\xBC\xC2\xA0\xC2\x85\xE2\x80\xA8\xEF\xBB"
      "\xBF\xEE\x80\x80\xD0\x96\xE4\xB8\xAD\xE2\x82|\xC3\xA9\xC3",
      // Trailing empty parts at every level, quotes, controls, not printable.
      "MSH|^~\\&|APP|||\rPID|A^^B^&^~~|||\rPV1|\"q\"\t\x01\x7F\xE2\x80\xA8^^|||\rZZ1||||",
      "MSH|^~\\&|\\E\\|\\E\\^\\E\\~r\\E\\&r|\\E\\\rr|r\\E\\",
      "MSH|^~\\&",
      "MSH|^~\\&|" + std::string(100, 'z') + "\\F\\" + std::string(37, 'y') + "\"" + std::string(9, 'x'),
  };
  for (const std::string& text : parsed) ExpectSameLogValue(ParseMessage(text), util::Quote(text));

  // Messages without any text: the cut goes back to where the value
  // starts, never into the caller's text.
  ExpectSameLogValue(Message{}, "no segments");
  Message empty;
  empty.emplace_back();
  empty.emplace_back();
  ExpectSameLogValue(empty, "empty segments");
  Message grown;
  grown.At("ZZ1").At(4).At(2).At(3).At(2);
  grown.emplace_back();
  ExpectSameLogValue(grown, "grown without text");

  // A value that starts with r or a continuation byte (a segment built
  // with such a type), after each prefix.
  for (const std::string& type : std::vector<std::string>{"r", "rZ1", "\xA9r", "\\r", "\r"}) {
    Field f;
    f.SetString(type);
    Message m;
    m.emplace_back().push_back(f);
    m.At("PID").At(1).SetString("1");
    ExpectSameLogValue(m, "type " + util::Quote(type));
  }
}

// Texts next to each other in every arrangement the writer has, inside one
// text and across the separators, so that every piece boundary meets every
// rule: a written escape (ending in a backslash) or a text's backslash
// before an r; a carriage return (dropped from texts) between a backslash
// and an r or inside a character's bytes; characters whole, cut or broken.
TEST(LogValueTest, SameAcrossPieces) {
  const std::vector<std::string> ends = {
      "",
      "x",
      "x\\",
      "x|",
      "x^",
      "x\r",
      "\xC3",
      "\xC3\r",
      "\xE2\x82\r",
      "\xE2\r\x82",
      "\\\r",
      "x\"",
      "\xF0\x9F\x98\r",
      "\xED\r",
      "\xF4\x90\r\x80",
      "\xE0\r\x80",
  };
  const std::vector<std::string> starts = {
      "r",   "rr",  "\xA9", "\x82\xAC", "\r\xA9",   "\rr",      "\r\x98\x80", "\x80x",    "|r",
      "\\r", "\nr", "\"",   "\t",       "\xC3\xA9", "\xA0\x80", "\x80\x80",   "\r\r\x82", "&r",
  };
  using Place = std::function<void(Message&, const std::string&, const std::string&)>;
  const std::vector<std::pair<std::string, Place>> places = {
      {"one text", [](Message& m, const std::string& a, const std::string& b) { m.At("PID").At(5).SetString(a + b); }},
      {"fields",
       [](Message& m, const std::string& a, const std::string& b) {
         m.At("PID").At(5).SetString(a);
         m.At("PID").At(6).SetString(b);
       }},
      {"components",
       [](Message& m, const std::string& a, const std::string& b) {
         m.At("PID").At(5).At(1).At(1).SetString(a);
         m.At("PID").At(5).At(1).At(2).SetString(b);
       }},
      {"repetitions",
       [](Message& m, const std::string& a, const std::string& b) {
         m.At("PID").At(5).At(1).At(1).At(1).SetString(a);
         m.At("PID").At(5).At(2).At(1).At(1).SetString(b);
       }},
      {"subcomponents",
       [](Message& m, const std::string& a, const std::string& b) {
         m.At("PID").At(5).At(1).At(1).At(1).SetString(a);
         m.At("PID").At(5).At(1).At(1).At(2).SetString(b);
       }},
      {"segments",
       [](Message& m, const std::string& a, const std::string& b) {
         m.At("PID").At(5).SetString(a);
         m.At("ZZ1").At(1).SetString(b);
       }},
      // Empty parts after each text, cut back: at every level, and at the
      // end of the message.
      {"cut back",
       [](Message& m, const std::string& a, const std::string& b) {
         m.At("PID").At(5).At(1).At(1).At(1).SetString(a);
         m.At("PID").At(5).At(1).At(1).At(3);
         m.At("PID").At(5).At(1).At(3);
         m.At("PID").At(5).At(2);
         m.At("PID").At(7);
         m.At("ZZ1").At(2).SetString(b);
         m.At("ZZ1").At(2).At(1).At(2).At(2);
         m.At("ZZ1").At(4);
         m.At("ZZ2").At(3);
       }},
  };
  for (const auto& [where, place] : places) {
    for (const std::string& a : ends) {
      for (const std::string& b : starts) {
        Message m = ParseMessage("MSH|^~\\&|APP");
        place(m, a, b);
        ExpectSameLogValue(m, where + ": " + util::Quote(a) + " then " + util::Quote(b));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// A value of megabytes is handed on in pieces of bounded size, however the
// cuts between them fall: every cut of a long text here has a character's
// bytes, a backslash and the r after it (written \E\r, shown as a line
// break), or a quoted byte on both sides of it; and after the long texts
// come empty parts that are cut back.
TEST(LogValueTest, HandedOnInPiecesOfBoundedSize) {
  const std::vector<std::string> joins = {"\xE2\x82\xAC", "\\r", "\x01\x02", "\"\"", "\xF0\x9F\x98\x80", "\n|"};
  for (const std::string& join : joins) {
    for (size_t shift = 0; shift < join.size(); ++shift) {
      // Cuts every 1,024 bytes: whatever slices the writer takes, the join
      // meets one of them at every shift.
      std::string text;
      while (text.size() < (size_t{256} << 10)) {
        text.append(join.substr(shift));
        text.append(1024 - join.size(), '\x01');
        text.append(join.substr(0, shift));
      }
      Message m = ParseMessage("MSH|^~\\&|APP");
      m.At("PID").At(5).SetString(text);
      m.At("PID").At(6).At(1).At(1).At(2).SetString(text.substr(0, 50000) + "\\");
      m.At("OBX").At(5).At(3).At(1).At(1).SetString(text);
      m.At("OBX").At(9).At(2).At(3);
      m.At("OBX").At(40);
      std::string want;
      ReferenceAppendLogValue(m, want);
      Pieces pieces;
      MessageLogger(m).WriteTo(pieces);
      ASSERT_TRUE(pieces.text == want) << util::Quote(join) << " shifted by " << shift;
      EXPECT_GT(pieces.count, 16u);
      EXPECT_LE(pieces.largest, size_t{256} << 10);
    }
  }
}

// What the reference gives where pieces meet, so that both agreeing means
// something.
TEST(LogValueTest, PieceBoundaries) {
  struct Case {
    std::string text;  // of PID-5
    std::string want;  // its part of the log value
  } cases[] = {
      {"\xC3\r\xA9", "\xC3\xA9"},            // the dropped carriage return joins a character
      {"\xE2\r\x82\r\xAC", "\xE2\x82\xAC"},  //
      {"\xC3\r|", "\\xc3\\\\F\\\\"},         // a first byte without the rest
      {"\\\rr", "\\\\E\\\n"},                // written \E\r
      {"a\\", "a\\\\E\\\\"},                 // a backslash last
  };
  for (const auto& c : cases) {
    Message m = ParseMessage("MSH|^~\\&|APP");
    m.At("PID").At(5).SetString(c.text);
    EXPECT_EQ(MessageLogger(m).LogValue(), "MSH|^~\\\\&|APP\nPID|||||" + c.want) << util::Quote(c.text);
  }
}

}  // namespace
}  // namespace log_value_test
}  // namespace varnel::hl7::writer
