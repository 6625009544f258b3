/*
 * Feeds written-out HL7 messages to the converters that turn incoming scheduling and patient
 * messages into API values, and compares what comes out with expected texts. A message goes
 * through Parse to its converter, then Dump, Describe, DescribeAll or Lines render the result, so
 * that a mismatch shows as readable text. The cases share one set of authorities, which decides
 * whether an identifier becomes a platform id, a cross-reference or a mapped identifier. The SIU
 * and SRM fixtures pin the local zone, because timestamps without an offset are read in it;
 * failing input is checked by the exact text of its error.
 */
#include "api-adapter/scheduling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-adapter/adt_a01.h"
#include "api-adapter/adt_a40.h"
#include "api-adapter/patient/default_authority.h"
#include "api-adapter/scheduling_internal.h"
#include "hl7/duration/duration.h"
#include "hl7/parser/parser.h"
#include "hl7/types/dtm/dtm.h"
#include "testing/errors.h"
#include "testing/pinned_zone.h"
#include "util/json/json.h"

namespace varnel::api_adapter {
namespace scheduling_test {

using hl7::authority::AuthoritySystem;
using hl7::authority::AuthorityWithPrefix;
using hl7::authority::IdentifierAuthorities;
using hl7::xrefPrefix::XrefPrefix;
using util::json::Json;

// Must stay above kPatientJSON, which is built from it at start-up: objects of one file are
// initialised from top to bottom.
const std::string kHospSystem = "https://hosp.example/mrn";

// HOSP is the one namespace mapped to an identifier system. An appointment id under TRELVO-APPT is
// the platform's own. Other SCH-2 ids become cross-references with the prefix P, so 9^IMED gives
// P:9, and AB-77^KIS gives P:AB-77 although KIS is not listed here.
IdentifierAuthorities Authorities() {
  return IdentifierAuthorities{
      .ExternalPatientAuthoritySystems = {AuthoritySystem{{"HOSP", "", ""}, kHospSystem}},
      .TrelvoPatientIdAuthority = patient::DefaultTrelvoAuthority,
      .TrelvoAppointmentAuthority = {"TRELVO-APPT", "", ""},
      .ExternalAppointmentAuthority = AuthorityWithPrefix{{"IMED", "", ""}, XrefPrefix::New("P")},
  };
}

// Requested starts are read in a zone of their own, not the local one.
class Settings : public ListenerSettings {
 public:
  bool AutomaticDocumentSharingEnabled() const override { return false; }
  bool AutomaticPatientClaiming() const override { return false; }
  encounter::EncounterConfig EncounterConfiguration() const override { return {}; }
  // The same authorities that the SIU cases pass in directly, so TRELVO-APPT marks the platform's
  // ids in ARQ-2 as well.
  hl7::authority::IdentifierAuthorities IdentifierAuthorities() const override { return Authorities(); }
  // Differs on purpose from the +01:00 that the pinned zone has on the dates used here. In the S03
  // case ARQ-11 comes out as 10:00+02:00 and the AIG start with the same digits as 10:00+01:00;
  // with equal offsets a mix-up of the two zones would go unnoticed.
  util::Zone Location() const override { return util::Zone::Fixed(2 * 3600); }
  bool PatientMergingEnabled() const override { return true; }
};

// Messages are written one segment a line; HL7 separates them by carriage
// returns.
hl7::Message Parse(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // The newlines at the end are already gone, so the text does not end in a separator with an
  // empty segment behind it.
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  return hl7::parser::ParseMessage(text);
}

std::string Describe(const std::optional<trelvo::api::DecryptedPatient>& p) {
  if (!p) return "<none>";
  Json j(static_cast<const trelvo::api::Patient&>(*p));
  j["attributes"] = Json::parse(trelvo::api::MarshalDecryptedData(*p, p->OtherFields));
  return util::json::Dump(j);
}

// The brackets keep empty texts visible: an empty text followed by ZIMMER3 gives "[][ZIMMER3]",
// while an empty list gives an empty string.
std::string Lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "[" + t + "]";
  return out;
}

// U+200C, which joins the repetitions of one comment value.
const std::string kZWNJ = "\xE2\x80\x8C";

// In PID-13 the mobile number stands in component 12 of the first repetition and the email address
// in component 4 of the second.
const std::string kPatient =
    "PID|1||12345^^^HOSP^PI||Muster^Erika^^^Dr.||19800101|F|||Hauptstr. 1^^Berlin^^10115^DE||"
    "^PRN^CP^^^^^^^^^01701234567~^NET^Internet^erika@example.org\n";
// The one PID-3 value shows up twice, as the cross-reference and, because HOSP is mapped, as an
// identifier with its system. The two accepts flags belong to a patient with mobile number and
// email; the S14 patient, who has no PID-13, comes out without them.
const std::string kPatientJSON =
    R"({"xref":"12345","accepts_sms":true,"accepts_email":true,"identifiers":[{"system":")" + kHospSystem +
    R"(","value":"12345"}],"attributes":{"last_name":"Muster","first_name":"Erika","title":"Dr.",)"
    R"("born_on":"1980-01-01","street":"Hauptstr. 1","city":"Berlin","zip":"10115","gender":"female",)"
    R"("mobile":"01701234567","email":"erika@example.org","country":"DE"}})";
