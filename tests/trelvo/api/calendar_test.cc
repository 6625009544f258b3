/*
 * These tests pin the JSON bodies of the calendar types and the rules attached to them. Some cases
 * decode platform JSON, others build a value in code; results are mostly compared with literal
 * text, so key order and left-out keys count as part of the contract. The rest covers splitting
 * structured comments into repetitions, mapping attendant states, filtering bulk uploads by
 * resource, deciding when a reschedule request is needed, and recognising the unavailable-slot
 * error. Each test builds its own values, so the order in which they run does not matter.
 */
#include "trelvo/api/calendar.h"
#include "trelvo/api/calendar_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trelvo/api/api_testing.h"
#include "util/json/json.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {
// Helpers named per file: the test files of a module may share one unit.
namespace calendar_test {

using util::json::Decode;
using util::json::Encode;
using namespace apitest;  // NOLINT: the shared helpers of these tests

// Decodes into a default Appointment, so a key missing from the JSON leaves that field at its
// default.
Appointment ReadAppointment(const std::string& json) {
  Appointment a;
  Decode(json, a);
  return a;
}

// ---- Appointments ----

TEST(AppointmentJSONTest, ReadAndWrittenBackWithTheirOffsets) {
  // The input mixes forms on purpose: ids as numbers and as strings, a ".000" and a ".5" fraction,
  // and a key the type does not know. Decoding has to accept all of them, and the expected output
  // further down shows the single form each is written back in.
  const std::string in =
      R"({"id": 7, "portal_appointment_id": "p7", "practice_id": 3, "name": "Check-up", "xref": "X1",)"
      R"( "starts_at": "2024-03-05T14:00:00.000+01:00", "ends_at": "2024-03-05T14:30:00.5Z",)"
      R"( "attendant_id": 12, "event_type_id": "4", "event_type_xref": "",)"
      R"( "blocks": [{"id": 1, "resource_id": 2, "resource_xref": "R2", "resource_name": "Room 2",)"
      R"( "starts_at": "2024-03-05T14:00:00+01:00"}],)"
      R"( "structured_comment": [["note", "a"]], "kind": "appointment", "duration_in_seconds": 1800,)"
      R"( "attendant_state": "waiting", "encounter_xref": "E1", "access_video_consultation_link": "https://v",)"
      R"( "waitlist_xref": "W1", "unknown": {"x": 1}})";
  const Appointment a = ReadAppointment(in);
  EXPECT_EQ(a.ID.String(), "7");
  // The offset is in seconds, so +01:00 gives 3600. It has to survive decoding, because the
  // written text repeats it instead of converting to UTC.
  EXPECT_EQ(a.StartsAt->Offset(), 3600);
  // ASSERT stops the test here when the value is absent; the next line dereferences the optional.
  ASSERT_TRUE(a.EventTypeXref.has_value());
  EXPECT_EQ(*a.EventTypeXref, "");
  EXPECT_EQ(a.Blocks.at(0).ResourceName, "Room 2");
  EXPECT_EQ(a.GetCommentWithName("note"), "a");
  EXPECT_EQ(a.DurationInMinutes(), 30);
  // Offsets stay, fractions only when not zero, ids as strings, the
  // present-empty event type cross-reference as "".
  EXPECT_EQ(Encode(a),
            R"({"id":"7","portal_appointment_id":"p7","practice_id":"3","name":"Check-up","xref":"X1",)"
            R"("starts_at":"2024-03-05T14:00:00+01:00","ends_at":"2024-03-05T14:30:00.5Z",)"
            R"("attendant_id":"12","event_type_id":"4","event_type_xref":"",)"
            R"("blocks":[{"ID":"1","resource_id":"2","resource_xref":"R2","resource_name":"Room 2",)"
            R"("starts_at":"2024-03-05T14:00:00+01:00"}],)"
            R"("structured_comment":[["note","a"]],"kind":"appointment","duration_in_seconds":1800,)"
            R"("attendant_state":"waiting","encounter_xref":"E1","access_video_consultation_link":"https://v",)"
            R"("waitlist_xref":"W1"})");
  // The block was read with the key "id" but is written with "ID", so this round trip also feeds
  // the second spelling to the decoder.
  EXPECT_EQ(ReadAppointment(Encode(a)), a);
  EXPECT_EQ(Encode(Appointment{}), "{}");
}

// An absent key and an explicit null both read as no value and are left out when written. An empty
// string is a value of its own and is written back as "", so code that treats empty and absent
// alike would break the third case.
TEST(AppointmentJSONTest, CrossReferencesAbsentNullOrEmpty) {
  struct Case {
    const char* json;
    std::optional<std::string> xref;
    std::optional<std::string> eventTypeXref;
    const char* written;
  } cases[] = {
      {R"({})", std::nullopt, std::nullopt, "{}"},
      {R"({"xref": null, "event_type_xref": null})", std::nullopt, std::nullopt, "{}"},
      {R"({"xref": "", "event_type_xref": ""})", "", "", R"({"xref":"","event_type_xref":""})"},
      {R"({"xref": "X", "event_type_xref": "T"})", "X", "T", R"({"xref":"X","event_type_xref":"T"})"},
  };
  // Each case goes through both directions: decode, compare the two optionals, then encode. The
  // input {"xref": null, ...} therefore ends as {}, not as the text it came from.
  for (const auto& c : cases) {
    const Appointment a = ReadAppointment(c.json);
    EXPECT_EQ(a.Xref, c.xref) << c.json;
    EXPECT_EQ(a.EventTypeXref, c.eventTypeXref) << c.json;
    EXPECT_EQ(Encode(a), c.written) << c.json;
  }
}

TEST(AppointmentJSONTest, DurationsAndBlockDurations) {
  Appointment a;
  // Minutes are whole and rounded down: 59 seconds give 0 and 90 give 1.
  for (auto [seconds, minutes] : {std::pair{0, 0}, {59, 0}, {90, 1}, {3600, 60}}) {
    a.DurationInSeconds = seconds;
    EXPECT_EQ(a.DurationInMinutes(), minutes) << seconds;
  }
  Block b;
  // A block needs both ends to have a length. With neither set, and below with only the start set,
  // the duration is zero, not an error.
  EXPECT_EQ(b.Duration().count(), 0);
  b.StartsAt = At("2024-03-05T14:00:00+01:00");
  EXPECT_EQ(b.Duration().count(), 0);
  // The two ends carry different offsets, so the difference has to be taken between instants.
  // 14:00+01:00 is 13:00Z, and 13:30:00.5Z is 30 minutes and 500 ms later, or 1,800,500 ms;
  // comparing wall-clock times would give a negative result.
  b.EndsAt = At("2024-03-05T13:30:00.5Z");
  EXPECT_EQ(b.Duration(), std::chrono::milliseconds(30 * 60 * 1000 + 500));
}

// The fields are set in another order than they are written, which shows that the key order comes
// from ToJSON and not from the assignments. The ".000" fraction disappears from the end time.
TEST(BlockTest, ToJSONPutsTheIDFirstAndLeavesOutEmptyKeys) {
  Block b;
  b.ResourceXref = "R1";
  b.ID = "5";
  b.EndsAt = At("2024-03-05T14:30:00.000Z");
  EXPECT_EQ(b.ToJSON(), R"({"ID":"5","resource_xref":"R1","ends_at":"2024-03-05T14:30:00Z"})");
  EXPECT_EQ(Block{}.ToJSON(), "{}");
}

// ---- Structured comments ----

TEST(StructuredCommentTest, ValueSplitsAtZeroWidthNonJoiners) {
  // The zero width non-joiner, U+200C, is the only separator. After it, one comma and any blanks
  // are dropped as well: "a", ZWNJ, ",,b" loses the first comma and leaves the pieces "a" and
  // ",b". Without a ZWNJ, "a, b" stays one piece, so commas typed by a user are kept.
  const std::string zwnj = "\u200C";
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> pieces;  // one per repetition; none: empty field
  } cases[] = {
      {"three texts joined by ZWNJ and \", \"", {"n", "a" + zwnj + ", b" + zwnj + ", c"}, {"a", "b", "c"}},
      {"ZWNJ alone", {"n", "a" + zwnj + "b"}, {"a", "b"}},
      {"comma and any blanks", {"n", "a" + zwnj + ",\t\n  b" + zwnj + "  c"}, {"a", "b", "c"}},
      {"a second comma stays", {"n", "a" + zwnj + ",,b"}, {"a", ",b"}},
      {"a comma without ZWNJ is text", {"n", "a, b"}, {"a, b"}},
      {"ZWNJ at the end", {"n", "a" + zwnj}, {"a", ""}},
      {"empty value", {"n", ""}, {""}},
      {"only a name", {"n"}, {}},
      {"empty list", {}, {}},
      {"more than two texts", {"n", "v", "w"}, {"v"}},
  };
  // The list holds the name first and the value second. Further texts are ignored, and a list
  // without a second text gives a field with no repetitions, whereas an empty second text gives
  // one empty repetition.
  for (const auto& c : cases) {
    const StructuredComment comment(c.texts);
    const hl7::Field value = comment.Value();
    // The sizes must agree before the inner loop indexes the repetitions, hence ASSERT; a mismatch
    // ends the whole test, not just this case.
    ASSERT_EQ(value.size(), c.pieces.size()) << c.name;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // Repetitions count from 1 while the expected pieces count from 0, hence the + 1.
      EXPECT_EQ(value.GetString(static_cast<int>(i) + 1, 1, 1), c.pieces[i]) << c.name << " piece " << i;
      // An empty piece still takes up a repetition, but that repetition has length 0 instead of
      // holding one empty component.
      EXPECT_EQ(value.Get(static_cast<int>(i) + 1)->Length(), c.pieces[i].empty() ? 0 : 1) << c.name;
    }
  }
}

