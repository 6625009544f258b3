// A peer reads what we write: every golden message of the outgoing
// builders, read by python-hl7, has the same segments, fields, repetitions,
// components and texts as our own parser finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter_testing.h"
#include "hl7/parser/parser.h"
#include "testing/process.h"
#include "util/file.h"
#include "util/json/json.h"

namespace varnel::api_adapter::python_readback_test {
namespace {

using util::json::Json;

// The same form as hl7_structure.py prints. Our model keeps an empty part
// as an empty list where python-hl7 has one empty text.
Json Structure(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  const hl7::Message msg = hl7::parser::ParseMessage(text);
  Json out = Json::array();
  for (const hl7::Segment& segment : msg) {
    Json fields = Json::array();
    for (const hl7::Field& field : segment) {
      Json reps = Json::array();
      for (const hl7::Repetition& rep : field) {
        Json comps = Json::array();
        for (const hl7::Component& comp : rep) {
          Json subs = Json::array();
          for (const hl7::Subcomponent& sub : comp) subs.push_back(sub.String());
          if (subs.empty()) subs.push_back("");
          comps.push_back(subs);
        }
        if (comps.empty()) comps.push_back(Json::array({""}));
        reps.push_back(comps);
      }
      if (reps.empty()) reps.push_back(Json::array({Json::array({""})}));
      fields.push_back(reps);
    }
    if (segment.Type() == "MSH") fields[1] = fields[2] = nullptr;
    out.push_back(fields);
  }
  return out;
}

TEST(PythonReadBackTest, GoldenMessagesReadTheSame) {
  const std::vector<std::string> files{
      "siu/create_with_patient.hl7",
      "siu/reschedule_blocks_moved.hl7",
      "siu/update_one_block.hl7",
      "siu/destroy_waitlist.hl7",
      "adt/a08_full.hl7",
      "adt/a29_deleted.hl7",
  };
  std::string command =
      std::string(varnel::testing::kPython) + " " + adapter_testing::kTestdata + "../hl7_structure.py";
  for (const auto& f : files) command += " " + adapter_testing::kTestdata + f;
  int status = -1;
  const std::string out = varnel::testing::RunCommand(command, &status);
  ASSERT_EQ(status, 0) << out;

  std::vector<Json> peer;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    peer.push_back(util::json::Parse(out.substr(start, end - start)));
  }
  ASSERT_EQ(peer.size(), files.size()) << out;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(util::json::Dump(peer[i]),
              util::json::Dump(Structure(util::ReadFile(adapter_testing::kTestdata + files[i]))));
  }

  // What the peer finds where it matters (segment, field, repetition,
  // component; 0-based for the segment, as HL7 counts otherwise).
  const Json& create = peer[0];
  EXPECT_EQ(util::json::Dump(create[1][2][0]), R"([["7-3"],["TRELVO"],["1.3.6.1.4.1.99999.1"],["ISO"]])");
  EXPECT_EQ(create[7][3][0][0][0], "https://video.example/r?a=1&b=2");  // NTE-3 of the link, unescaped
  EXPECT_EQ(create[3][3].size(), 3u);                                   // three repetitions of the comment
  EXPECT_EQ(create[10][5][0][0][0], "Müller");
  EXPECT_EQ(util::json::Dump(create[16][3][1][9]),
            R"(["42","99TRELVO-RESOURCE","https://app.trelvo.com/fhir/sid/calendar-resource-id","URI"])");
  EXPECT_EQ(util::json::Dump(create[17][3][1][8]),
            R"(["99TRELVO-RESOURCE","https://app.trelvo.com/fhir/sid/calendar-resource-id","URI"])");
  EXPECT_EQ(peer[4][1][2][0][0][0], "202403051407+0100");  // EVN-2 of the A08
}

}  // namespace
}  // namespace varnel::api_adapter::python_readback_test
