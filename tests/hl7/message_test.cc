/*
 * Checks the message tree of segments, fields, repetitions, components and subcomponents, and the
 * parser that fills it. At grows a list up to the asked position and returns a reference, while
 * Get and GetString only look and report a missing position. Several tests hold on to references
 * while the lists around them grow, since callers may do so. The parser tests cover character
 * sets, errors, and agreement with the tree of the low-level parser.
 */
#include "hl7/message.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"

namespace varnel::hl7 {
namespace {

using parser::ParseFieldFromString;
using parser::ParseMessage;

TEST(MessageTest, ReferencesSurviveGrowthAtEveryLevel) {
  Message m = ParseMessage("MSH|^~\\&|APP\rPID|1");
  Segment& pid = m.At("PID");
  Field& f3 = pid.At(3);
  Repetition& r1 = f3.At(1);
  Component& c2 = r1.At(2);
  Subcomponent& s1 = c2.At(1);
  // Each name is new, so each call appends a segment: 100 of them with MSH and PID make the 102
  // checked below.
  for (int i = 0; i < 100; ++i) m.At(fmt::format("Z{}", i));
  pid.At(60);
  f3.At(40);
  r1.At(30);
  c2.At(20);
  // s1 and c2 were taken before the lists at all levels grew. Had any list moved its elements,
  // these writes would miss the message.
  s1.SetString("X");
  c2.At(2).SetString("Y");
  EXPECT_EQ(m.GetString("PID", 3, 1, 2, 1), "X");
  EXPECT_EQ(m.GetString("PID", 3, 1, 2, 2), "Y");
  EXPECT_EQ(&m.At("PID"), &pid);
  EXPECT_EQ(m.size(), 102u);
}

TEST(MessageTest, GettersOnParsedField) {
  const Field f = ParseFieldFromString("A^^B");
  EXPECT_EQ(f.GetString(1, 2, 1), std::nullopt);  // the middle component has no subcomponent
  EXPECT_EQ(f.GetString(1, 3, 1), "B");
  ASSERT_TRUE(f.Get(1).has_value());
  // The empty component in the middle counts, because Length reaches up to the last part that
  // holds text.
  EXPECT_EQ(f.Get(1)->Length(), 3);
  EXPECT_TRUE(f.Get(1)->Get(2).has_value());  // exists, empty: found
  EXPECT_EQ(f.Get(1)->Get(2)->Length(), 0);
}

TEST(MessageTest, PositionsOutsideTheListAreNotFound) {
  // The segment is copied out of a temporary message, so the lookups below also read texts whose
  // message is gone.
  const Segment pid = ParseMessage("MSH|^~\\&|\rPID|A&B^C~D")[1];
  struct Case {
    int field, rep, comp, sub;
    std::optional<std::string> want;
  };
  // Position 0 is valid for the field, where it is the segment name, but not for the levels below,
  // which count from 1. Negative positions and those past the end give nullopt instead of growing
  // the list.
  const std::vector<Case> cases = {
      {0, 1, 1, 1, "PID"},         {1, 1, 1, 1, "A"},           {1, 1, 1, 2, "B"},          {1, 1, 2, 1, "C"},
      {1, 2, 1, 1, "D"},           {1, 0, 1, 1, std::nullopt},  {1, 1, 0, 1, std::nullopt}, {1, 1, 1, 0, std::nullopt},
      {-1, 1, 1, 1, std::nullopt}, {2, 1, 1, 1, std::nullopt},  {1, 3, 1, 1, std::nullopt}, {1, 1, 3, 1, std::nullopt},
      {1, 1, 1, 3, std::nullopt},  {1, -1, 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.field << "." << c.rep << "." << c.comp << "." << c.sub);
    EXPECT_EQ(pid.GetString(c.field, c.rep, c.comp, c.sub), c.want);
  }
  EXPECT_FALSE(pid.Get(-1).has_value());
  EXPECT_FALSE(pid.Get(2).has_value());
  EXPECT_TRUE(pid.Get(1).has_value());
}

// Length is the position of the last part with text in it, at whatever depth, while size counts
// the parts that exist. "~A^&" has length 2, as its second repetition holds the A.
TEST(MessageTest, Lengths) {
  EXPECT_EQ(ParseFieldFromString("~~").Length(), 0);
  EXPECT_EQ(writer::WriteField(ParseFieldFromString("~~")), "");
  EXPECT_EQ(ParseFieldFromString("A~~").Length(), 1);
  EXPECT_EQ(ParseFieldFromString("~A^&").Length(), 2);
  EXPECT_EQ(ParseFieldFromString("A^&^").Get(1)->Length(), 1);
  EXPECT_EQ(ParseFieldFromString("A&&").Get(1)->Get(1)->Length(), 1);

  Segment zzz;
  zzz.At(0).SetString("ZZZ");
  EXPECT_EQ(zzz.Length(), 1);
  // Creates empty fields up to position 5, which leaves the length at 1, the name alone.
  zzz.At(5);
  EXPECT_EQ(zzz.Length(), 1);
  // One text deep inside field 3 makes the length 4: the name and three fields.
  zzz.At(3).At(2).At(1).At(4).SetString("x");
  EXPECT_EQ(zzz.Length(), 4);
  Segment blank;
  blank.At(4).At(1).At(1).At(1);
  EXPECT_EQ(blank.Length(), 0);

  Message m = ParseMessage("MSH|^~\\&|\rPID|1");
  // A third segment without any text does not count, so the length stays at 2.
  m.emplace_back(blank);
  EXPECT_EQ(m.Length(), 2);
}

TEST(MessageTest, Append) {
  Field f;
  f.At(1).At(1).SetString("X");
  f.At(2);  // an empty repetition behind X
  // Appending goes to the position after the last repetition with text, so Y takes the empty
  // second place and the size stays 2. Z finds no empty place and makes it 3.
  f.Append(Repetition{Component{"Y"}});
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f.GetString(2, 1, 1), "Y");
  f.Append(Repetition{Component{"Z"}});
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.GetString(3, 1, 1), "Z");

