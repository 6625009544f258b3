/*
 * Checks the SIU scheduling messages that EventToSIUS12 builds from a calendar audit detail and an
 * optional patient. Whole messages are compared with golden files, resource segments are read back
 * through the readers of incoming messages, and a table of small changes to one base update covers
 * the variants, followed by the actions that fail. Input travels from JSON through ReadInput into
 * an Input, which Build turns into text with one segment a line. TestSettings fixes the clock and
 * the message id, so the header is the same in every run.
 */
#include "api-adapter/event_to_siu.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapter_testing.h"
#include "hl7/parser/parser.h"
#include "hl7/resource/resource.h"
#include "testing/errors.h"
#include "testing/pinned_zone.h"
#include "util/file.h"
#include "util/json/json.h"

namespace varnel::api_adapter::event_to_siu_test {
namespace {

using adapter_testing::kMSHStart;
using adapter_testing::kTestdata;
using adapter_testing::Lines;
using adapter_testing::TestSettings;
using trelvo::api::CalendarAuditDetail;
using trelvo::api::DecryptedPatient;
using util::json::Json;

// What one call of EventToSIUS12 needs. An unset patient is passed on as a null pointer, which
// means a message without patient segments.
struct Input {
  CalendarAuditDetail audit;
  std::optional<DecryptedPatient> patient;
};

Input ReadInput(const std::string& json) {
  const Json j = util::json::Parse(json);
  Input in;
  util::json::Read(j.at("audit"), in.audit);
  // The patient may be left out of the JSON, as kBase does; the audit may not.
  if (j.contains("patient")) in.patient = adapter_testing::PatientFromJSON(j.at("patient"));
  return in;
}

// Settings are made anew for each message, so nothing carries over between cases. An empty message
// comes back as "", which is how the table below expects it.
std::string Build(const Input& in) {
  TestSettings settings;
  return Lines(EventToSIUS12(settings, in.audit, in.patient ? &*in.patient : nullptr));
}

// The zone is pinned because TestSettings gives the local zone as its location, so times in the
// messages could otherwise depend on the machine.
class EventToSIUTest : public varnel::testing::PinnedZoneTest {};

// Whole messages of real changes, compared with their golden texts.
TEST_F(EventToSIUTest, Goldens) {
  // Each name stands for a pair of files in testdata/siu: the input as .json and the expected
  // message as .hl7.
  const char* cases[] = {
      // S12 with a patient: comments, Orbis identifiers, one resource of
      // each kind added, the attendant state set.
      "create_with_patient",
      // S13 at UTC: two general resources removed (one without end), one
      // added, the location kept; set ids run on across the groups.
      "reschedule_blocks_moved",
      // S14 at +05:30 with one unchanged general resource and nothing else.
      "update_one_block",
      // S15 on the night the clocks go back, waiting with a waitlist entry;
      // the appointment's own blocks (the change has none), one of a type
      // that is no kind of resource and one without end.
      "destroy_waitlist",
  };
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    const std::string base = kTestdata + "siu/" + name;
    EXPECT_EQ(Build(ReadInput(util::ReadFile(base + ".json"))), util::ReadFile(base + ".hl7"));
  }
}

// Resource segments read back through the readers of incoming messages:
// the platform id, the cross-reference, the start in its own offset, the
// duration and the deletion flag survive.
TEST_F(EventToSIUTest, ResourceSegmentsReadBack) {
  TestSettings settings;
  const Input in = ReadInput(util::ReadFile(kTestdata + "siu/reschedule_blocks_moved.json"));
  const hl7::Message msg = EventToSIUS12(settings, in.audit, nullptr);
  // The coding system names by which the readers recognise the platform's resource ids. The
  // builder writes the first of them, as the AIG lines further down show.
  const std::vector<std::string> names{"99TRELVO-RESOURCE", "TRELVO-RESOURCE"};
  std::vector<std::string> got;
  // The segments are collected as AIG, AIL, then AIP, each kind in message order, and the expected
  // list depends on that order.
  for (const hl7::Segment* s : msg.Segments("AIG")) {
    hl7::resource::UnparsedAIG r(*s, names);
    // Start, duration and deletion flag are optional and are read here without a check, so the
    // input files must yield all three for each resource. The duration counts nanoseconds; the
    // division gives whole seconds, such as 2700 for 45 minutes.
    got.push_back("AIG " + r.ResourceID() + " " + r.ResourceXref() + " " + r.StartTime()->RFC3339() + " " +
                  std::to_string(r.Duration()->count() / 1000000000) + " " + (*r.Deleted() ? "deleted" : "kept"));
  }
  for (const hl7::Segment* s : msg.Segments("AIL")) {
    hl7::resource::UnparsedAIL r(*s, names);
    got.push_back("AIL " + r.ResourceID() + " " + r.ResourceXref() + " " + r.StartTime()->RFC3339() + " " +
                  std::to_string(r.Duration()->count() / 1000000000) + " " + (*r.Deleted() ? "deleted" : "kept"));
  }
  // The reschedule file supplies the general resources and the location; the person comes from
  // this second file. Its patient is dereferenced, so the file has to hold one.
  const Input destroy = ReadInput(util::ReadFile(kTestdata + "siu/destroy_waitlist.json"));
  const hl7::Message destroyed = EventToSIUS12(settings, destroy.audit, &*destroy.patient);
  for (const hl7::Segment* s : destroyed.Segments("AIP")) {
    hl7::resource::UnparsedAIP r = hl7::resource::NewUnparsedAIP(*s, names);
    got.push_back("AIP " + r.ResourceID() + " " + r.ResourceXref() + " " + r.StartTime()->RFC3339() + " " +
                  std::to_string(r.Duration()->count() / 1000000000) + " " + (*r.Deleted() ? "deleted" : "kept"));
  }
  // Blocks 50 and 53 were removed and read back as deleted; 53 has no end and so lasts 0 seconds.
  // The AIP starts at 02:30 on the night the clocks go back, a local time that occurs twice, so
  // only the offset +02:00 says which one is meant.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "AIG 50 dev-1 2024-03-05T08:00:00Z 2700 deleted",
                     "AIG 53 dev-1 2024-03-05T08:00:00Z 0 deleted",
                     "AIG 51 dev-2 2024-03-06T08:00:00Z 2730 kept",
                     "AIL 52 room-1 2024-03-06T08:00:00Z 2730 kept",
                     "AIP 61 dr-a 2024-10-27T02:30:00+02:00 2700 kept",
                 }));
}