// The name "x" occurs twice and the first entry wins, giving "1" and not "9". Of its three pieces
// only the first is returned. Names match by exact case, and a missing name gives the same empty
// string as an entry without a value, so callers cannot tell the two apart by the result.
TEST(StructuredCommentTest, NamesAndTheFirstValuePiece) {
  Appointment a = ReadAppointment(
      "{\"structured_comment\": [[\"only\"], [\"_default\", \"d\"], [\"x\", \"1\u200C, 2\u200C, 3\"], [\"x\", "
      "\"9\"]]}");
  EXPECT_EQ(a.GetCommentWithName("x"), "1");
  EXPECT_EQ(a.GetCommentWithName("only"), "");
  EXPECT_EQ(a.GetCommentWithName("X"), "");
  EXPECT_EQ(a.GetCommentWithName("missing"), "");
  // The entry named "_default" is the default comment; it sits at index 1 because the list keeps
  // the order of the JSON.
  EXPECT_TRUE(a.StructuredComment[1].IsDefaultComment());
  EXPECT_FALSE(a.StructuredComment[0].IsDefaultComment());
  // A comment built from no texts has an empty name, so Name must not index into the empty list.
  EXPECT_EQ(StructuredComment().Name(), "");
}

// ---- Attendant state ----

TEST(AppointmentFillerStatusTest, Table) {
  using S = AppointmentFillerStatus;
  // Number, attendant state text and code of each status. Unknown and booked share the empty text,
  // so the text alone does not identify a status; only the code separates them.
  struct Case {
    S status;
    int value;
    const char* string;
    const char* code;
  } cases[] = {
      {S::unknown, 0, "", ""},
      {S::booked, 1, "", "Booked"},
      {S::waitlist, 2, "waiting", "Waitlist"},
      {S::started, 3, "in_treatment", "Started"},
      {S::complete, 4, "done", "Complete"},
      {S::noshow, 5, "no_show", "Noshow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.status.Int()), c.value);
    EXPECT_EQ(c.status.String(), c.string) << c.value;
    EXPECT_EQ(c.status.Code(), c.code) << c.value;
    // Unknown has no code to look up. The loop at the end of the test checks the empty code
    // together with others that match nothing.
    if (c.value > 0) {
      EXPECT_EQ(AppointmentFillerStatusFromCode(c.code), c.status) << c.code;
    }
  }
  // Reading is wider than writing: several texts fold into one status, so "left" reads as complete
  // and would be written as "done". An empty text means booked, not unknown. Matching is by exact
  // case, and a text outside the table, such as "cancelled", gives unknown instead of an error.
  struct From {
    const char* text;
    S status;
  } fromString[] = {
      {"", S::booked},
      {"none", S::booked},
      {"planned", S::booked},
      {"preconfirmed", S::booked},
      {"waiting", S::waitlist},
      {"in_treatment", S::started},
      {"in_preparation", S::started},
      {"done", S::complete},
      {"left", S::complete},
      {"no_show", S::noshow},
      {"Done", S::unknown},
      {"cancelled", S::unknown},
  };
  for (const auto& f : fromString) EXPECT_EQ(AppointmentFillerStatusFromString(f.text), f.status) << f.text;
  // Codes need their exact case as well: "Booked" is a code, "booked" and "BOOKED" are not.
  for (const char* code : {"", "booked", "BOOKED", "Canceled"}) {
    EXPECT_EQ(AppointmentFillerStatusFromCode(code), S::unknown) << code;
  }
}

// ---- Bulk upload ----

BulkAppointment TwoResources() {
  // Shared starting point of the bulk tests: resource "A" has an id and a start time, resource "B"
  // only its cross-reference. The expected texts below depend on these values.
  BulkAppointment a;
  a.Xref = "E1";
  a.Name = "Check-up";
  a.Resources = {{"1", "A", At("2024-03-05T14:00:00+01:00"), std::nullopt}, {"", "B", std::nullopt, std::nullopt}};
  return a;
}

// Params takes the resource cross-references of one account and returns the upload body with only
// the matching resources. Names in the list that the appointment lacks, such as "C", are ignored.
TEST(BulkAppointmentTest, ParamsPerAccountKeepOnlyItsResourcesAndLeaveTheAppointment) {
  const BulkAppointment a = TwoResources();
  // The copy is compared after two calls, to show that filtering works on the result and leaves
  // the source usable for the next account.
  const BulkAppointment before = a;
  EXPECT_EQ(Encode(a.Params({"B"})),
            R"({"events":{"event":[{"xref":"E1","name":"Check-up","resources":[{"xref":"B"}]}]}})");
  EXPECT_EQ(Encode(a.Params({"A", "C"})),
            R"({"events":{"event":[{"xref":"E1","name":"Check-up",)"
            R"("resources":[{"id":"1","xref":"A","starts_at":"2024-03-05T14:00:00+01:00"}]}]}})");
  EXPECT_EQ(a, before);
  // In the appointment's order, not in the order of the kept ones.
  EXPECT_EQ(a.Params({"B", "A"}).events.event.at(0).Resources, a.Resources);
  // A kept cross-reference that no resource has: no "resources" key.
  EXPECT_EQ(Encode(a.Params({"Z"})), R"({"events":{"event":[{"xref":"E1","name":"Check-up"}]}})");
  // Cross-references match by exact case: "a" does not select resource "A".
  EXPECT_EQ(Encode(a.Params({"a"})), R"({"events":{"event":[{"xref":"E1","name":"Check-up"}]}})");
}

// Switches and optional parts appear in the body once set; the shorter bodies of the test above
// show them left out when they are not.
TEST(BulkAppointmentTest, EveryKeyWrittenWhenSet) {
  BulkAppointment a = TwoResources();
  a.Attendant = Patient{};
  a.Attendant->ID = "p1";
  a.ID = "9";
  a.EventTypeXref = "T";
  a.StartsAt = At("2024-03-05T14:00:00Z");
  a.EndsAt = At("2024-03-05T14:30:00.25Z");
  a.Delete = a.RemoveXrefOnDelete = a.RecreateIfExists = a.DoNotification = a.ShareAssociatedForms = true;
  a.NotifyWith = NotifyWith{};
  a.NotifyWith->Email = "a@example.org";
  // An engaged but empty value is still written, as "share_with":{}. Presence decides here, not
  // content.
  a.ShareWith = NotifyWith{};
  // Given as z then a, but written as an object with its names sorted, so the order of entry is
  // lost.
  a.StructuredComments = {{"z", "1"}, {"a", "2"}};
  a.Encounter = IDXref{"", "ENC"};
  // Drops resource "B" to keep the expected text to one resource.
  a.Resources.resize(1);
  EXPECT_EQ(Encode(a),
            R"({"attendant":{"id":"p1"},"id":"9","xref":"E1","name":"Check-up",)"
            R"("resources":[{"id":"1","xref":"A","starts_at":"2024-03-05T14:00:00+01:00"}],"event_type_xref":"T",)"
            R"("starts_at":"2024-03-05T14:00:00Z","ends_at":"2024-03-05T14:30:00.25Z","delete":true,)"
            R"("remove_xref_on_delete":true,"recreate_if_exists":true,"notify_with":{"email":"a@example.org"},)"
            R"("share_with":{},"do_notification":true,"structured_comment":{"a":"2","z":"1"},)"
            R"("encounter":{"xref":"ENC"},"share_associated_forms":true})");
  // The cross-reference of a resource is written also when empty.
  EXPECT_EQ(Encode(BulkResource{}), R"({"xref":""})");
}

// ---- Other bodies ----

TEST(RequestRescheduleTest, IsRescheduleRequired) {
  using P = RequestRescheduleAppointmentParams;
  // A reschedule is required when a field that changes the appointment is present, whatever its
  // value: an empty type, a duration of 0 or empty notification data is enough. Comment updates
  // and resources are lists, so they count only once they hold an entry. Id, cross-reference,
  // force, the notification switch and the attendant state never count by themselves.
  struct Case {
    const char* name;
    std::function<void(P&)> set;
    bool want;
  } cases[] = {
      {"nothing", [](P&) {}, false},
      {"id, cross-reference, force, notification switch and attendant state",
       [](P& p) {
         // All five are set together, so a single one of them wrongly counted would turn the
         // result to true.
         p.ID = "1";
         p.Xref = "X";
         p.Force = true;
         p.DoNotification = true;
         p.AttendantState = AppointmentFillerStatus::complete;
       },
       false},
      {"empty comment updates and resources",
       [](P& p) {
         p.CommentUpdates = {};
         p.Resources = {};
       },
       false},
      {"type", [](P& p) { p.Type = IDXref{}; }, true},
      {"comment update",
       [](P& p) {
         p.CommentUpdates = {{"k", "v"}};
       },
       true},
      {"start", [](P& p) { p.StartsAt = At("2024-03-05T14:00:00Z"); }, true},
      {"duration 0", [](P& p) { p.DurationSeconds = 0; }, true},
      {"resource", [](P& p) { p.Resources = {{}}; }, true},
      {"notification data", [](P& p) { p.NotifyWith = NotifyWith{}; }, true},
      {"encounter",
       [](P& p) {
         p.Encounter = IDXref{"", "E"};
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh value per case keeps the fields set by one case from deciding the next.
    P p;
    c.set(p);
    EXPECT_EQ(p.IsRescheduleRequired(), c.want) << c.name;
  }
}

TEST(RequestRescheduleTest, BodyLeavesOutTheAbsentAndNeverSendsTheAttendantState) {
  RequestRescheduleParams body;
  auto& p = body.appointment;
  // Set alone first: the empty appointment object shows that the state is not part of this body.
  p.AttendantState = AppointmentFillerStatus::noshow;
  EXPECT_EQ(Encode(body), R"({"appointment":{}})");
  p.ID = "1";
  p.Xref = "X";
  p.Type = IDXref{"T1", ""};
  // An empty comment value is sent as "value":"", and comments go out as a list of key and value
  // pairs here, not as an object keyed by name.
  p.CommentUpdates = {{"k", ""}};
  p.StartsAt = At("2024-03-05T14:00:00+02:00");
  // False and the 0 below are still written because they were set; only absent fields are left
  // out.
  p.Force = false;
  p.DurationSeconds = 0;
  p.Resources = {{"", "R", std::nullopt, std::nullopt}};
  p.NotifyWith = NotifyWith{};
  p.DoNotification = true;
  p.Encounter = IDXref{"", "E"};
  EXPECT_EQ(Encode(body),
            R"({"appointment":{"id":"1","xref":"X","appointment_type":{"id":"T1"},"comments":[{"key":"k","value":""}],)"
            R"("starts_at":"2024-03-05T14:00:00+02:00","force":false,"duration":0,"resources":[{"xref":"R"}],)"
            R"("notify_with":{},"do_notification":true,"encounter":{"xref":"E"}}})");
}

TEST(CalendarBodiesTest, UpdatesSchedulesAndAnswers) {
  EXPECT_EQ(Encode(AppointmentUpdateParams{}), "{}");
  // The names come out sorted, and the empty value of "a" is kept, while the defaults above write
  // nothing at all.
  EXPECT_EQ(Encode(AppointmentUpdateParams{{{"b", "2"}, {"a", ""}}, "X"}),
            R"({"structured_comment":{"a":"","b":"2"},"xref":"X"})");
  // Booked is sent as the empty status.
  EXPECT_EQ(
      Encode(AttendantStateUpdate{std::string(AppointmentFillerStatus(AppointmentFillerStatus::booked).String())}),
      R"({"status":""})");

  // With no times the key is written as null, not as an empty list and not left out.
  ExternalAppointmentSchedule s{At("2024-03-05T08:00:00+01:00"), At("2024-03-05T18:00:00+01:00"), {}};
  EXPECT_EQ(Encode(s),
            R"({"starts_at":"2024-03-05T08:00:00+01:00","ends_at":"2024-03-05T18:00:00+01:00","times":null})");
  s.Times = {At("2024-03-05T09:00:00+01:00"), At("2024-03-05T09:30:00.1+01:00")};
  EXPECT_EQ(Encode(s), R"({"starts_at":"2024-03-05T08:00:00+01:00","ends_at":"2024-03-05T18:00:00+01:00",)"
                       R"("times":["2024-03-05T09:00:00+01:00","2024-03-05T09:30:00.1+01:00"]})");

  // Lists arrive wrapped in "root". Missing keys of the second entry leave empty strings and a
  // false owner flag.
  RootList<Resource> resources;
  Decode(R"({"root": [{"id": 1, "xref": "R1", "name": "Room", "is_owner": true}, {"id": "2"}]})", resources);
  EXPECT_EQ(resources.root, (std::vector<Resource>{{"1", "R1", "Room", true}, {"2", "", "", false}}));

  AttendantForAppointmentResult attendant;
  // A null attendant decodes without error to no value, so callers must check before using it.
  Decode(R"({"attendant": null})", attendant);
  EXPECT_FALSE(attendant.attendant.has_value());
  Decode(R"({"attendant": {"id": 5, "data": "AES2:k1:x"}})", attendant);
  ASSERT_TRUE(attendant.attendant.has_value());
  EXPECT_EQ(attendant.attendant->ID.String(), "5");

  AppointmentByXrefResult byXref;
  Decode(R"({"attendant_xref": "PX"})", byXref);
  EXPECT_EQ(byXref.attendant_xref, "PX");
  BulkAppointmentResult result;
  Decode(R"({"success": true})", result);
  EXPECT_TRUE(result.success);

  // Value prefers the id and falls back to the cross-reference: "X" while the id is empty, "1" as
  // soon as it is set.
  IDXref ref{"", "X"};
  EXPECT_EQ(ref.Value(), "X");
  EXPECT_FALSE(ref.Empty());
  ref.ID = "1";
  EXPECT_EQ(ref.Value(), "1");
  EXPECT_TRUE(IDXref{}.Empty());
}

// ---- Reschedule errors ----

TEST(EventUnavailableTest, OnlyABadRequestWithTheCodeIsUnavailable) {
  // The texts as the REST client writes a 400 answer, wrapped as its retry
  // loop does.
  auto badRequest = [](const std::string& code) {
    // The error code exists only inside the text here, while the kind is carried by the error
    // itself. The added wrapping means both have to be found below the outermost error.
    const Error err =
        errors::OfKind(util::rest::ErrBadRequest,
                       "POST https://p/api/hl7/v1/1/request_rescheduling: BadRequest, code: " + code + ", message: m");
    return errors::Wrap(err, "permanent error");
  };
  EXPECT_TRUE(IsEventUnavailable(badRequest("event_unavailable")));
  EXPECT_FALSE(IsEventUnavailable(badRequest("400")));
  EXPECT_FALSE(IsEventUnavailable(errors::OfKind(util::rest::ErrBadRequest, "POST u: BadRequest")));
  // The code without a bad request, such as a temporary failure whose text
  // happens to carry it.
  EXPECT_FALSE(IsEventUnavailable(Error("POST u: 503, code: event_unavailable")));
  // The right code under another error kind does not count either; kind and code must both match.
  EXPECT_FALSE(IsEventUnavailable(
      errors::OfKind(util::rest::ErrUnprocessableEntity, "POST u: UnprocessableEntity, code: event_unavailable")));
  EXPECT_EQ(ErrEventUnavailable.Text(), "Appointment is unavailable at requested time");
}

}  // namespace calendar_test
}  // namespace varnel::trelvo::api