// Expected for both notify_with and share_with: name, birth date, gender and contact data of
// kPatient, without the address.
const std::string kNotify = R"({"gender":"female","title":"Dr.","email":"erika@example.org","mobile":"01701234567",)"
                            R"("first_name":"Erika","last_name":"Muster","born_on":"1980-01-01"})";

struct SIUCase {
  const char* name;
  std::string message;
  std::string appointment;  // the upload body's event, as JSON
  // Lists more than the resources of the event: the AIG that S15 drops still appears here as
  // RAUM1, and a resource without a cross-reference appears as an empty text.
  std::vector<std::string> resourceXrefs;
  std::string patient;
};

// The expected +01:00 offsets hold only under the pinned zone; on the machine's own zone they
// would vary.
class SIUToEventTest : public testing::PinnedZoneTest {};

// A resource with its own start and duration gets its own times, as 10:15 plus 15 min ends at
// 10:30; one without takes those of the event. TQ1 replaces SCH-11 only when it has both start and
// end. An unreadable start in AIL-6 is tolerated and leaves zero times, unlike one in TQ1.
TEST_F(SIUToEventTest, MessagesGiveTheirUploadEvents) {
  // Comments are keyed by NTE-2: the later K note replaces the earlier one, so "b" remains, and a
  // note without a key is dropped. The appointment id keeps its dash here, as in 123-45, whereas
  // an SRM request splits it.
  const std::vector<SIUCase> cases = {
      {"S12 with timing in SCH-11, every resource kind, notification and comments",
       "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SIU^S12^SIU_S12|MSG00001|P|2.5\n"
       "SCH|123-45^TRELVO-APPT|9^IMED||||||KT^Kontrolle^^KT01|||^^^20240305100000^20240305103000\n"
       "NTE|1|K|a\n"
       "NTE|2|K|b\n"
       "NTE|3|Hinweis|bitte nuechtern~Ueberweisung mitbringen\n"
       "NTE|4||ohne Schluessel\n" +
           kPatient +
           "PV1|1|O|||||||||||||||||V-2024-001\n"
           "RGS|1\n"
           "AIS|1||KT01^Kontrolle|||||||||notify^true\n"
           "AIG|1||17^Raum 1^99TRELVO-RESOURCE^RAUM1\n"
           "AIL|1||ZIMMER3\n"
           "AIP|1||DRMUELLER^Mueller^Hans|||20240305101500|||15|min\n",
       R"({"id":"123-45","xref":"P:9","name":"KT","resources":[)"
       R"({"id":"17","xref":"RAUM1","starts_at":"2024-03-05T10:00:00+01:00","ends_at":"2024-03-05T10:30:00+01:00"},)"
       R"({"xref":"ZIMMER3","starts_at":"2024-03-05T10:00:00+01:00","ends_at":"2024-03-05T10:30:00+01:00"},)"
       R"({"xref":"DRMUELLER","starts_at":"2024-03-05T10:15:00+01:00","ends_at":"2024-03-05T10:30:00+01:00"}],)"
       R"("event_type_xref":"KT01","starts_at":"2024-03-05T10:00:00+01:00","ends_at":"2024-03-05T10:30:00+01:00",)"
       R"("notify_with":)" +
           kNotify + R"(,"share_with":)" + kNotify +
           R"(,"do_notification":true,"structured_comment":{"Hinweis":"bitte nuechtern)" + kZWNJ +
           R"(Ueberweisung mitbringen","K":"b"},"encounter":{"xref":"V-2024-001"},"share_associated_forms":true})",
       {"RAUM1", "ZIMMER3", "DRMUELLER"},
       kPatientJSON},
      {"S13 whose TQ1 replaces SCH-11",
       "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SIU^S13^SIU_S12|MSG00002|P|2.5\n"
       "SCH||4712^IMED||||||KT^Kontrolle^^KT01|||^^^20240305100000^20240305103000\n"
       "TQ1|1||||||20240305110000|20240305114500\n"
       "RGS|1|U\n"
       "AIL|1|U|ZIMMER3\n",
       R"({"xref":"P:4712","name":"KT","resources":[)"
       R"({"xref":"ZIMMER3","starts_at":"2024-03-05T11:00:00+01:00","ends_at":"2024-03-05T11:45:00+01:00"}],)"
       R"("event_type_xref":"KT01","starts_at":"2024-03-05T11:00:00+01:00","ends_at":"2024-03-05T11:45:00+01:00",)"
       R"("share_associated_forms":true})",
       {"ZIMMER3"},
       "<none>"},
      {"S14 without any timing: zero times; SCH-2 of no known authority",
       "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SIU^S14^SIU_S12|MSG00003|P|2.5\n"
       "SCH|77^KIS|AB-77^KIS\n"
       "PID|1||12345^^^HOSP^PI||Muster^Erika\n"
       "AIS|1||KT01^Kontrolle|||||||||notify^false\n"
       "AIG|1||5^Geraet^99TRELVO-RESOURCE|||||20240306080000|||20|min\n"
       "AIL|1||ZIMMER3|||morgen\n"
       "AIP|1||DRMUELLER||||||viel|min\n",
       R"({"xref":"P:AB-77","resources":[)"
       R"({"id":"5","xref":"","starts_at":"2024-03-06T08:00:00+01:00","ends_at":"2024-03-06T08:20:00+01:00"},)"
       R"({"xref":"ZIMMER3","starts_at":"0001-01-01T00:00:00Z","ends_at":"0001-01-01T00:00:00Z"},)"
       R"({"xref":"DRMUELLER","starts_at":"0001-01-01T00:00:00Z","ends_at":"0001-01-01T00:00:00Z"}],)"
       R"("starts_at":"0001-01-01T00:00:00Z","ends_at":"0001-01-01T00:00:00Z","share_associated_forms":true})",
       {"", "ZIMMER3", "DRMUELLER"},
       R"({"xref":"12345","identifiers":[{"system":")" + kHospSystem +
           R"(","value":"12345"}],"attributes":{"last_name":"Muster","first_name":"Erika"}})"},
      {"S15 deleting: resources without action code go, SCH-11 without end keeps zero times",
       "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SIU^S15^SIU_S12|MSG00004|P|2.5\n"
       "SCH|55^TRELVO-APPT|||||||KT^Kontrolle^^KT01|||^^^20240305100000\n"
       "RGS|1|D\n"
       "AIG|1||17^Raum 1^99TRELVO-RESOURCE^RAUM1\n"
       "AIL|1|A|ZIMMER3\n",
       R"({"id":"55","name":"KT","resources":[)"
       R"({"xref":"ZIMMER3","starts_at":"0001-01-01T00:00:00Z","ends_at":"0001-01-01T00:00:00Z"}],)"
       R"("event_type_xref":"KT01","starts_at":"0001-01-01T00:00:00Z","ends_at":"0001-01-01T00:00:00Z",)"
       R"("delete":true,"share_associated_forms":true})",
       {"RAUM1", "ZIMMER3"},
       "<none>"},
      {"S23 recreating; a TQ1 without end keeps the times of SCH-11",
       "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SIU^S23^SIU_S12|MSG00005|P|2.5\n"
       "SCH|88-3^TRELVO-APPT||||||||||^^^20240307140000^20240307150000\n"
       "TQ1|1||||||20240307143000\n"
       "RGS|1|A\n"
       "AIP|1||DRMUELLER^Mueller^Hans\n",
       R"({"id":"88-3","resources":[)"
       R"({"xref":"DRMUELLER","starts_at":"2024-03-07T14:00:00+01:00","ends_at":"2024-03-07T15:00:00+01:00"}],)"
       R"("starts_at":"2024-03-07T14:00:00+01:00","ends_at":"2024-03-07T15:00:00+01:00",)"
       R"("recreate_if_exists":true,"share_associated_forms":true})",
       {"DRMUELLER"},
       "<none>"},
      {"an EI with a zone offset keeps it; SCH-2 in an empty SCH-1 position",
       "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SIU^S12^SIU_S12|MSG00006|P|2.5\n"
       "SCH|^TRELVO-APPT|31-2^TRELVO-APPT|||||||||^^^20240305100000+0000^20240305100500+0000\n",
       R"({"id":"31-2","starts_at":"2024-03-05T10:00:00Z","ends_at":"2024-03-05T10:05:00Z",)"
       R"("share_associated_forms":true})",
       {},
       "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SIUEvent got = SIUToEvent(Parse(c.message), Authorities());
    EXPECT_EQ(util::json::Dump(Json(got.appointment)), c.appointment);
    // No case may set these two, not even the deleting S15.
    EXPECT_FALSE(got.appointment.Attendant.has_value());
    EXPECT_FALSE(got.appointment.RemoveXrefOnDelete);
    EXPECT_EQ(Lines(got.resourceXrefs), Lines(c.resourceXrefs));
    EXPECT_EQ(Describe(got.patient), c.patient);
  }
}

