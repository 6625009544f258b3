/*
 * Checks the parse of HL7 text into nested lists of segments, fields, repetitions, components and
 * subcomponents, and the path queries that read one text back out of them. Small helpers build the
 * expected trees by hand. Field shapes are tried in a PID segment behind a fixed header, because
 * the parser takes its delimiters from the first eight bytes of the input. The query tests pin the
 * parsed path, then its errors, then what it finds in a parsed message, so a change to the parse
 * can fail them too.
 */
#include "hl7base/hl7base.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace varnel::hl7base {
namespace {

const std::string kHeader = "MSH|^~\\&|";

// One repetition holding one component holding one subcomponent. Field{} is a different value,
// without repetitions, and is what an empty field parses to.
Field Text(std::string text) { return Field{FieldItem{Component{std::move(text)}}}; }

// The field separator is itself MSH-1 and the other four delimiters are MSH-2, so the first field
// after them has index 3, its HL7 number.
Segment Header() { return Segment{Text("MSH"), Text("|"), Text("^~\\&")}; }

TEST(ParseMessageTest, EightBytesGiveTheHeaderAlone) {
  auto parsed = ParseMessage("MSH|^~\\&");
  EXPECT_EQ(parsed.message, Message{Header()});
  EXPECT_EQ(parsed.delimiters, (Delimiters{'|', '^', '~', '\\', '&'}));
}

TEST(ParseMessageTest, HeaderTakesCustomDelimiters) {
  auto parsed = ParseMessage("MSH#!$@%#A!B%C$D#@F@");
  EXPECT_EQ(parsed.delimiters, (Delimiters{'#', '!', '$', '@', '%'}));
  ASSERT_EQ(parsed.message.size(), 1u);
  const Segment& msh = parsed.message[0];
  // The delimiters are read in the order field, component, repetition, escape, subcomponent, so
  // "A!B%C$D" is a first repetition of A and B%C, then a second of D.
  EXPECT_EQ(msh[1], Text("#"));
  EXPECT_EQ(msh[2], Text("!$@%"));  // kept as received, escape unresolved
  EXPECT_EQ(msh[3], (Field{FieldItem{Component{"A"}, Component{"B", "C"}}, FieldItem{Component{"D"}}}));
  // The F escape stands for this message's own field separator, not for the default "|".
  EXPECT_EQ(msh[4], Text("#"));
}

TEST(ParseMessageTest, FieldSeparatorAboveASCIIIsOneCharacter) {
  auto parsed = ParseMessage("MSH\xA7^~\\&\xA7X");
  // The raw byte 0xA7 separates the fields, but the tree holds it as UTF-8, in two bytes.
  EXPECT_EQ(parsed.message[0][1], Text("\xC2\xA7"));
  EXPECT_EQ(parsed.message[0][3], Text("X"));
}

struct ErrorCase {
  std::string input;
  const Error* kind;
  std::string text;
};

TEST(ParseMessageTest, Errors) {
  const std::vector<ErrorCase> cases = {
      {"", &ErrTooShort, "message must be at least eight bytes long; instead was 0"},
      {"MSH|^~\\", &ErrTooShort, "message must be at least eight bytes long; instead was 7"},
      {"MSX|^~\\&|", &ErrInvalidHeader, "expected message to begin with MSH; instead found \"MSX\""},
      {"\x01SH|^~\\&|", &ErrInvalidHeader, "expected message to begin with MSH; instead found \"\\x01SH\""},
      {"MSH|^~\\^|", &ErrInvalidHeader, "all control characters must be unique"},
      {"MSH||~\\&|", &ErrInvalidHeader, "all control characters must be unique"},
      {"MSH|^~\\&X", &ErrInvalidHeader, "invalid character found after header content; expected \\x7c but got \\x58"},
      {"MSH|^~\\&\r", &ErrInvalidHeader, "invalid character found after header content; expected \\x7c but got \\x0d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      ParseMessage(c.input);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, *c.kind));
      // Each kind is also checked against the other one, so an error that matched both would fail.
      const Error* other = c.kind == &ErrTooShort ? &ErrInvalidHeader : &ErrTooShort;
      EXPECT_FALSE(errors::Is(e, *other));
      // The message, a line break, then the stack where it was raised.
      ASSERT_GT(e.Text().size(), c.text.size() + 1);
      EXPECT_EQ(e.Text().substr(0, c.text.size() + 1), c.text + "\n");
    }
  }
}

TEST(ParseMessageTest, CarriageReturnIsNeverADelimiter) {
  // Carriage return is not compared with the five, and always ends a segment.
  auto parsed = ParseMessage("MSH|^~\\\r|A\rB");
  // The carriage return at offset 7 is taken as the subcomponent delimiter and ends nothing there;
  // the one after A does, which makes two segments.
  ASSERT_EQ(parsed.message.size(), 2u);
  EXPECT_EQ(parsed.message[0][3], Text("A"));
  EXPECT_EQ(parsed.message[1], Segment{Text("B")});
}

struct FieldCase {
  std::string text;  // PID-1
  Field want;
};

// A delimiter closes the part before it and keeps it even when empty, but what follows the last
// delimiter stays only when it holds text: "A^" has one component, and "&" one empty subcomponent.
// An escape left open ends with the field: "\F" gives "|", while "\X41", which is not resolved, is
// kept with a closing escape character added.
TEST(ParseMessageTest, FieldShapes) {
  const std::vector<FieldCase> cases = {
      {"X", Text("X")},
      {"A^^B", Field{FieldItem{Component{"A"}, Component{}, Component{"B"}}}},
      {"A^", Field{FieldItem{Component{"A"}}}},
      {"^", Field{FieldItem{Component{}}}},
      {"~A", Field{FieldItem{}, FieldItem{Component{"A"}}}},
      {"A~", Field{FieldItem{Component{"A"}}}},
      {"~", Field{FieldItem{}}},
      {"&A", Field{FieldItem{Component{"", "A"}}}},
      {"A&", Field{FieldItem{Component{"A"}}}},
      {"A&^", Field{FieldItem{Component{"A"}}}},
      {"&", Field{FieldItem{Component{""}}}},
      {"A&&B", Field{FieldItem{Component{"A", "", "B"}}}},
      {"A^B&C~D", Field{FieldItem{Component{"A"}, Component{"B", "C"}}, FieldItem{Component{"D"}}}},
      {"", Field{}},
      {"\\F\\", Text("|")},
      {"\\FX", Text("|")},
      {"\\F", Text("|")},
      {"a\\S\\b\\T\\c\\R\\d\\E\\e", Text("a^b&c~d\\e")},
      {"A\\", Text("A")},
      {"\\X41", Text("\\X41\\")},
      {"\\X0D\\", Text("\\X0D\\")},
      {"a\\.br\\b", Text("a\\.br\\b")},
      {"\\H\\x\\N\\", Text("\\H\\x\\N\\")},
      {"\\\\", Text("\\\\\\")},
      {"\\E", Text("\\")},
      {"a\nb", Text("a\nb")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The field after the case shows that the case ended at its separator, even inside an open
    // escape. It also keeps the end of input from closing the tested field, which would drop an
    // empty one.
    auto parsed = ParseMessage(kHeader + "\rPID|" + c.text + "|Z");
    ASSERT_EQ(parsed.message.size(), 2u);
    EXPECT_EQ(parsed.message[1], (Segment{Text("PID"), c.want, Text("Z")}));
  }
}

TEST(ParseMessageTest, EmptyFieldsStay) {
  auto parsed = ParseMessage(kHeader + "\rPID|||X");
  EXPECT_EQ(parsed.message[1], (Segment{Text("PID"), Field{}, Field{}, Text("X")}));
  // The field that the end of input closes stays only when it holds text.
  parsed = ParseMessage(kHeader + "\rPID|||");
  // Three separators close the type and two empty fields, so the size is 3 and not 4.
  EXPECT_EQ(parsed.message[1], (Segment{Text("PID"), Field{}, Field{}}));
}

TEST(ParseMessageTest, SegmentSeparators) {
  const Message want = ParseMessage(kHeader + "A\rPID|1\rPV1|2").message;
  // The other inputs are compared with this parse, so its own size is checked first.
  ASSERT_EQ(want.size(), 3u);
  for (std::string input :
       {kHeader + "A\rPID|1\r\r\rPV1|2", kHeader + "A\rPID|1\rPV1|2\r", kHeader + "A\rPID|1\rPV1|2\r\r"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ParseMessage(input).message, want);
  }
  // A line feed is data: it starts the next segment's type.
  auto parsed = ParseMessage(kHeader + "A\r\nPID|1\r\n");
  ASSERT_EQ(parsed.message.size(), 3u);
  EXPECT_EQ(parsed.message[1][0], Text("\nPID"));
  EXPECT_EQ(parsed.message[2], Segment{Text("\n")});
}

TEST(ParseMessageTest, HeaderAloneWithSeparator) {
  for (std::string input : {std::string("MSH|^~\\&|"), std::string("MSH|^~\\&|\r")}) {
    EXPECT_EQ(ParseMessage(input).message, Message{Header()});
  }
}

struct QueryCase {
  std::string path;
  Query want;
};

// Numbers in a path count from 1 and are stored from 0, so "PID-3" has Field 2. A zero or a
// missing number gives 0 as well, the same as 1. The Has flags tell a part that was left out from
// one that names the first.
TEST(QueryTest, Parse) {
  const std::vector<QueryCase> cases = {
      {"PID", Query{.Segment = "PID"}},
      {"", Query{}},
      {"PID-3", Query{.Segment = "PID", .HasField = true, .Field = 2}},
      {"PID-1", Query{.Segment = "PID", .HasField = true, .Field = 0}},
      {"PID-0", Query{.Segment = "PID", .HasField = true, .Field = 0}},
      {"PID-", Query{.Segment = "PID", .HasField = true, .Field = 0}},
      {"ZB1(2)", Query{.Segment = "ZB1", .HasSegmentOffset = true, .SegmentOffset = 1}},
      {"PID(2)-3(4)-5-6", Query{.Segment = "PID",
                                .HasSegmentOffset = true,
                                .SegmentOffset = 1,
                                .HasField = true,
                                .Field = 2,
                                .HasFieldOffset = true,
                                .FieldOffset = 3,
                                .HasComponent = true,
                                .Component = 4,
                                .HasSubComponent = true,
                                .SubComponent = 5}},
      {"PID-3-2", Query{.Segment = "PID", .HasField = true, .Field = 2, .HasComponent = true, .Component = 1}},
      {"PID()", Query{.Segment = "PID", .HasSegmentOffset = true, .SegmentOffset = 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ParseQuery(c.path), c.want);
  }
}

// Offsets count from 0, and an unclosed parenthesis is reported at the end of the path: 5 for
// "PID(1". A path goes no deeper than the subcomponent, so in "PID-1-2-3-4" the junk starts at the
// fourth dash, offset 9.
TEST(QueryTest, ParseErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PID(x)", "invalid byte ('x') found at offset 4"},  {"PID-3(1-2)", "invalid byte ('-') found at offset 7"},
      {"PID(1", "unclosed parenthesis found at offset 5"}, {"PID-3x", "junk data found at position 5"},
      {"pid-3", "junk data found at position 0"},          {"PID-1-2-3-4", "junk data found at position 9"},
  };
  const Message m = ParseMessage(kHeader + "\rPID|1").message;
  for (const auto& c : cases) {
    const std::string& path = c.first;
    const std::string& text = c.second;
    SCOPED_TRACE(path);
    // Like the parser's other errors: the message, a line break, then the
    // stack where it was raised, one frame a line. Query passes it on.
    for (const auto& parse : std::vector<std::function<void()>>{[&] { ParseQuery(path); }, [&] { m.Query(path); }}) {
      try {
        parse();
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        ASSERT_GT(e.Text().size(), text.size() + 2);
        EXPECT_EQ(e.Text().substr(0, text.size() + 2), text + "\n\t") << e.Text();
      }
    }
  }
}

// Parts left out of a path mean the first one, so "PID" reads PID-1 and not the type.
// "PID-3(2)-2-2" goes to the second repetition B^C&D, its second component C&D, and there to D. A
// path that leads nowhere gives no value instead of an error; "-1" has an empty type, which does
// not match even the segment "|orphan".
TEST(QueryTest, Get) {
  const Message m = ParseMessage(kHeader + "APP\rPID|1|2|A~B^C&D\rPID|x\r|orphan").message;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"PID-3", "A"},
      {"PID-3(2)-2-2", "D"},
      {"PID-3(2)-2", "C"},
      {"PID(2)-1", "x"},
      {"PID(2)", "x"},
      {"PID", "1"},
      {"MSH-3", "APP"},
      {"MSH-1", "|"},
      {"MSH-2", "^~\\&"},
      {"PID-9", std::nullopt},
      {"PID-3(3)", std::nullopt},
      {"PID-3-3", std::nullopt},
      {"PID(3)-1", std::nullopt},
      {"ZZZ-1", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ParseQuery(path).Get(m), want);
    EXPECT_EQ(m.Query(path), want);
  }
  EXPECT_THROW(m.Query("PID(x"), Error);
}

TEST(MessageTest, SegmentsByType) {
  const Message m = ParseMessage(kHeader + "\rAIL|1\rAIP|2\rAIL|3\r|x").message;
  auto ails = m.Segments("AIL");
  ASSERT_EQ(ails.size(), 2u);
  EXPECT_EQ(ails[1][1], Text("3"));
  // The offset counts from 0 here, unlike in a path, where the same segment is "AIL(2)". One past
  // the last match gives an empty segment and does not throw.
  EXPECT_EQ(m.Segment("AIL", 1)[1], Text("3"));
  EXPECT_TRUE(m.Segment("AIL", 2).empty());
  // A segment whose type holds no text matches nothing, not even "".
  EXPECT_TRUE(m.Segments("").empty());
}

}  // namespace
}  // namespace varnel::hl7base