// The update that the variants below change: start, end and duration, no
// comments, no patient, the attendant state unchanged and one unchanged
// general resource.
const char* kBase = R"({
  "action": "update",
  "appointment": {
    "id": 7, "practice_id": 3, "name": "Kontrolle",
    "starts_at": "2024-03-05T14:00:00+01:00", "ends_at": "2024-03-05T14:30:00+01:00", "duration_in_seconds": 1800,
    "blocks": [{"id": 1, "resource_id": 41, "resource_xref": "dev-1", "resource_name": "Sono",
                "starts_at": "2024-03-05T14:00:00+01:00", "ends_at": "2024-03-05T14:30:00+01:00"}]
  },
  "attribute_changes": {"before": {"attendant_state": "planned"}, "after": {"attendant_state": "planned"}}
})";

// The appointment id 7 and the practice id 3 of kBase are joined to 7-3, followed by the parts of
// kAppointmentAuthority. The bars at the end lead to SCH-6, where each case goes on with BOOKED or
// DELETED.
const std::string kSCHId = "SCH||7-3^TRELVO^1.3.6.1.4.1.99999.1^ISO||||";
// Components 4 and 5 of SCH-11, appended after the duration in component 3, as in ^^M30.
const std::string kTimes = "^20240305140000+0100^20240305143000+0100";
// X marks an unchanged resource. Its 1800 seconds come from the block's own start and end, 14:00
// to 14:30, not from the appointment's duration, so cases that change only the appointment can
// still end with this text.
const std::string kRest = "RGS|1|X\nAIG|1|X|41^Sono^99TRELVO-RESOURCE^dev-1|||||20240305140000+0100|||1800|s\n";

util::Time At(const char* rfc3339) { return util::Time::ParseRFC3339(rfc3339); }