// An appointment needs an id under the platform's authority in SCH-1 or SCH-2, or else some
// non-empty SCH-2. TQ1-8 is read even when TQ1-7 is empty, so a bad end fails on its own.
TEST_F(SIUToEventTest, BadIdentificationOrTimingFails) {
  const std::string msh = "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SIU^S12^SIU_S12|M|P|2.5\n";
  // Taken from the timestamp parser at run time, so the cases demand that its error comes through
  // unchanged without fixing its wording here.
  const std::string notATime = testing::ErrorText([] { hl7::types::dtm::ParseFromString("morgen"); });
  // Were "morgen" accepted as a timestamp, notATime would hold the text for no error, and the
  // timing cases would pass without any failure.
  ASSERT_NE(notATime, "<no error>");
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no SCH", "PID|1||12345^^^HOSP^PI\n", "adapter: required segment SCH is missing"},
      {"ids of no known authority and no SCH-2", "SCH|77^KIS\n",
       "adapter: no appointment ID or Xref found in SCH segment"},
      {"an empty SCH-2", "SCH|77^KIS|^KIS\n", "adapter: no appointment ID or Xref found in SCH segment"},
      {"TQ1-7 no timestamp", "SCH|55^TRELVO-APPT\nTQ1|1||||||morgen|20240305114500\n", notATime},
      {"TQ1-8 no timestamp, TQ1-7 empty", "SCH|55^TRELVO-APPT\nTQ1|1|||||||morgen\n", notATime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing happens inside the lambda too, so an error from the parser would also end up in this
    // comparison and fail it by its different text.
    EXPECT_EQ(testing::ErrorText([&] { SIUToEvent(Parse(msh + c.body), Authorities()); }), c.error);
  }
}

