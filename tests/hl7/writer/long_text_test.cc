// Long texts are scanned many bytes at a time for what the writer (and the
// log form's quoting) must look at: a byte of each such kind at every
// position of a text longer than one step, and near its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "util/quote.h"

namespace varnel::hl7::writer {
namespace long_text_test {
namespace {

constexpr size_t kLength = 40;

Message WithText(const std::string& text) {
  Message m = parser::ParseMessage("MSH|^~\\&|APP");
  m.At("PID").At(5).SetString(text);
  return m;
}

TEST(EncoderTest, StopsAnywhereInALongText) {
  struct Kind {
    std::string byte;     // in the text
    std::string written;  // by the encoder
  };
  const std::vector<Kind> kinds = {
      {"|", "\\F\\"}, {"^", "\\S\\"},    {"~", "\\R\\"}, {"\\", "\\E\\"},
      {"&", "\\T\\"}, {"\n", "\\.br\\"}, {"\r", ""},     {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const Kind& kind : kinds) {
    for (size_t at = 0; at + kind.byte.size() <= kLength; ++at) {
      const std::string before(at, 'a');
      const std::string after(kLength - at - kind.byte.size(), 'b');
      EXPECT_EQ(DefaultEncoder.Encode(WithText(before + kind.byte + after)),
                "MSH|^~\\&|APP\rPID|||||" + before + kind.written + after)
          << util::Quote(kind.byte) << " at " << at;
    }
  }
  // Transcoded: a byte above 0x7F stops the scan too.
  for (size_t at = 0; at + 2 <= kLength; ++at) {
    const std::string before(at, 'a');
    const std::string after(kLength - at - 2, 'b');
    EXPECT_EQ((Encoder{DefaultDelimiters, charset::Iso8859_1}.Encode(WithText(before + "\xC3\xA9" + after))),
              "MSH|^~\\&|APP" + std::string(15, '|') + "8859/1\rPID|||||" + before + "\xE9" + after)
        << at;
  }
}

TEST(LogValueTest, StopsAnywhereInALongText) {
  struct Kind {
    std::string byte;    // in the text
    std::string logged;  // in the log value
  };
  const std::vector<Kind> kinds = {
      {"\"", "\\\""}, {"\x7F", "\\x7f"},     {"\x01", "\\x01"},        {"\x1F", "\\x1f"},
      {"\t", "\\t"},  {"\xFF", "\\xff"},     {"\xC3\xA9", "\xC3\xA9"}, {"|", "\\\\F\\\\"},
      {"\r", ""},     {"\n", "\\\\.br\\\\"}, {"\\r", "\\\\E\\\n"},     {" ", " "},
  };
  for (const Kind& kind : kinds) {
    for (size_t at = 0; at + kind.byte.size() <= kLength; ++at) {
      const std::string before(at, 'a');
      const std::string after(kLength - at - kind.byte.size(), 'b');
      std::string line = "r\\";
      MessageLogger(WithText(before + kind.byte + after)).AppendLogValue(line);
      EXPECT_EQ(util::Quote(line), util::Quote("r\\MSH|^~\\\\&|APP\nPID|||||" + before + kind.logged + after))
          << util::Quote(kind.byte) << " at " << at;
    }
  }
}

// Encoded piece by piece, a message of long texts gives the same bytes as
// encoded whole, in pieces of tens of kilobytes: with escapes, and with
// characters of two and three bytes across every place where a text is cut
// for transcoding.
TEST(EncoderTest, PiecesMakeTheSameBytesAsTheWhole) {
  struct Pieces final : util::logging::PieceSink {
    void Append(std::string_view piece) override {
      largest = std::max(largest, piece.size());
      text.append(piece);
    }
    std::string text;
    size_t largest = 0;
  };
  std::string text;
  for (size_t i = 0; text.size() < (size_t{1} << 20); ++i) {
    text += i % 7 == 0 ? "^" : i % 5 == 0 ? "\xC3\xA9" : i % 3 == 0 ? "\xE2\x82\xAC" : "a";
  }
  Message m = WithText(text);
  m.At("OBX").At(5).SetString(std::string(200 << 10, '|'));
  for (const Encoder& encoder :
       {DefaultEncoder, Encoder{DefaultDelimiters, charset::UTF8}, Encoder{DefaultDelimiters, charset::Iso8859_15}}) {
    SCOPED_TRACE(encoder.encoding.Name);
    for (const std::string& lead : {std::string(), std::string("x"), std::string("xy")}) {
      m.At("PID").At(5).SetString(lead + text);
      Pieces pieces;
      encoder.EncodeTo(m, pieces);
      EXPECT_TRUE(pieces.text == encoder.Encode(m)) << lead.size();
      EXPECT_LE(pieces.largest, size_t{256} << 10);
    }
  }
}

}  // namespace
}  // namespace long_text_test
}  // namespace varnel::hl7::writer