// dev-1 is mapped to "general" in TestSettings, so the block becomes an AIG. It has no resource
// name, which leaves the second component empty, as in 41^^99TRELVO-RESOURCE.
trelvo::api::Block GeneralBlock(const char* id, std::optional<util::Time> start, std::optional<util::Time> end) {
  trelvo::api::Block b;
  b.ID = id;
  b.ResourceID = "41";
  b.ResourceXref = "dev-1";
  b.StartsAt = start;
  b.EndsAt = end;
  return b;
}

// Each case changes a fresh copy of kBase in one respect and states the whole message after the
// common start of the header, so an unwanted side effect on another segment shows up too.
TEST_F(EventToSIUTest, EachVariantOfAnUpdateGivesItsMessage) {
  using Change = std::function<void(CalendarAuditDetail&, std::optional<DecryptedPatient>&)>;
  struct Case {
    std::string name;
    // Gets the patient as an unset optional; a case that needs one creates it with emplace.
    Change change;
    std::string want;  // after MSH-9; "" for the empty message
  } cases[] = {
      {"the base case", [](auto&, auto&) {},
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\n" + kRest},
      {"a cross-reference that is present but empty gives the empty message",
       [](auto& a, auto&) { a.Appointment.Xref = ""; }, ""},
      {"a cross-reference gives the empty message", [](auto& a, auto&) { a.Appointment.Xref = "IMED:1"; }, ""},
      {"no blocks at all give the empty message", [](auto& a, auto&) { a.Appointment.Blocks.clear(); }, ""},
      {"blocks without cross-reference or start give the empty message",
       [](auto& a, auto&) {
         // The two blocks fail for different reasons: the first has a start but no
         // cross-reference, the second a cross-reference but no start. Neither can be sent, so no
         // message is left.
         a.Appointment.Blocks[0].ResourceXref = "";
         a.Appointment.Blocks.push_back(GeneralBlock("2", std::nullopt, At("2024-03-05T14:30:00+01:00")));
       },
       ""},
      {"blocks of types that are no kind of resource give the empty message, even with a patient and an AIS",
       [](auto& a, auto& p) {
         // TestSettings maps dr-b to "Person" with a capital P, which doesn't count as "person":
         // the type is compared with regard to case.
         a.Appointment.Blocks[0].ResourceXref = "dr-b";  // "Person"
         a.Appointment.Blocks.push_back(a.Appointment.Blocks[0]);
         // car-1 is mapped to "vehicle", which no resource segment stands for.
         a.Appointment.Blocks[1].ResourceXref = "car-1";
         // The waitlist entry and the patient would add segments of their own, but they don't make
         // up for the missing resources.
         a.Appointment.WaitlistXref = "WL-1";
         p.emplace().LastName = "Doe";
       },
       ""},
      {"an unknown cross-reference and an empty type are general",
       [](auto& a, auto&) {
         // This cross-reference isn't in the mapping at all, while dev-2 below is mapped to an
         // empty type. Both end up as AIG.
         a.Appointment.Blocks[0].ResourceXref = "unknown";
         // Without an end the block is still sent, with a duration of 0.
         a.Appointment.Blocks.push_back(GeneralBlock("2", At("2024-03-05T14:00:00+01:00"), std::nullopt));
         a.Appointment.Blocks[1].ResourceXref = "dev-2";
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\nRGS|1|X\n"
           "AIG|1|X|41^Sono^99TRELVO-RESOURCE^unknown|||||20240305140000+0100|||1800|s\n"
           "AIG|2|X|41^^99TRELVO-RESOURCE^dev-2|||||20240305140000+0100|||0|s\n"},
      {"59 seconds: no whole minute; a block of 90.9 seconds lasts 90",
       [](auto& a, auto&) {
         // 59 seconds hold no whole minute, so SCH-11 gets M0 and TQ1 gets 0^min, while SCH-9
         // keeps the exact 59.
         a.Appointment.DurationInSeconds = 59;
         // From 14:00:00 to 14:01:30.9 are 90.9 seconds; the fraction is cut off, since rounding
         // would give 91.
         a.Appointment.Blocks[0].EndsAt = At("2024-03-05T14:01:30.9+01:00");
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|59||^^M0" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||0^min\nRGS|1|X\n"
           "AIG|1|X|41^Sono^99TRELVO-RESOURCE^dev-1|||||20240305140000+0100|||90|s\n"},
      {"no duration: no SCH-9, SCH-11.3 or TQ1-13", [](auto& a, auto&) { a.Appointment.DurationInSeconds = 0; },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|||^^" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100\n" + kRest},
      {"no start, an end and no duration: no TQ1",
       [](auto& a, auto&) {
         // Only the appointment loses its start: component 4 of SCH-11 is empty and the end stays
         // in component 5. The block keeps its own start, so kRest still holds.
         a.Appointment.StartsAt.reset();
         a.Appointment.DurationInSeconds = 0;
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId +
           "BOOKED||^Kontrolle|||^^^^20240305143000+0100||||||||||||||Booked\n" + kRest},
      {"no start, no end and no duration: a TQ1 of its set id only",
       [](auto& a, auto&) {
         a.Appointment.StartsAt.reset();
         // Clearing the end as well is the one difference from the case before, and it decides
         // whether a TQ1 is written.
         a.Appointment.EndsAt.reset();
         a.Appointment.DurationInSeconds = 0;
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|||||||||||||||||Booked\nTQ1|1\n" + kRest},
      {"preconfirmed is booked; event type id and an empty event type cross-reference; an empty name",
       [](auto& a, auto&) {
         // Both sides of the change get the same state. If they differed, an attendant group with
         // an AIS would come before the resources, as in the cases further down.
         a.Changes.Before.AttendantState = a.Changes.After.AttendantState = "preconfirmed";
         // With an event type id, SCH-7 starts with 12 instead of an empty component; the empty
         // name then leaves no second component.
         a.Appointment.EventTypeID = "12";
         a.Appointment.EventTypeXref = "";
         a.Appointment.Name = "";
         // The portal's id goes into the field before the filler status, under the same authority
         // as the appointment id.
         a.Appointment.PortalAppointmentID = "P-77";
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||12|1800||^^M30" + kTimes +
           "|||||||||||||P-77^TRELVO^1.3.6.1.4.1.99999.1^ISO|Booked\n"
           "TQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\n" +
           kRest},
      {"a state outside the list: empty filler status in SCH-25 and AIS-10.1",
       [](auto& a, auto&) { a.Changes.After.AttendantState = "teleported"; },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\nRGS|1|U\nAIS\nRGS|2|X\n"
           "AIG|1|X|41^Sono^99TRELVO-RESOURCE^dev-1|||||20240305140000+0100|||1800|s\n"},
      {"waiting after planned: the attendant group comes first and the block groups follow from RGS 2",
       [](auto& a, auto&) { a.Changes.After.AttendantState = "waiting"; },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Waitlist\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\n"
           "RGS|1|U\nAIS||||||||||Waitlist\nRGS|2|X\n"
           "AIG|1|X|41^Sono^99TRELVO-RESOURCE^dev-1|||||20240305140000+0100|||1800|s\n"},
      {"comments: one element gives no NTE, an empty second element an empty NTE-3",
       [](auto& a, auto&) {
         // Only the middle comment gives an NTE: the first has no second element and the third has
         // an empty first one. For the middle one NTE-2 holds Leer, and the empty NTE-3 is dropped
         // from the end of the segment.
         a.Appointment.StructuredComment = {trelvo::api::StructuredComment({"einzeln"}),
                                            trelvo::api::StructuredComment({"Leer", ""}),
                                            trelvo::api::StructuredComment({"", "ohne Namen"})};
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\nNTE||Leer\n" + kRest},
      {"without patient: no patient notes, no PID and no PV1, whatever the comments say",
       [](auto& a, auto&) {
         // Without a patient this comment is an ordinary note with its name in NTE-2 and its value
         // in NTE-3.
         a.Appointment.StructuredComment = {trelvo::api::StructuredComment({"Orbis-Case-ID", "OC-1"})};
         // The encounter cross-reference is set to show that it brings no PV1 by itself; the next
         // case adds the patient.
         a.Appointment.EncounterXref = "ENC-1";
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\n"
           "NTE||Orbis-Case-ID|OC-1\n" +
           kRest},
      {"a patient with an encounter cross-reference: PV1-19 holds it as one text",
       [](auto& a, auto& p) {
         // The caret separates components in HL7, so it is written as the escape \S\. Unescaped, a
         // reader would split the value into ENC and 1.
         a.Appointment.EncounterXref = "ENC^1";
         p.emplace().ID = "p-9";
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\n"
           "PID|1||p-9^^^&app.trelvo.com&DNS^PI\nPV1|1|I|||||||||||||||||ENC\\S\\1\n" +
           kRest},
      {"two general blocks removed and one added",
       [](auto& a, auto&) {
         // One start for all three blocks, so that they differ only in their ids.
         const auto start = At("2024-03-05T14:00:00+01:00");
         // Blocks 1 and 2 stand only before the change and block 3 only after it, which gives two
         // deletions and one addition. These blocks replace the appointment's own, so there is no
         // X group. The RGS count 1 and 2, while the AIG ids run on from 1 to 3 across both
         // groups.
         a.Changes.Before.SetBlocks({GeneralBlock("1", start, std::nullopt), GeneralBlock("2", start, std::nullopt)});
         a.Changes.After.SetBlocks({GeneralBlock("3", start, std::nullopt)});
       },
       "SIU^S14^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\n"
           "RGS|1|D\nAIG|1|D|41^^99TRELVO-RESOURCE^dev-1|||||20240305140000+0100|||0|s\n"
           "AIG|2|D|41^^99TRELVO-RESOURCE^dev-1|||||20240305140000+0100|||0|s\n"
           "RGS|2|A\nAIG|3|A|41^^99TRELVO-RESOURCE^dev-1|||||20240305140000+0100|||0|s\n"},
      {"create and reschedule name their triggers",
       [](auto& a, auto&) { a.Action = trelvo::api::AuditActionReschedule; },
       "SIU^S13^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "BOOKED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Booked\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\n" + kRest},
      {"destroy: DELETED and Deleted", [](auto& a, auto&) { a.Action = trelvo::api::AuditActionDestroy; },
       "SIU^S15^SIU_S12|MSG-1|P|2.5|||AL|NE\n" + kSCHId + "DELETED||^Kontrolle|1800||^^M30" + kTimes +
           "||||||||||||||Deleted\nTQ1|1||||||20240305140000+0100|20240305143000+0100|||||30^min\n" + kRest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base is parsed again for each case, since the change alters the input in place.
    Input in = ReadInput(std::string(R"({"audit": )") + kBase + "}");
    c.change(in.audit, in.patient);
    // An expected empty message is compared without the header start, because Lines gives "" for
    // it and not a lone header.
    EXPECT_EQ(Build(in), c.want.empty() ? "" : kMSHStart + c.want);
  }
}

// An audit detail without action (what stands for an audit the platform no
// longer has) is no change that can be sent; a cross-reference still wins.
TEST_F(EventToSIUTest, AuditWithoutActionFails) {
  // Shows the order of the checks: first the cross-reference, then the action, then the blocks.
  TestSettings settings;
  Input in = ReadInput(std::string(R"({"audit": )") + kBase + "}");
  // An action without a name leaves nothing to print, so the expected error ends with a blank.
  in.audit.Action = trelvo::api::AuditAction();
  EXPECT_EQ(varnel::testing::ErrorText([&] { EventToSIUS12(settings, in.audit, nullptr); }),
            "adapter: unsupported audit action ");
  // A detail with nothing set has no blocks either, yet it fails instead of giving the empty
  // message of the block cases above: the action is checked before the blocks.
  EXPECT_EQ(varnel::testing::ErrorText([&] { EventToSIUS12(settings, CalendarAuditDetail{}, nullptr); }),
            "adapter: unsupported audit action ");
  // A named but unsupported action appears in the error text.
  in.audit.Action = trelvo::api::AuditAction("merge");
  EXPECT_EQ(varnel::testing::ErrorText([&] { EventToSIUS12(settings, in.audit, nullptr); }),
            "adapter: unsupported audit action merge");
  // The cross-reference counts as present although it is empty. With it the same unsupported
  // action no longer throws, and the message is empty.
  in.audit.Appointment.Xref = "";
  EXPECT_TRUE(EventToSIUS12(settings, in.audit, nullptr).empty());
}

}  // namespace
}  // namespace varnel::api_adapter::event_to_siu_test