struct SRMCase {
  const char* name;
  std::string message;
  // What follows the first dash of the platform id in ARQ-2: 77-12 gives 12, 5-6-7 gives 6-7, and
  // 77 gives an empty text.
  std::string practiceId;
  std::string params;  // the request body's appointment, as JSON
  // Kept apart from params because the expected JSON does not show it, even for S03 where it is
  // booked. An AIS-10 outside the known states gives unknown; an empty AIS-10 or no AIS gives no
  // value.
  std::optional<trelvo::api::AppointmentFillerStatus> attendantState;
};

// Resource times are read in the pinned zone, the requested start of ARQ-11 in the zone of
// Settings.
class SRMToRescheduleTest : public testing::PinnedZoneTest {};

// In ARQ-2 the last platform id wins, but the first non-empty foreign one, and that without the
// prefix P: ^KIS~X^IMED~Y^KIS gives X. A duration of 30 min becomes 1800, and a bare 30 counts as
// seconds.
TEST_F(SRMToRescheduleTest, MessagesGiveTheirRequests) {
  const std::string msh = "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SRM^";
  // Unlike in the SIU cases, both K notes are kept as separate comments, and a resource without
  // timing gets no times at all. The AIP with action code D is left out of the request.
  const std::vector<SRMCase> cases = {
      {"S03 with everything",
       msh + "S03^SRM_S01|MSG00010|P|2.5\n"
             "ARQ|1|77-12^TRELVO-APPT~X99^KIS||||||KT^Kontrolle^^KT01|30|min|20240305100000\n"
             "APR|||||force^yes\n"
             "NTE|1|K|a\n"
             "NTE|2|K|b~c\n"
             "NTE|3||ohne Schluessel\n"
             "PV1|1|O|||||||||||||||||V-2024-001\n"
             "AIS|1||KT01^Kontrolle|||||||Booked||notify^true\n"
             "AIG|1||17^Raum 1^99TRELVO-RESOURCE^RAUM1|||||20240305100000|||30|min\n"
             "AIL|1||ZIMMER3\n"
             "AIP|1|D|DRMUELLER\n",
       "12",
       R"({"id":"77","xref":"X99","appointment_type":{"id":"KT","xref":"KT01"},)"
       R"("comments":[{"key":"K","value":"a"},{"key":"K","value":"b)" +
           kZWNJ +
           R"(c"}],)"
           R"("starts_at":"2024-03-05T10:00:00+02:00","force":true,"duration":1800,"resources":[)"
           R"({"id":"17","xref":"RAUM1","starts_at":"2024-03-05T10:00:00+01:00","ends_at":"2024-03-05T10:30:00+01:00"},)"
           R"({"xref":"ZIMMER3"}],"do_notification":true,"encounter":{"xref":"V-2024-001"}})",
       trelvo::api::AppointmentFillerStatus::booked},
      {"S02 with a reference without practice; force^no; a status outside the five",
       msh + "S02^SRM_S01|MSG00011|P|2.5\n"
             "ARQ|1|77^TRELVO-APPT\n"
             "APR|||||force^no~urgent^yes\n"
             "AIS|1||KT01^Kontrolle|||||||Arrived\n"
             "AIP|1||DRMUELLER|||20240305101500\n",
       "", R"({"id":"77","resources":[{"xref":"DRMUELLER","starts_at":"2024-03-05T10:15:00+01:00"}]})",
       trelvo::api::AppointmentFillerStatus::unknown},
      {"S04 naming only the sender's id; a duration in seconds",
       msh + "S04^SRM_S01|MSG00012|P|2.5\n"
             "ARQ|1|^KIS~X^IMED~Y^KIS|||||||30\n"
             "AIS|1||KT01^Kontrolle|||||||||notify^false\n",
       "", R"({"xref":"X","duration":30})", std::nullopt},
      {"S05 whose later platform reference wins; a practice id with dashes",
       msh + "S05^SRM_S01|MSG00013|P|2.5\n"
             "ARQ|1|1-2^TRELVO-APPT~5-6-7^TRELVO-APPT~^KIS~Y^KIS||||||^^^T9\n"
             "APR|||||force^yes\n",
       "6-7", R"({"id":"5","xref":"Y","appointment_type":{"xref":"T9"},"force":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RescheduleRequest got = SRMToAppointmentRescheduleRequest(Settings(), Parse(c.message));
    EXPECT_EQ(got.practiceId, c.practiceId);
    EXPECT_EQ(util::json::Dump(Json(got.params)), c.params);
    EXPECT_EQ(got.params.AttendantState, c.attendantState);
    // Stays unset even for S03, which asks for a notification; none of these messages has a PID to
    // take a contact from.
    EXPECT_FALSE(got.params.NotifyWith.has_value());
  }
}