  Field empty;
  empty.Append(Repetition{Component{"A"}});
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.GetString(1, 1, 1), "A");

  // Empty repetitions in front stay where they are.
  Field gap = ParseFieldFromString("~~");
  // No repetition here holds text, so B lands in the first position.
  gap.Append(Repetition{Component{"B"}});
  EXPECT_EQ(gap.GetString(1, 1, 1), "B");
}

TEST(MessageTest, SetReplacesContent) {
  Field f = ParseFieldFromString("A^B~C");
  // SetString takes its argument as plain text and drops the old repetitions. To split at the
  // delimiters, parse the text first and pass the result to Set, as done with "P~Q" below.
  f.SetString("x^y");
  EXPECT_EQ(f.size(), 1u);
  EXPECT_EQ(f.GetString(1, 1, 1), "x^y");  // not split
  Component c = Component{"1", "2"};
  c.SetString("3");
  EXPECT_EQ(c, Component{"3"});
  Repetition r;
  r.Set(Repetition{Component{"a"}, Component{"b"}});
  EXPECT_EQ(r.GetString(2, 1), "b");
  f.Set(ParseFieldFromString("P~Q"));
  EXPECT_EQ(f.GetString(2, 1, 1), "Q");
}

TEST(MessageTest, MessageTypePadsHeader) {
  Message m = ParseMessage("MSH|^~\\&|A|B");
  ASSERT_EQ(m[0].size(), 5u);
  const std::string before = writer::DefaultEncoder.Encode(m);
  // On a message that can be changed, this call extends the header from 5 elements to 10, so that
  // MSH-9 exists with one repetition. The writer drops empty fields at the end, so the encoding
  // stays the same.
  UnparsedMSG type = m.MessageType();
  EXPECT_EQ(type.MessageCode(), "");
  EXPECT_EQ(type.TriggerEvent(), "");
  EXPECT_EQ(type.MessageStructure(), "");
  EXPECT_EQ(m[0].size(), 10u);
  EXPECT_EQ(m[0][9].size(), 1u);
  EXPECT_EQ(writer::DefaultEncoder.Encode(m), before);

  Message full = ParseMessage("MSH|^~\\&|||||||ADT^A08^ADT_A01|MSG1");
  EXPECT_EQ(full.MessageType().MessageCode(), "ADT");
  EXPECT_EQ(full.MessageType().TriggerEvent(), "A08");
  EXPECT_EQ(full.MessageType().MessageStructure(), "ADT_A01");
  EXPECT_EQ(full.MessageType().Length(), 3);  // every Repetition operation
  EXPECT_EQ(full.MessageID(), "MSG1");
  const Message& constant = full;
  EXPECT_EQ(constant.MessageType().TriggerEvent(), "A08");

  // Without an MSH the parts of the type read as empty, and no header is added.
  Message none;
  none.At("PID");
  EXPECT_EQ(none.MessageType().MessageCode(), "");
  EXPECT_EQ(none.size(), 1u);
}

