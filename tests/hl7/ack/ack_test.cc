/*
 * Checks the replies that a template taken from a received message produces: a header with sender
 * and receiver swapped, an MSA segment with the code and the received control id, and an ERR
 * segment when an error is given. The helper injects a fixed time and id, so that a whole encoded
 * reply can be compared as text. A table row parses its message, builds the template, calls one
 * reply method and compares the encoding. The received message must still encode as before.
 */
#include "hl7/ack/ack.h"

#include <functional>

#include <gtest/gtest.h>

#include "testing/pinned_zone.h"

#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"

namespace varnel::hl7::ack {
namespace {

using util::Time;
using util::Zone;

class AckTest : public ::varnel::testing::PinnedZoneTest {
 protected:
  static MSATemplate Template(const Message& received) {
    // The local time 14:30:05 becomes 20240315143005+0100 in the expected headers, which holds
    // only while the fixture keeps the local zone one hour ahead of UTC on that day.
    return From(
        received, [] { return Time::FromCivil(2024, 3, 15, 14, 30, 5, 0, Zone::Local()); }, [] { return "ACK1"; });
  }
};

const std::string kReceived = "MSH|^~\\&|LAB|HOSP|APP|CLINIC|20240101120000||ADT^A08^ADT_A01|123|P|2.5";
// Against kReceived, MSH-3/4 and MSH-5/6 have changed places, while the trigger A08 and the
// version 2.5 are carried over.
const std::string kHeader = "MSH|^~\\&|APP|CLINIC|LAB|HOSP|20240315143005+0100||ACK^A08^ACK|ACK1|P|2.5";

TEST_F(AckTest, Replies) {
  const Error boom("boom");
  // Holds the five delimiters, which must come out escaped in ERR-8. Written raw, the bar alone
  // would cut the text into two fields.
  const Error delimiters("bad | field ^ and ~ & \\ end");
  struct Case {
    std::string name, received;
    std::function<Message(const MSATemplate&)> reply;
    std::string want;
  } cases[] = {
      {"accept", kReceived, [](const MSATemplate& t) { return t.ApplicationAccept(); }, kHeader + "\rMSA|AA|123"},
      {"error", kReceived, [&](const MSATemplate& t) { return t.ApplicationError(boom); },
       kHeader + "\rMSA|AE|123\rERR|||207|F||||boom"},
      {"reject", kReceived, [](const MSATemplate& t) { return t.ApplicationReject(); }, kHeader + "\rMSA|AR|123"},
      {"reject with error", kReceived, [&](const MSATemplate& t) { return t.ApplicationReject(&delimiters); },
       kHeader + "\rMSA|AR|123\rERR|||207|F||||bad \\F\\ field \\S\\ and \\R\\ \\T\\ \\E\\ end"},
      {"other code", kReceived, [&](const MSATemplate& t) { return t.ReplyWithCode("CA", nullptr); },
       kHeader + "\rMSA|CA|123"},
      {"no version, no trigger", "MSH|^~\\&|LAB|HOSP|APP|CLINIC|20240101120000||ADT|123|P",
       [](const MSATemplate& t) { return t.ApplicationAccept(); },
       "MSH|^~\\&|APP|CLINIC|LAB|HOSP|20240315143005+0100||ACK^^ACK|ACK1|P|2.5\rMSA|AA|123"},
      {"facilities with components, no MSH-18, no MSH-15/16/19",
       "MSH|^~\\&|LAB^L1|HOSP^1.2.3^ISO|APP|CLINIC&X|20240101120000||SIU^S12^SIU_S12|9&9^x|P|2.3|||"
       "AL|AL||8859/1|de",
       [](const MSATemplate& t) { return t.ApplicationAccept(); },
       "MSH|^~\\&|APP|CLINIC&X|LAB^L1|HOSP^1.2.3^ISO|20240315143005+0100||ACK^S12^ACK|ACK1|P|2.3"
       "\rMSA|AA|9"},
      {"no MSH", "", [](const MSATemplate& t) { return t.ApplicationAccept(); },
       "MSH|^~\\&|||||20240315143005+0100||ACK^^ACK|ACK1|P|2.5\rMSA|AA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message received;
    // The parser refuses an empty text, so a message without MSH is built by hand from a lone PID.
    if (c.received.empty()) {
      received.At("PID").At(3).SetString("42");
    } else {
      received = parser::ParseMessage(c.received + "\rPID|1||42");
    }
    // Taken before the template is built, to catch a change made by From or by the reply.
    // Encodings are compared, so empty fields added at the end of the header would not show.
    const Message copy = received;
    const Message reply = c.reply(Template(received));
    EXPECT_EQ(writer::DefaultEncoder.Encode(reply), c.want);
    EXPECT_EQ(writer::DefaultEncoder.Encode(received), writer::DefaultEncoder.Encode(copy));
  }
}

TEST_F(AckTest, ERRHasNineElements) {
  const Error err("x");
  const Message reply = Template(parser::ParseMessage(kReceived)).ApplicationError(err);
  ASSERT_EQ(reply.size(), 3u);
  // The segment name takes position 0, so nine elements reach up to ERR-8, where the error text
  // stands. Likewise MSA has its name, the code and the control id.
  EXPECT_EQ(reply[2].size(), 9u);
  EXPECT_EQ(reply[1].size(), 3u);
}

TEST_F(AckTest, TemplateFields) {
  const MSATemplate t = From(parser::ParseMessage(kReceived));
  EXPECT_EQ(t.triggerEvent(), "A08");
  EXPECT_EQ(t.messageID(), "123");
  // Without injected sources the answer still gets a time and a fresh id.
  const Message a = t.ApplicationAccept();
  const Message b = t.ApplicationAccept();
  EXPECT_NE(a.MessageID(), b.MessageID());
  EXPECT_FALSE(a.GetString("MSH", 7, 1, 1, 1).empty());
}

}  // namespace
}  // namespace varnel::hl7::ack