// A missing ARQ and an ARQ-2 whose repetitions all lack an id end in the same error, since neither
// names an appointment.
TEST_F(SRMToRescheduleTest, BadRequestsFail) {
  const std::string msh = "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||SRM^S03^SRM_S01|M|P|2.5\n";
  const std::string noID = "error parsing ARQ-2: appointment ID or reference must be specified";
  const std::string notATime = testing::ErrorText([] { hl7::types::dtm::ParseFromString("morgen"); });
  const std::string badUnit = testing::ErrorText([] { hl7::duration::Parse("30", "h"); });
  // Both texts must come from real failures, or the last two cases would accept a conversion that
  // succeeds.
  ASSERT_NE(notATime, "<no error>");
  ASSERT_NE(badUnit, "<no error>");
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"no ARQ", "AIS|1||KT01\n", noID},
      {"an ARQ-2 without ids", "ARQ|1|^TRELVO-APPT~^KIS\n", noID},
      {"an ARQ-11 that is no timestamp", "ARQ|1|77^TRELVO-APPT|||||||||morgen\n", notATime},
      {"a duration in hours", "ARQ|1|77^TRELVO-APPT|||||||30|h\n", badUnit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::ErrorText([&] { SRMToAppointmentRescheduleRequest(Settings(), Parse(msh + c.body)); }), c.error);
  }
}