TEST(MessageTest, AtAppendsSegmentOnce) {
  Message m = ParseMessage("MSH|^~\\&|\rPID|1");
  // At returns the first segment of that name, or appends one with the name already at position 0.
  // The second call below must therefore return the same segment.
  Segment& zzz = m.At("ZZZ");
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.Length(), 3);
  EXPECT_EQ(zzz.Type(), "ZZZ");
  EXPECT_EQ(&m.At("ZZZ"), &zzz);
  EXPECT_EQ(m.size(), 3u);
}

TEST(MessageTest, SegmentByType) {
  Message m = ParseMessage("MSH|^~\\&|\rAIL|1\rAIP|2\rAIL|3");
  auto first = m.SegmentByType("AIL");
  ASSERT_TRUE(first.found());
  EXPECT_EQ(first.index(), 1);
  // The search includes the index it is given, so it has to start one behind the last match.
  // Starting at 1 would find the same AIL again, while starting at 2 passes AIP and finds the one
  // at 3.
  auto next = m.SegmentByTypeAfterIndex("AIL", first.index() + 1);
  ASSERT_TRUE(next.found());
  EXPECT_EQ(next.index(), 3);
  EXPECT_EQ(next->GetString(1, 1, 1, 1), "3");
  next->At(2).SetString("changed");
  EXPECT_EQ(m[3].GetString(2, 1, 1, 1), "changed");

  auto after = m.SegmentByTypeAfterIndex("AIL", 4);
  EXPECT_FALSE(after.found());
  EXPECT_EQ(after.index(), -1);
  after->At(1).SetString("lost");  // a detached segment: the message stays as it was
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.Segments("AIL").size(), 2u);
  // The list holds pointers into the message, not copies, so changes through them reach it.
  EXPECT_EQ(m.Segments("AIL")[1], &m[3]);

  const Message& constant = m;
  EXPECT_EQ(constant.SegmentByType("AIP").index(), 2);
  EXPECT_EQ(constant.GetString("AIP", 1, 1, 1, 1), "2");
  // For a missing segment the message gives an empty string, unlike GetString of a segment or a
  // field, which gives nullopt.
  EXPECT_EQ(constant.GetString("ZZZ", 1, 1, 1, 1), "");
}

TEST(MessageTest, CopySharesNothing) {
  Message original = ParseMessage("MSH|^~\\&|\rPID|1^2");
  Message copy = original.Copy();
  copy.At("PID").At(1).At(1).At(1).SetString("changed");
  copy.At("PV1");
  EXPECT_EQ(original.GetString("PID", 1, 1, 1, 1), "1");
  EXPECT_EQ(original.size(), 2u);
  EXPECT_EQ(copy.GetString("PID", 1, 1, 1, 1), "changed");
}

// E9 alone is not valid UTF-8, so finding it unchanged proves that nothing was converted. An
// unknown name must not keep a message from being parsed.
TEST(ParserTest, UnknownCharacterSetKeepsBytes) {
  for (std::string name : {"ASCII", "8859/9", "utf-8"}) {
    SCOPED_TRACE(name);
    Message m = ParseMessage("MSH|^~\\&|||||||ADT^A08|1|P|2.5||||||" + name + "\rPID|||||M\xE9ller");
    EXPECT_EQ(m.GetString("PID", 5, 1, 1, 1), "M\xE9ller");
    EXPECT_EQ(m.GetString("MSH", 18, 1, 1, 1), name);
  }
}

