/*
 * Checks how patient data moves between the PID segment and the platform's patient record. Reading
 * tests put a PID, MRG or PV1 text behind a fixed MSH, parse it and compare the identifiers or the
 * attributes found. Writing tests change a full patient, turn it into a PID segment with ToPID and
 * compare the HL7 text. The round trip and the admission message join both directions and fix what
 * is lost or altered on the way. Results are mostly compared as text made by the Describe
 * functions, so that a failure shows the whole record.
 */
#include "api-adapter/patient/pid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api-adapter/patient/default_authority.h"
#include "hl7/msh/msh.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "testing/log_capture.h"
#include "testing/pinned_zone.h"
#include "util/clock.h"
#include "util/file.h"
#include "util/json/json.h"
#include "util/logging/slog.h"
#include "util/time.h"

namespace varnel::api_adapter::patient {
namespace {

using hl7::Message;
using hl7::Repetition;
using hl7::authority::AssigningAuthority;
using hl7::authority::AuthoritySystem;
using hl7::authority::AuthorityWithPrefix;
using hl7::authority::IdentifierAuthorities;
using hl7::xrefPrefix::XrefPrefix;
using trelvo::api::DecryptedPatient;
using trelvo::api::IDXref;
using trelvo::api::PatientIdentifier;
using util::json::Json;

const std::string kHospSystem = "https://hosp.example/mrn";
const std::string kKVSystem = "https://kv.example/kvid";

// The two rows stand for the two kinds of authority. A value under the namespace-only row HOSP is
// an identifier and can also become the cross-reference; a value under the OID row is an
// identifier only.
const std::vector<AuthoritySystem> kMapped{
    {{"HOSP", "", ""}, kHospSystem},
    {{"", "1.2.276.0.76.4.8", "ISO"}, kKVSystem},
};

// The prefix is put before appointment numbers of the other system: 77^^^IMED becomes "P:77", and
// with the empty prefix it stays "77".
IdentifierAuthorities Authorities(std::string prefix = "P") {
  return IdentifierAuthorities{
      .ExternalPatientAuthoritySystems = kMapped,
      .TrelvoPatientIdAuthority = DefaultTrelvoAuthority,
      .TrelvoAppointmentAuthority = {"TRELVO_APPT", "", ""},
      .ExternalAppointmentAuthority = AuthorityWithPrefix{{"IMED", "", ""}, XrefPrefix::New(prefix)},
  };
}

// Messages are written with one segment a line; HL7 separates them by
// carriage returns.
Message Parse(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  return hl7::parser::ParseMessage(text);
}

// Ends with a newline so that the tests can append the next segment directly.
const std::string kMSH = "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305101500+0100||ADT^A08^ADT_A01|1|P|2.5\n";

// Keeps an absent text apart from an empty one, which prints as two quotation marks. The
// distinction matters for the cross-reference, which may be missing.
std::string Quoted(const std::optional<std::string>& s) { return s ? Json(*s).dump() : "<absent>"; }

// Everything of a found-identifiers record, one line.
std::string Describe(const FoundIdentifiers& f) {
  // The values go through JSON, so quotes and control characters are escaped and the result stays
  // on one line.
  Json ids = Json::array();
  for (const auto& id : f.PatientIdentifiers) ids.push_back(Json(id));
  std::string out = "found id=" + Json(f.PatientId).dump() + " xref=" + Quoted(f.PatientXref) +
                    " encounter=" + Json(f.EncounterXref).dump() + " identifiers=" + util::json::Dump(ids) +
                    " appointments=[";
  for (size_t i = 0; i < f.Appointments.size(); ++i) {
    if (i > 0) out += " ";
    out += "id=" + Json(f.Appointments[i].ID).dump() + ",xref=" + Json(f.Appointments[i].Xref).dump();
  }
  return out + "]";
}

// An empty platform id stays visible here: a list holding one empty text prints differently from
// an empty list.
std::string Describe(const MergeIdentifiers& m) {
  Json ids = Json::array();
  for (const auto& id : m.PatientIdentifiers) ids.push_back(Json(id));
  return "ids=" + util::json::Dump(Json(m.PatientIds)) + " xrefs=" + util::json::Dump(Json(m.PatientXrefs)) +
         " identifiers=" + util::json::Dump(ids);
}

// Everything of a decrypted patient: the record as the platform holds it
// and its attributes as they are encrypted.
std::string Describe(const DecryptedPatient& p) {
  // The cast picks the platform's own part of the record for the first line. The attributes follow
  // on the second line, in the form that gets encrypted.
  return "patient " + util::json::Encode(static_cast<const trelvo::api::Patient&>(p)) + "\ndata " +
         trelvo::api::MarshalDecryptedData(p, p.OtherFields);
}

std::string Describe(const std::optional<DecryptedPatient>& p) { return p ? Describe(*p) : "no patient"; }

// The HL7 text of one segment.
std::string Text(const hl7::Segment& s) { return hl7::writer::DefaultEncoder.Encode(Message{s}); }

// The encounter is left empty because the messages compared with this have no PV1 segment. A
// missing cross-reference must be passed as nullopt, since an empty text would not compare equal.
FoundIdentifiers Found(std::string id, std::optional<std::string> xref, std::vector<PatientIdentifier> ids = {},
                       std::vector<IDXref> appointments = {}) {
  FoundIdentifiers f;
  f.PatientId = std::move(id);
  f.PatientXref = std::move(xref);
  f.PatientIdentifiers = std::move(ids);
  f.Appointments = std::move(appointments);
  return f;
}

class PIDTest : public varnel::testing::PinnedZoneTest {};

// ---- Identifiers ----

TEST_F(PIDTest, SortsIdentifiersOfPID3ThenPID2) {
  // Two opposite rules meet here: the last platform id wins, but the first suitable value becomes
  // the cross-reference. In the case with every kind, 4711 from PID-3 therefore comes before OLD
  // from PID-2. The platform appointment "9-1" is cut to "9", while "A-9" of the other system
  // keeps its dash and becomes "P:A-9".
  struct Case {
    std::string name;
    std::string pid;  // PID-2 and PID-3 as written: "PID|1|<pid-2>|<pid-3>"
    FoundIdentifiers want;
    std::string prefix = "P";
  } cases[] = {
      {"the last platform patient id wins", "PID|1||11^^^&app.trelvo.com&DNS^PI~22^^^&app.trelvo.com&DNS^PI",
       Found("22", std::nullopt)},
      {"the first value without universal id is the cross-reference", "PID|1||A1^^^OTHER^MR~A2^^^OTHER2^MR",
       Found("", "A1")},
      {"a value without any authority is a cross-reference too", "PID|1||A1^^^^PT", Found("", "A1")},
      {"PID-3 comes before PID-2", "PID|1|B1|A1^^^OTHER^MR", Found("", "A1")},
      {"PID-2 alone", "PID|1|B1", Found("", "B1")},
      {"a platform appointment id ends at its first dash", "PID|1||123-456-7^^^TRELVO_APPT~124^^^TRELVO_APPT",
       Found("", std::nullopt, {}, {{"123", ""}, {"124", ""}})},
      {"an appointment of the other system gets its prefix", "PID|1||77^^^IMED^VN",
       Found("", std::nullopt, {}, {{"", "P:77"}})},
      {"an appointment of the other system without prefix", "PID|1||77^^^IMED^VN",
       Found("", std::nullopt, {}, {{"", "77"}}), ""},
      {"a mapped namespace gives the identifier and the cross-reference", "PID|1||4711^^^HOSP^PI",
       Found("", "4711", {{kHospSystem, "4711"}})},
      {"type MR is no identifier, only the cross-reference", "PID|1||4711^^^HOSP^MR", Found("", "4711")},
      {"an OID without mapped row is an identifier and no cross-reference", "PID|1||99^^^&1.2.3&ISO^PI",
       Found("", std::nullopt, {{"urn:oid:1.2.3", "99"}})},
      {"a mapped OID takes the row's system", "PID|1||K1^^^KV&1.2.276.0.76.4.8&ISO^PI",
       Found("", std::nullopt, {{kKVSystem, "K1"}})},
      {"a UUID authority", "PID|1||U1^^^&6f1c2a4e-0000-4000-8000-000000000001&UUID^PI",
       Found("", std::nullopt, {{"urn:uuid:6f1c2a4e-0000-4000-8000-000000000001", "U1"}})},
      {"repetitions without value are skipped",
       "PID|1||^^^&app.trelvo.com&DNS^PI~^^^HOSP^PI~^^^TRELVO_APPT~X2^^^HOSP^PI",
       Found("", "X2", {{kHospSystem, "X2"}})},
      {"every kind at once, in order",
       "PID|1|OLD^^^HOSP^MR|4711^^^HOSP^PI~p-1^^^&app.trelvo.com&DNS^PI~9-1^^^TRELVO_APPT~A-9^^^IMED~"
       "K1^^^&1.2.276.0.76.4.8&ISO^PI",
       Found("p-1", "4711", {{kHospSystem, "4711"}, {kKVSystem, "K1"}}, {{"9", ""}, {"", "P:A-9"}})},
      {"no identifiers", "PID|1", Found("", std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FromPIDResult got = FromPID(Parse(kMSH + c.pid), Authorities(c.prefix));
    // The texts are compared first for a readable message; the comparison of the records behind it
    // also covers whatever the text might leave out.
    EXPECT_EQ(Describe(got.identifiers), Describe(c.want));
    EXPECT_EQ(got.identifiers, c.want);
    // The lines below read the patient through the optional, so the case must stop here if it is
    // empty.
    ASSERT_TRUE(got.patient.has_value());
    EXPECT_EQ(got.patient->ID.String(), c.want.PatientId);
    EXPECT_EQ(got.patient->Xref, c.want.PatientXref);
    EXPECT_EQ(got.patient->PatientIdentifiers, c.want.PatientIdentifiers);

    const Message m = Parse(kMSH + c.pid);
    std::vector<Repetition> reps;
    // PID-3 is collected before PID-2, as FromPID does it. The order decides the cross-reference,
    // so ParseIdentifiers on its own must give the same result for this list.
    for (int field : {3, 2}) {
      if (auto f = m.SegmentByType("PID")->Get(field)) reps.insert(reps.end(), f->begin(), f->end());
    }
    EXPECT_EQ(ParseIdentifiers(reps, Authorities(c.prefix)), c.want);
  }
}

TEST_F(PIDTest, MessageWithoutPIDGivesNothing) {
  // The PV1 holds a visit number, yet the encounter stays empty too: without a PID nothing of the
  // message is taken.
  const FromPIDResult got = FromPID(Parse(kMSH + "EVN|A08\nPV1|1|I|||||||||||||||||V-1"), Authorities());
  EXPECT_FALSE(got.patient.has_value());
  EXPECT_EQ(Describe(got.identifiers), Describe(FoundIdentifiers{}));
}

TEST_F(PIDTest, EncounterIsTheVisitNumberOfTheFirstPV1) {
  // Only the first component of the first repetition in the first PV1 counts. V-2 is a second
  // repetition and V-3 belongs to a second segment.
  struct Case {
    std::string segments;
    std::string want;
  } cases[] = {
      {"PID|1\nPV1|1|I|||||||||||||||||V-1^^^KLINIKUM^VN&X~V-2\nPV1|1|I|||||||||||||||||V-3", "V-1"},
      {"PID|1\nPV1|1|I", ""},
      {"PID|1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments);
    EXPECT_EQ(FromPID(Parse(kMSH + c.segments), Authorities()).identifiers.EncounterXref, c.want);
  }
}

TEST_F(PIDTest, SortsMergeIdentifiers) {
  // A merge collects where FromPID chooses: both platform ids and all three cross-references are
  // kept. Appointment numbers are treated as plain cross-references, so "5-1" is not cut and "77"
  // gets no prefix. An empty value is kept only under the platform's authority.
  struct Case {
    std::string name;
    std::string mrg1;
    MergeIdentifiers want;
  } cases[] = {
      {"an empty platform id is kept", "^^^&app.trelvo.com&DNS^PI", {{""}, {}, {}}},
      {"every kind, appointment authorities not consulted",
       "p-1^^^&app.trelvo.com&DNS^PI~X1^^^HOSP^PI~X2^^^&1.2.3&ISO^PI~^^^HOSP^PI~77^^^IMED~5-1^^^TRELVO_APPT~p-2^^^&"
       "app.trelvo.com&DNS",
       {{"p-1", "p-2"}, {"X1", "77", "5-1"}, {{kHospSystem, "X1"}, {"urn:oid:1.2.3", "X2"}}}},
      {"type MR gives only the cross-reference", "X1^^^HOSP^MR", {{}, {"X1"}, {}}},
      {"nothing", "", {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The PID holds an identifier of its own, T1, which must not turn up in the result, since only
    // MRG-1 is passed on.
    const Message m = Parse(kMSH + "EVN|A40\nPID|1||T1^^^HOSP^PI\nMRG|" + c.mrg1);
    std::vector<Repetition> reps;
    // With an empty MRG-1 the list stays empty, and the function must answer with three empty
    // lists.
    if (auto f = m.SegmentByType("MRG")->Get(1)) reps.assign(f->begin(), f->end());
    const MergeIdentifiers got = ParseMergeIdentifiers(reps, Authorities());
    EXPECT_EQ(Describe(got), Describe(c.want));
    EXPECT_EQ(got, c.want);
  }
}

// ---- Patient data ----

TEST_F(PIDTest, ReadsPatientData) {
  // Gender is taken only from the exact capitals M, F and D. A birth date needs a valid year,
  // month and day, and its digits are kept as sent: 198005012330-0500 is already 2 May in UTC but
  // gives 1980-05-01, and 198005010030+0500 is still 30 April in UTC and gives the same.
  struct Case {
    std::string name;
    std::string pid;
    std::string want;  // the attributes as written to the platform
  } cases[] = {
      {"names, birth date, gender and address",
       "PID|1||||Doe^John^J^^Dr.^^L||19800501|M|||Main St 1^Apt 2^Berlin^BE^10115^DE^H",
       R"({"last_name":"Doe","first_name":"John","title":"Dr.","born_on":"1980-05-01","street":"Main St 1",)"
       R"("city":"Berlin","zip":"10115","gender":"male","country":"DE"})"},
      {"only repetition 1 and subcomponent 1",
       "PID|1||||Doe&Sub^John~Roe^Jane||||||Main St 1&x^^Berlin~Other St^^Hamburg",
       R"({"last_name":"Doe","first_name":"John","street":"Main St 1","city":"Berlin"})"},
      {"gender F", "PID|1|||||||F", R"({"gender":"female"})"},
      {"gender D", "PID|1|||||||D", R"({"gender":"diverse"})"},
      {"gender f in lower case", "PID|1|||||||f", "{}"},
      {"gender U", "PID|1|||||||U", "{}"},
      {"gender Male", "PID|1|||||||Male", "{}"},
      {"birth year alone", "PID|1||||||1980", "{}"},
      {"birth year and month", "PID|1||||||198005", "{}"},
      {"birth date of 30 February", "PID|1||||||19800230", "{}"},
      {"birth date that is no timestamp", "PID|1||||||1.5.1980", "{}"},
      {"birth time of day", "PID|1||||||198005012330", R"({"born_on":"1980-05-01"})"},
      {"birth time in milliseconds", "PID|1||||||19800501000000.123", R"({"born_on":"1980-05-01"})"},
      {"birth date in its own zone, not the local one", "PID|1||||||198005012330-0500", R"({"born_on":"1980-05-01"})"},
      {"birth date east of the local zone", "PID|1||||||198005010030+0500", R"({"born_on":"1980-05-01"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FromPIDResult got = FromPID(Parse(kMSH + c.pid), Authorities());
    ASSERT_TRUE(got.patient.has_value());
    // Empty attributes are left out of this text, so "{}" means that nothing was read from the
    // segment.
    EXPECT_EQ(trelvo::api::MarshalDecryptedData(*got.patient, got.patient->OtherFields), c.want);
  }
}

TEST_F(PIDTest, ReadsContactData) {
  // Component 3 chooses the attribute. For a number, the parts come first (+49, 30 and 123456 give
  // +4930123456), then component 12, then component 1. A later repetition of the same kind
  // replaces the earlier one even when it is empty, which is why one case ends without a phone.
  struct Case {
    std::string name;
    std::string pid13;
    std::string want;
  } cases[] = {
      {"each kind by its equipment type", "0171 1^PRN^CP~030 1^PRN^PH~030 2^WPN^FX~^NET^X.400^a@example.org",
       R"({"phone":"030 1","mobile":"0171 1","fax":"030 2","email":"a@example.org"})"},
      {"e-mail of type Internet", "^NET^Internet^b@example.org", R"({"email":"b@example.org"})"},
      {"country, area, local number and extension before the plain number",
       "030 9^PRN^PH^^+49^30^123456~^PRN^FX^^^30^654321^77", R"({"phone":"+4930123456","fax":"3065432177"})"},
      {"the e-mail address comes first", "x^NET^X.400^c@example.org^49^30^1^^^^^0301", R"({"email":"c@example.org"})"},
      {"the unformatted number before the plain one", "0301^^CP^^^^^^^^^0302", R"({"mobile":"0302"})"},
      {"a later repetition replaces, even without number", "030 1^PRN^PH~^PRN^PH~0171 1^PRN^CP",
       R"({"mobile":"0171 1"})"},
      {"other equipment types are ignored", "0171 1^PRN^BP~030 1^PRN^ph~030 2^PRN^INTERNET", "{}"},
      {"control characters stay in e-mail and leave phone numbers",
       "^NET^X.400^a\x01"
       "b@example.org~030\x02 1^PRN^PH~0171\x7f 2^PRN^CP",
       R"({"phone":"030 1","mobile":"0171 2","email":"a\u0001b@example.org"})"},
      {"letters beyond ASCII leave phone numbers",
       "030 \xC3\xA4"
       "1^PRN^PH",
       R"({"phone":"030 1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The twelve separators after the 1 place the text in PID-13.
    const FromPIDResult got = FromPID(Parse(kMSH + "PID|1||||||||||||" + c.pid13), Authorities());
    ASSERT_TRUE(got.patient.has_value());
    EXPECT_EQ(trelvo::api::MarshalDecryptedData(*got.patient, got.patient->OtherFields), c.want);
  }
}

// ---- Writing PID ----

// A patient with every attribute, identifiers of each kind of system and
// attributes that PID has no place for.
DecryptedPatient FullPatient() {
  // Some of these values must never show up in a written PID: the comment, both insurance fields,
  // the homepage, the practice and the other fields. If one did, every case built on this patient
  // would fail.
  DecryptedPatient p;
  p.ID = "p-1";
  // Differs from all the identifiers below, so the round trip can tell whether the cross-reference
  // came from here or from one of them.
  p.Xref = "X9";
  p.Lsn = 42;
  p.AcceptsSMS = true;
  p.PracticeID = "pr-1";
  // One system of each kind: a mapped namespace, a mapped OID and an OID without a row. The last
  // is written from its "urn:oid:" form alone.
  p.PatientIdentifiers = {{kHospSystem, "4711"}, {kKVSystem, "K1"}, {"urn:oid:1.2.3", "99"}};
  p.LastName = "Doe";
  p.FirstName = "John";
  p.Title = "Dr.";
  p.BornOn = "1980-05-01";
  p.Street = "Main St 1";
  p.City = "Berlin";
  p.Zip = "10115";
  p.Gender = trelvo::api::kGenderMale;
  p.Comment = "comment";
  p.InsuranceNumber = "A123456789";
  p.InsuranceCompany = "104212505";
  p.Phone = trelvo::filteredstring::NewSimpleAscii("030 1");
  p.Mobile = trelvo::filteredstring::NewSimpleAscii("0171 1");
  p.Fax = "030 2";
  p.Email = "a@example.org";
  p.Homepage = "https://doe.example";
  p.Country = "DE";
  p.OtherFields = {{"allergies", R"(["nuts"])"}};
  return p;
}

// PID-3 starts with the platform id, followed by the identifiers in the patient's order. The
// cross-reference repetition is not included, because the cases change it.
const std::string kFullIds =
    "p-1^^^&app.trelvo.com&DNS^PI~4711^^^HOSP^PI~K1^^^&1.2.276.0.76.4.8&ISO^PI~99^^^&1.2.3&ISO^PI";
// Starts right behind PID-3, so its first two separators lead to the name in PID-5. Numbers stand
// in components 1 and 12, and the reader prefers the latter. The cases for other genders cut this
// text at "|||Main", so that part must occur in it.
const std::string kFullRest =
    "||Doe^John^^^Dr.||19800501|M|||Main St 1^^Berlin^^10115^DE||0171 1^^CP^^^^^^^^^0171 1~030 1^^PH^^^^^^^^^030 "
    "1~a@example.org^NET^X.400^a@example.org~030 2^^FX^^^^^^^^^030 2";

TEST_F(PIDTest, WritesPID) {
  using Change = std::function<void(DecryptedPatient&)>;
  // Each case starts from the full patient; a case about a single attribute first replaces it with
  // an empty one, so that nothing else gets into the text.
  struct Case {
    std::string name;
    Change change;
    std::string additional;  // CX text; empty: none
    std::string want;
  } cases[] = {
      {"every field", [](DecryptedPatient&) {}, "", "PID|1|X9|" + kFullIds + "~X9^^^^PT" + kFullRest},
      {"a platform-made cross-reference loses its prefix in PID-3 only",
       [](DecryptedPatient& p) { p.Xref = "trelvo:abc"; }, "",
       "PID|1|trelvo:abc|" + kFullIds + "~abc^^^^PT" + kFullRest},
      {"the prefix is matched exactly", [](DecryptedPatient& p) { p.Xref = "Trelvo:abc"; }, "",
       "PID|1|Trelvo:abc|" + kFullIds + "~Trelvo:abc^^^^PT" + kFullRest},
      {"an additional repetition takes PID-2 and leads PID-3", [](DecryptedPatient& p) { p.Xref = "trelvo:abc"; },
       "O1^^^ORBIS^PI", "PID|1|O1^^^ORBIS^PI|O1^^^ORBIS^PI~" + kFullIds + "~abc^^^^PT" + kFullRest},
      {"an empty cross-reference is not written", [](DecryptedPatient& p) { p.Xref = ""; }, "",
       "PID|1||" + kFullIds + kFullRest},
      {"no cross-reference, no id, no identifiers",
       [](DecryptedPatient& p) {
         // An absent cross-reference is written like an empty one: PID-2 stays empty and PID-3
         // gets no repetition for it.
         p.Xref.reset();
         p.ID = "";
         p.PatientIdentifiers.clear();
       },
       "", "PID|1||" + kFullRest},
      {"nothing to write", [](DecryptedPatient& p) { p = DecryptedPatient{}; }, "", "PID|1"},
      {"a name alone",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         p.LastName = "Doe";
       },
       "", "PID|1||||Doe"},
      {"a fax alone",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         // PID-13 is the only field filled, so its number shows that the empty fields before it
         // are still counted out.
         p.Fax = "030 2";
       },
       "", "PID|1||||||||||||030 2^^FX^^^^^^^^^030 2"},
      {"delimiters in texts are escaped",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         p.Xref = "a|b";
         p.LastName = "O^Brien&Co~\\";
       },
       "", "PID|1|a\\F\\b|a\\F\\b^^^^PT||O\\S\\Brien\\T\\Co\\R\\\\E\\"},
      {"female", [](DecryptedPatient& p) { p.Gender = trelvo::api::kGenderFemale; }, "",
       "PID|1|X9|" + kFullIds + "~X9^^^^PT||Doe^John^^^Dr.||19800501|F" + kFullRest.substr(kFullRest.find("|||Main"))},
      {"diverse", [](DecryptedPatient& p) { p.Gender = trelvo::api::kGenderDiverse; }, "",
       "PID|1|X9|" + kFullIds + "~X9^^^^PT||Doe^John^^^Dr.||19800501|D" + kFullRest.substr(kFullRest.find("|||Main"))},
      {"another gender leaves PID-8 out",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         // Not one of the three known genders, so PID-8 stays empty. The city is there to show
         // that the fields behind it keep their places.
         p.Gender = "unknown";
         p.City = "Berlin";
       },
       "", "PID|1||||||||||^^Berlin"},
      {"a birth date in day.month.year",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         p.BornOn = "01.05.1980";
       },
       "", "PID|1||||||19800501"},
      {"a birth timestamp counts by its date six hours east of UTC",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         // At 22:00 UTC on 1 May it is already 04:00 on 2 May six hours further east, hence
         // 19800502. A plain date has no time to shift and keeps its day.
         p.BornOn = "1980-05-01T22:00:00Z";
       },
       "", "PID|1||||||19800502"},
      {"a birth date before 1900 is left out",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         // The last day before the limit. The date is dropped without an error, and the rest of
         // the segment would still be written.
         p.BornOn = "1899-12-31";
       },
       "", "PID|1"},
      {"an unreadable birth date is left out",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         p.BornOn = "1980-13-01";
       },
       "", "PID|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecryptedPatient p = FullPatient();
    c.change(p);
    std::optional<Repetition> additional;
    // The text is parsed as a whole field and its first repetition is copied out. With an empty
    // text the optional stays empty and PID-2 falls back to the cross-reference.
    if (!c.additional.empty()) additional = *hl7::parser::ParseFieldFromString(c.additional).Get(1);
    const hl7::Segment pid = ToPID(p, additional, DefaultTrelvoAuthority, kMapped);
    EXPECT_EQ(Text(pid), c.want);
    // Only as many fields as the last one written.
    EXPECT_EQ(static_cast<int>(pid.size()), std::max(pid.Length(), 12));
  }
}

TEST_F(PIDTest, IdentifierWithoutHL7FormIsLoggedAndLeftOut) {
  DecryptedPatient p;
  p.ID = "p-1";
  // The system that cannot be written stands in the middle, so the test also shows that the
  // identifiers after it are still converted.
  p.PatientIdentifiers = {{"urn:oid:1.2.3", "99"}, {"urn:isbn:1", "978-3"}, {kHospSystem, "4711"}};
  std::string got;
  std::vector<util::logging::Record> records;
  {
    // Captures the log only within this block. The records are copied out before the closing
    // brace, because the capture ends there.
    varnel::testing::LogCapture log;
    got = Text(ToPID(p, std::nullopt, DefaultTrelvoAuthority, kMapped));
    records = log.Records();
  }
  EXPECT_EQ(got, "PID|1||p-1^^^&app.trelvo.com&DNS^PI~99^^^&1.2.3&ISO^PI~4711^^^HOSP^PI");
  // Exactly one record: the two identifiers that can be written must not log anything.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, util::logging::Level::Error);
  EXPECT_EQ(records[0].message, "skipped identifier when converting identifier to PID component");
  EXPECT_EQ(varnel::testing::AttrText(records[0], "error"),
            "unable map PID system to HL7 message. Only 'urn:oid:' or 'urn:uuid:' are supported, got: urn:isbn:1");
}

// A patient written into a message and read back is the same patient, as
// far as PID carries it: the attributes of PID, the platform id and the
// identifiers. A cross-reference that the platform made comes back without
// its "trelvo:" prefix, and a patient with identifiers of a namespace-only
// authority comes back with the first of them as cross-reference, because
// such identifiers name the patient in the sending system.
TEST_F(PIDTest, RoundTrip) {
  using Change = std::function<void(DecryptedPatient&)>;
  // Both changes work on a patient: the first prepares what is sent, the second corrects the
  // expectation where the way through PID alters it. An empty second change means that the patient
  // must come back as it was, as far as PID carries it.
  struct Case {
    std::string name;
    Change source;
    Change back;  // what differs after the round trip
  } cases[] = {
      {"every field; a namespace-only identifier becomes the cross-reference", [](DecryptedPatient&) {},
       [](DecryptedPatient& p) { p.Xref = "4711"; }},
      {"every field without a namespace-only identifier",
       [](DecryptedPatient& p) { p.PatientIdentifiers.erase(p.PatientIdentifiers.begin()); }, [](DecryptedPatient&) {}},
      {"a platform-made cross-reference",
       [](DecryptedPatient& p) {
         p.PatientIdentifiers.clear();
         // PID-2 carries the full "trelvo:abc" and PID-3 only "abc". PID-3 is read first, so the
         // short form comes back.
         p.Xref = "trelvo:abc";
       },
       [](DecryptedPatient& p) { p.Xref = "abc"; }},
      {"no cross-reference",
       [](DecryptedPatient& p) {
         // A UUID authority has a universal id, so its value cannot take the place of the missing
         // cross-reference.
         p.PatientIdentifiers = {{"urn:uuid:6f1c2a4e-0000-4000-8000-000000000001", "U1"}};
         p.Xref.reset();
       },
       [](DecryptedPatient&) {}},
      {"delimiters, letters beyond ASCII and an empty cross-reference",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         // An empty cross-reference is not written and therefore comes back as absent, which the
         // second change of this case accounts for.
         p.Xref = "";
         p.LastName = "M\xC3\xBCller^Schmidt & Co";
         // The literal is split because a hexadecimal escape takes in every hex digit that
         // follows: with the "e" directly behind it, \xA9e would be read as one escape. The street
         // below is split for the same reason.
         p.FirstName =
             "Ren\xC3\xA9"
             "e|~\\";
         p.Street =
             "Hauptstra\xC3\x9F"
             "e 5";
         p.Email = "r.mueller@example.org";
       },
       [](DecryptedPatient& p) { p.Xref.reset(); }},
      {"a birth date in day.month.year comes back as year-month-day",
       [](DecryptedPatient& p) {
         p = DecryptedPatient{};
         p.BornOn = "31.12.1999";
         p.Gender = trelvo::api::kGenderDiverse;
       },
       [](DecryptedPatient& p) { p.BornOn = "1999-12-31"; }},
  };
  // The fixed zone of 3600 seconds gives the +0100 in MSH-7, whatever the local zone is.
  util::ManualClock clock(util::Time::FromCivil(2024, 3, 5, 10, 15, 0, 0, util::Zone::Fixed(3600)));
  hl7::msh::Configuration header;
  // The lambda refers to the clock above, which must therefore live as long as the header is used.
  header.Clock = [&clock] { return clock.Now(); };
  header.MessageIDGenerator = [] { return std::string("MSG-1"); };
  header.Version = "2.5";
  header.SendingApplication.SetString("VARNEL");
  header.SendingFacility.SetString("trelvo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecryptedPatient source = FullPatient();
    c.source(source);

    Message out{header.MSH("ADT", "A08", "ADT_A01"), ToPID(source, std::nullopt, DefaultTrelvoAuthority, kMapped)};
    const std::string text = hl7::writer::DefaultEncoder.Encode(out);
    // Checks the fixed header and that PID follows it directly. If this fails, the text is printed
    // and the way back is not tried.
    ASSERT_TRUE(
        text.starts_with("MSH|^~\\&|VARNEL|trelvo|||20240305101500+0100||ADT^A08^ADT_A01|MSG-1|P|2.5|||AL|NE\rPID|1"))
        << text;
    const FromPIDResult got = FromPID(hl7::parser::ParseMessage(text), Authorities());

    DecryptedPatient want;  // what PID carries
    // Assigning through the base copies only the attributes. The other members of want keep their
    // defaults and are filled in below where PID carries them.
    static_cast<trelvo::api::PatientData&>(want) = source;
    // These four attributes have no place in the PID that is written, so they are expected to come
    // back empty.
    want.Comment = "";
    want.InsuranceNumber = "";
    want.InsuranceCompany = "";
    want.Homepage = "";
    want.ID = source.ID;
    want.Xref = source.Xref;
    want.PatientIdentifiers = source.PatientIdentifiers;
    // Applied last, so that it overrides the values just copied from the source.
    c.back(want);
    EXPECT_EQ(Describe(got.patient), Describe(want)) << text;
    EXPECT_EQ(got.patient, want);
  }
}

// A whole admission from a hospital system, in ISO 8859-1: what the
// platform gets, and the PID that goes back out for that patient.
TEST_F(PIDTest, AdmissionMessageGolden) {
  const std::string dir = VARNEL_SOURCE_DIR "/tests/api-adapter/patient/testdata/";
  // The bytes of the file go to the parser as they are, apart from the line ends, so turning ISO
  // 8859-1 into the platform's texts is part of what is tested.
  const FromPIDResult got = FromPID(Parse(util::ReadFile(dir + "adt_a01.hl7")), Authorities());
  ASSERT_TRUE(got.patient.has_value());
  // The golden file holds the patient in two lines, then the identifiers, then the PID written
  // back. Any change to the layout of the Describe functions changes this text and needs a new
  // golden file.
  const std::string text = Describe(got.patient) + "\n" + Describe(got.identifiers) + "\n" +
                           Text(ToPID(*got.patient, std::nullopt, DefaultTrelvoAuthority, kMapped)) + "\n";
  EXPECT_EQ(text, util::ReadFile(dir + "adt_a01.golden"));
}

}  // namespace
}  // namespace varnel::api_adapter::patient