// Renders only the Patient base, without attributes. No separator is needed, as each patient is
// one JSON object: "{}" is a patient without data, and an empty string means no patients.
std::string DescribeAll(const std::vector<trelvo::api::DecryptedPatient>& patients) {
  std::string out;
  for (const auto& p : patients) out += util::json::Dump(Json(static_cast<const trelvo::api::Patient&>(p)));
  return out;
}

// Five repetitions of MRG-1 give six duplicates in the first case: 55555 of the mapped HOSP counts
// once as a cross-reference and once as an identifier. The OID value gives only an identifier, and
// the empty platform id still gives an empty patient.
TEST(ADTA40ToMergeablePatientsTest, MRG1OfTheFirstMRGNamesTheDuplicates) {
  const std::string head =
      "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ADT^A40^ADT_A39|MSG00020|P|2.5\n"
      "EVN|A40|20240305091500\n";
  const std::string pid = "PID|1||12345^^^HOSP^PI||Muster^Erika\n";
  const std::string target = R"({"xref":"12345","identifiers":[{"system":")" + kHospSystem +
                             R"(","value":"12345"}],"attributes":{"last_name":"Muster","first_name":"Erika"}})";
  // Target and duplicates depend on each other: without a PID or an MRG-1 both stay empty, though
  // the other segment is there. An MRG-1 that is present but empty still gives the target.
  const struct {
    const char* name;
    std::string message;
    std::string target;
    std::string duplicates;
  } cases[] = {
      {"ids, an empty platform id, cross-references and mapped identifiers (an OID maps by itself); a second MRG is "
       "not read",
       head + pid +
           "MRG|4711^^^&app.trelvo.com&DNS^PI~^^^&app.trelvo.com&DNS^PI~99887^^^KIS^PI~55555^^^HOSP^PI~"
           "123^^^&1.2.3&ISO^PI\n"
           "MRG|9999^^^&app.trelvo.com&DNS^PI\n",
       target,
       R"({"id":"4711"}{}{"xref":"99887"}{"xref":"55555"})"
       R"({"identifiers":[{"system":")" +
           kHospSystem +
           R"(","value":"55555"}]})"
           R"({"identifiers":[{"system":"urn:oid:1.2.3","value":"123"}]})"},
      {"one platform id and one unmapped cross-reference",
       head + pid + "MRG|4711^^^&app.trelvo.com&DNS^PI~99887^^^KIS^PI\n", target, R"({"id":"4711"}{"xref":"99887"})"},
      {"an empty MRG-1", head + pid + "MRG||123\n", target, ""},
      {"no MRG-1", head + pid + "MRG\n", "<none>", ""},
      {"no MRG", head + pid, "<none>", ""},
      {"no PID", head + "MRG|4711^^^&app.trelvo.com&DNS^PI\n", "<none>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeablePatients got = ADTA40ToMergeablePatients(Parse(c.message), Authorities());
    EXPECT_EQ(Describe(got.target), c.target);
    EXPECT_EQ(DescribeAll(got.duplicates), c.duplicates);
  }
}

