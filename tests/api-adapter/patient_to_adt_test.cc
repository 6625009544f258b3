#include "api-adapter/patient_to_adt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "adapter_testing.h"
#include "api-adapter/patient/pid.h"
#include "hl7/parser/parser.h"
#include "testing/errors.h"
#include "testing/pinned_zone.h"
#include "util/file.h"
#include "util/json/json.h"

namespace varnel::api_adapter::patient_to_adt_test {
namespace {

using adapter_testing::kMSHStart;
using adapter_testing::kTestdata;
using adapter_testing::Lines;
using adapter_testing::TestSettings;
using trelvo::api::DecryptedPatient;

DecryptedPatient ReadPatient(const std::string& name) {
  return adapter_testing::PatientFromJSON(util::json::Parse(util::ReadFile(kTestdata + "adt/" + name + ".json")));
}

class PatientToADTTest : public varnel::testing::PinnedZoneTest {};

TEST_F(PatientToADTTest, Goldens) {
  TestSettings settings;
  struct Case {
    std::string patient;
    std::function<hl7::Message(const SenderSettings&, const DecryptedPatient&)> build;
    std::string golden;
  } cases[] = {
      // Every field that PID carries; the update time at +01:00 with its
      // seconds dropped.
      {"patient_full", PatientUpdateEventToADTA08, "a08_full"},
      // A deleted patient at -05:00 with a cross-reference the platform
      // made and no attributes.
      {"patient_deleted", PatientUpdateEventToADTA29, "a29_deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(Lines(c.build(settings, ReadPatient(c.patient))), util::ReadFile(kTestdata + "adt/" + c.golden + ".hl7"));
  }
}

TEST_F(PatientToADTTest, IdAndCrossReferenceWithoutIdentifiers) {
  TestSettings settings;
  DecryptedPatient p;
  p.ID = "p-1";
  p.Xref = "X9";
  p.UpdatedAt = util::Time::ParseRFC3339("2024-03-05T14:07:00Z");
  EXPECT_EQ(Lines(PatientUpdateEventToADTA08(settings, p)),
            kMSHStart +
                "ADT^A08^ADT_A01|MSG-1|P|2.5|||AL|NE\nEVN|A08|202403051407+0000\n"
                "PID|1|X9|p-1^^^&app.trelvo.com&DNS^PI~X9^^^^PT\nPV1|1|U\n");
}

// An event without its time is not sent with a made-up one.
TEST_F(PatientToADTTest, MissingEventTimeFails) {
  TestSettings settings;
  DecryptedPatient p = ReadPatient("patient_full");
  p.DeletedAt.reset();
  EXPECT_EQ(varnel::testing::ErrorText([&] { PatientUpdateEventToADTA29(settings, p); }),
            "adapter: patient has no deleted_at time");
  p.UpdatedAt.reset();
  p.DeletedAt = util::Time::ParseRFC3339("2024-03-05T14:07:00Z");
  EXPECT_EQ(varnel::testing::ErrorText([&] { PatientUpdateEventToADTA08(settings, p); }),
            "adapter: patient has no updated_at time");
}

// What goes out as A08 comes back in through the incoming PID conversion as
// the same patient, as far as PID carries it. A cross-reference the
// platform made comes back without "trelvo:"; identifiers of a
// namespace-only authority name the patient in the sending system, so the
// first of them comes back as the cross-reference.
TEST_F(PatientToADTTest, A08ReadsBackThroughFromPID) {
  TestSettings settings;
  struct Case {
    std::string name;
    std::function<void(DecryptedPatient&)> source;
    std::function<void(DecryptedPatient&)> back;
  } cases[] = {
      {"every field", [](DecryptedPatient&) {}, [](DecryptedPatient&) {}},
      {"no cross-reference: the namespace-only identifier becomes it", [](DecryptedPatient& p) { p.Xref.reset(); },
       [](DecryptedPatient& p) { p.Xref = "4711"; }},
      {"a platform-made cross-reference",
       [](DecryptedPatient& p) {
         p.PatientIdentifiers.pop_back();
         p.PatientIdentifiers.erase(p.PatientIdentifiers.begin());
         p.Xref = "trelvo:abc";
       },
       [](DecryptedPatient& p) { p.Xref = "abc"; }},
      {"delimiters in the texts",
       [](DecryptedPatient& p) {
         p.LastName = "O^Brien & Co|~\\";
         p.Street = "A&B 1";
       },
       [](DecryptedPatient&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecryptedPatient source = ReadPatient("patient_full");
    c.source(source);
    const std::string text = hl7::writer::DefaultEncoder.Encode(PatientUpdateEventToADTA08(settings, source));
    const patient::FromPIDResult got =
        patient::FromPID(hl7::parser::ParseMessage(text), settings.IdentifierAuthorities());
    ASSERT_TRUE(got.patient.has_value());

    DecryptedPatient want;
    static_cast<trelvo::api::PatientData&>(want) = source;
    want.Comment = "";
    want.InsuranceNumber = "";
    want.ID = source.ID;
    want.Xref = source.Xref;
    want.PatientIdentifiers = source.PatientIdentifiers;
    // Only identifiers of a mapped authority or an OID come back.
    c.back(want);
    EXPECT_EQ(*got.patient, want) << text;
  }
}

}  // namespace
}  // namespace varnel::api_adapter::patient_to_adt_test
