// The compact storage of parsed messages behaves as plain values: parts
// taken out (copied or moved) outlive the message, changes through
// references reach the message and leave other parts where they were, and
// copies of a parsed message share nothing with it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "hl7/message.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"

namespace varnel::hl7 {
namespace {

using parser::ParseMessage;

// Mixes repetitions, components, subcomponents, empty parts and one long text. It has no empty
// parts at the end and no final carriage return, so encoding the parsed message must give back the
// same bytes.
const std::string kInput =
    "MSH|^~\\&|APP|FAC^1.2.3^ISO|||20240101||ADT^A08|ID-0000001|P|2.5\r"
    "PID|1||4711^^^HOSPITAL&1.2.3.4&ISO^PI~X^^^B||Mustermann^Erika^Maria||19700101|F\r"
    "NTE|1||a note long enough to be kept as a view of the message bytes";

std::string Encode(const Message& m) { return writer::DefaultEncoder.Encode(m); }

TEST(MessageStorage, PartsTakenOutOutliveTheMessage) {
  Field copied, moved;
  Segment segment;
  Subcomponent text;
  {
    Message m = ParseMessage(kInput);
    copied = m[1][3];
    moved = std::move(m[1][5]);
    segment = m[2];
    text = m[2][3][0][0][0];
  }
  EXPECT_EQ(copied.GetString(1, 4, 2), "1.2.3.4");
  EXPECT_EQ(copied.GetString(2, 1, 1), "X");
  EXPECT_EQ(moved.GetString(1, 2, 1), "Erika");
  EXPECT_EQ(segment.GetString(3, 1, 1, 1), "a note long enough to be kept as a view of the message bytes");
  EXPECT_EQ(text.String(), "a note long enough to be kept as a view of the message bytes");
}

TEST(MessageStorage, MovedAndCopiedMessagesKeepTheirTexts) {
  Message copy;
  Message moved;
  {
    Message m = ParseMessage(kInput);
    copy = m;
    moved = std::move(m);
  }
  EXPECT_EQ(Encode(copy), kInput);
  EXPECT_EQ(Encode(moved), kInput);
  // The parsed message is a temporary that is gone after this statement, so the copy must own its
  // texts.
  Message again = ParseMessage(kInput).Copy();
  EXPECT_EQ(Encode(again), kInput);
}

TEST(MessageStorage, ReferencesStayValidWhileThePartsAroundThemGrow) {
  Message m = ParseMessage(kInput);
  SegmentMatch match = m.SegmentByType("PID");
  ASSERT_TRUE(match);
  Segment& pid = *match;
  Field& ids = pid.At(3);
  Repetition& first = ids.At(1);
  Repetition& name = pid.At(5).At(1);
  // Growing lists that came from the parse, and a single-child part.
  ids.At(5).At(2).SetString("added");
  // PID grows from 9 elements to 31 here, while ids, first and name still refer to parts inside
  // it.
  pid.At(30).SetString("far");
  name.At(3).SetString("Z");
  m.At("ZZZ").At(1).SetString("new");
  EXPECT_EQ(first.GetString(1, 1), "4711");
  SegmentMatch again = m.SegmentByType("PID");
  // Comparing addresses shows that the field itself has not moved, not just that its content is
  // equal.
  EXPECT_EQ(&ids, &(*again)[3]);
  EXPECT_EQ(pid.GetString(3, 5, 2, 1), "added");
  EXPECT_EQ(pid.GetString(5, 1, 3, 1), "Z");
  EXPECT_EQ(m.GetString("ZZZ", 1, 1, 1, 1), "new");
  EXPECT_EQ(pid.GetString(30, 1, 1, 1), "far");
  const std::string out = Encode(m);
  // PID-3 had two repetitions. Asking for the fifth adds two empty ones between, hence the three
  // "~" before "^added".
  EXPECT_NE(out.find("PID|1||4711^^^HOSPITAL&1.2.3.4&ISO^PI~X^^^B~~~^added||Mustermann^Erika^Z||"), std::string::npos)
      << out;
  EXPECT_NE(out.find("|far\rNTE|"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\rZZZ|new")) << out;
}

TEST(MessageStorage, ReadingDoesNotChangeTheMessage) {
  const Message m = ParseMessage(kInput);
  // Const access to single children, iteration and copies out.
  EXPECT_EQ(m[0][3][0][0][0].String(), "APP");
  EXPECT_EQ(m[0][3].size(), 1u);
  int texts = 0;
  for (const Segment& s : m) {
    for (const Field& f : s) {
      for (const Repetition& r : f) {
        for (const Component& c : r) texts += static_cast<int>(c.size());
      }
    }
  }
  // The name at position 0 counts as a text and empty components have none: MSH gives 13, PID 14
  // and NTE 3.
  EXPECT_EQ(texts, 30);
  EXPECT_EQ(m.MessageType().TriggerEvent(), "A08");
  EXPECT_EQ(Encode(m), kInput);
}

TEST(MessageStorage, ReplacingPartsOfAParsedMessage) {
  Message m = ParseMessage(kInput);
  Segment& pid = m[1];
  pid[3] = Field{Repetition{Component{"1"}, Component{"2"}}};
  pid.At(5).Set(parser::ParseFieldFromString("Doe^John"));
  // The cleared segment stays in the list as an empty one, and the writer leaves it out, so the
  // expected text ends with PID.
  m[2].clear();
  // The new text is longer than the "APP" it replaces, so it cannot simply be written over the old
  // bytes.
  m[0][3][0][0][0].Set("A much longer application name");
  EXPECT_EQ(Encode(m),
            "MSH|^~\\&|A much longer application name|FAC^1.2.3^ISO|||20240101||ADT^A08|ID-0000001|P|2.5\r"
            "PID|1||1^2||Doe^John||19700101|F");
}

}  // namespace
}  // namespace varnel::hl7