// The incoming ADT handling reads its patient under a name of its own.
TEST(ADTA01ToPatientTest, IsFromPID) {
  const hl7::Message m = Parse(
      "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305101500+0100||ADT^A08^ADT_A01|1|P|2.5\n"
      "PID|1||p-1^^^&app.trelvo.com&DNS^PI~4711^^^HOSP^PI||Doe^John\n");
  const patient::FromPIDResult a = ADTA01ToPatient(m, Authorities());
  const patient::FromPIDResult b = patient::FromPID(m, Authorities());
  // Two missing patients would compare equal, so the comparison below proves something only once
  // one is known to be there.
  ASSERT_TRUE(a.patient.has_value());
  EXPECT_EQ(a.patient, b.patient);
  EXPECT_EQ(a.identifiers, b.identifiers);
}

// A field from its texts: repetitions of components of subcomponents.
hl7::Field MakeField(std::vector<std::vector<std::vector<std::string>>> reps) {
  hl7::Field f;
  for (size_t r = 0; r < reps.size(); ++r) {
    for (size_t c = 0; c < reps[r].size(); ++c) {
      for (size_t s = 0; s < reps[r][c].size(); ++s) {
        // HL7 counts parts from 1 and the vectors from 0. The field starts empty, so At has to
        // create each part it is asked for.
        f.At(static_cast<int>(r + 1)).At(static_cast<int>(c + 1)).At(static_cast<int>(s + 1)).Set(reps[r][c][s]);
      }
    }
  }
  return f;
}

// Some single repetition must have "notify" and "true" as the first subcomponents of components 1
// and 2, in exactly this case. Further components and subcomponents do not matter, but the pair
// may not be put together from two repetitions.
TEST(NotificationRequestedTest, Table) {
  struct Case {
    const char* name;
    hl7::Field field;
    bool want;
  } cases[] = {
      {"notify^true", MakeField({{{"notify"}, {"true"}}}), true},
      {"second repetition", MakeField({{{"sms"}, {"false"}}, {{"notify"}, {"true"}}}), true},
      {"further subcomponents", MakeField({{{"notify", "x"}, {"true", "y"}, {"z"}}}), true},
      {"Notify", MakeField({{{"Notify"}, {"true"}}}), false},
      {"True", MakeField({{{"notify"}, {"True"}}}), false},
      {"component 2 missing", MakeField({{{"notify"}}}), false},
      {"true in subcomponent 2", MakeField({{{"notify"}, {"", "true"}}}), false},
      {"split over repetitions", MakeField({{{"notify"}}, {{""}, {"true"}}}), false},
      {"empty field", hl7::Field(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::NotificationRequested(c.field), c.want) << c.name;
}

}  // namespace scheduling_test
}  // namespace varnel::api_adapter