TEST(ParserTest, KnownCharacterSetDecodes) {
  Message m = ParseMessage("MSH|^~\\&|||||||ADT^A08|1|P|2.5||||||8859/1\rPID|||||M\xE9ller");
  EXPECT_EQ(m.GetString("PID", 5, 1, 1, 1), "M\xC3\xA9ller");
  // The same byte under the name for UTF-8 is invalid and becomes U+FFFD, written as EF BF BD.
  Message u = ParseMessage("MSH|^~\\&|||||||ADT^A08|1|P|2.5||||||UNICODE UTF-8\rPID|||||M\xE9ller");
  EXPECT_EQ(u.GetString("PID", 5, 1, 1, 1), "M\xEF\xBF\xBDller");
}

TEST(ParserTest, ErrorsPassUnchanged) {
  const struct {
    std::string input;
    const Error* kind;
    std::string text;
  } cases[] = {
      {"MSH|^", &hl7base::ErrTooShort, "message must be at least eight bytes long; instead was 5"},
      {"XSH|^~\\&|", &hl7base::ErrInvalidHeader, "expected message to begin with MSH; instead found \"XSH\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      ParseMessage(c.input);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The kind of the error must still be recognisable after it has passed through this parser,
      // since callers tell errors apart by it.
      EXPECT_TRUE(errors::Is(e, *c.kind));
      // The low-level parser's text with its stack listing.
      EXPECT_EQ(e.Text().substr(0, c.text.size() + 2), c.text + "\n\t") << e.Text();
    }
  }
}

TEST(ParserTest, MatchesTheLowLevelTree) {
  // Puts the awkward cases into one input: empty parts on several levels, an escaped delimiter,
  // doubled and mixed line ends, and an escape that is never closed.
  const std::string input = "MSH|^~\\&|A^B&C~D|\\F\\\rPID|||X~~^&\r\r\nZZZ|\\X41";
  const auto low = hl7base::ParseMessage(input).message;
  const Message m = ParseMessage(input);
  // The sizes are asserted at each level before the loop goes deeper, so a difference ends the
  // test instead of reading past the end of the shorter list.
  ASSERT_EQ(m.size(), low.size());
  for (size_t s = 0; s < low.size(); ++s) {
    ASSERT_EQ(m[s].size(), low[s].size());
    for (size_t f = 0; f < low[s].size(); ++f) {
      ASSERT_EQ(m[s][f].size(), low[s][f].size());
      for (size_t r = 0; r < low[s][f].size(); ++r) {
        ASSERT_EQ(m[s][f][r].size(), low[s][f][r].size());
        for (size_t c = 0; c < low[s][f][r].size(); ++c) {
          ASSERT_EQ(m[s][f][r][c].size(), low[s][f][r][c].size());
          for (size_t x = 0; x < low[s][f][r][c].size(); ++x) {
            EXPECT_EQ(m[s][f][r][c][x].String(), low[s][f][r][c][x]);
          }
        }
      }
    }
  }
}

TEST(ParserTest, FieldFromString) {
  const Field fac = ParseFieldFromString("FAC^1.2.3^ISO");
  EXPECT_EQ(fac, (Field{Repetition{Component{"FAC"}, Component{"1.2.3"}, Component{"ISO"}}}));
  // Reading a field ends at the first bar or carriage return, and the rest is ignored. When the
  // bar comes first, the field has no repetitions at all.
  EXPECT_EQ(ParseFieldFromString("A|B"), Field{Repetition{Component{"A"}}});
  EXPECT_EQ(ParseFieldFromString("A\rB"), Field{Repetition{Component{"A"}}});
  // Escapes are resolved after the text has been split, so the resulting "^" is plain text within
  // one component.
  EXPECT_EQ(ParseFieldFromString("A\\S\\B"), Field{Repetition{Component{"A^B"}}});
  EXPECT_EQ(ParseFieldFromString(""), Field{});
  EXPECT_EQ(ParseFieldFromString("|B"), Field{});
}

}  // namespace
}  // namespace varnel::hl7
