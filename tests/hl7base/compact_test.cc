// The parse into the compact form gives the same trees as an independent
// parse that builds the trees directly, over generated messages of every
// shape: long lists (which the parse sizes by counting ahead), runs of
// carriage returns, escapes, bytes above 0x7F and delimiters of their own.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hl7base/compact.h"
#include "hl7base/hl7base.h"
#include "reference_parser.h"

namespace varnel::hl7base {
namespace {

std::string Generate(std::mt19937& rng, const std::string& header, int tokens) {
  static const std::vector<std::string> pieces = {
      "|",    "|",        "|",     "^",          "^",
      "~",    "&",        "\r",    "\r",         "\r\r",
      "\r\n", "\\",       "\\F\\", "\\.br\\",    "A",
      "B",    "PID",      "OBX",   "0123456789", "a much longer text than seven bytes",
      "\xE9", "\xC3\xA9", "\n",    "\x01",
  };
  std::string out = header;
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> run(0, 9);
  for (int i = 0; i < tokens; ++i) {
    const std::string& piece = pieces[pick(rng)];
    // Now and then a long run, past what a list gathers before counting.
    const int times = run(rng) == 0 ? 60 + run(rng) * 15 : 1;
    for (int t = 0; t < times; ++t) out += piece;
  }
  return out;
}

TEST(CompactParse, SameTreesAsTheDirectParse) {
  std::mt19937 rng(20240305);
  std::uniform_int_distribution<int> length(0, 400);
  for (int i = 0; i < 2000; ++i) {
    const std::string header = i % 7 == 0 ? "MSH#!$@%#" : "MSH|^~\\&|";
    std::string in = Generate(rng, header, length(rng));
    if (i % 11 == 0) in.resize(8);
    SCOPED_TRACE(testing::Message() << "input " << i << ": " << testing::PrintToString(in));
    ASSERT_EQ(ParseMessage(in).message, reference::Parse(in));
  }
}

// Long texts are scanned many bytes at a time: a stop byte right after a
// plain text of any length (so at every place of a scanned block) ends it
// there, for each kind of stop, with the default delimiters and others.
TEST(CompactParse, StopAfterAPlainTextOfAnyLength) {
  for (const std::string header : {"MSH|^~\\&|", "MSH#!$@%#"}) {
    const std::string stops[] = {"\r",
                                 header.substr(3, 1),
                                 header.substr(4, 1),
                                 header.substr(5, 1),
                                 header.substr(7, 1),
                                 header.substr(6, 1) + "F" + header.substr(6, 1),
                                 "\xE9"};
    for (const std::string& stop : stops) {
      for (size_t length = 0; length <= 200; ++length) {
        const std::string in = header + std::string(length, 'x') + stop + "y" + header.substr(3, 1) + "z";
        SCOPED_TRACE(testing::Message() << testing::PrintToString(stop) << " after " << length << " bytes");
        ASSERT_EQ(ParseMessage(in).message, reference::Parse(in));
      }
    }
  }
}

struct LongCase {
  const char* name;
  std::string body;
};

TEST(CompactParse, LongListsAtEveryLevel) {
  const std::string n70(70, 'x');
  std::vector<LongCase> cases = {
      {"fields", std::string(500, '|')},
      {"fields then text", std::string(500, '|') + "A"},
      {"repetitions", "A" + std::string(300, '~') + "B|C"},
      {"components", std::string(300, '^') + "|"},
      {"subcomponents", std::string(300, '&')},
      {"subcomponents ended by a text", std::string(300, '&') + "Z^Y"},
      {"segments",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\rS" + std::to_string(i) + "|x";
         return s;
       }()},
      {"segments with runs",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\r\r\rS^" + std::to_string(i);
         return s + "\r\r";
       }()},
      {"exactly the gathered count", std::string(64, '|')},
      {"one past", std::string(65, '|')},
      {"two past", std::string(66, '|') + "\rB"},
  };
  for (const auto& c : cases) {
    const std::string in = "MSH|^~\\&|" + c.body;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMessage(in).message, reference::Parse(in));
  }
}

}  // namespace
}  // namespace varnel::hl7base
