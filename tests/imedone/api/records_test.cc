/*
 * Checks the JSON form of the iMedOne records on its own, without a client or a server. For
 * writing, the whole text from Encode is compared, so the order of members and the leaving out of
 * empty ones count as much as the values. For reading, Decode fills a response record whose fields
 * are then compared. Values that cannot be written or read must end in a thrown Error. The tests
 * share only two constant times and can run in any order.
 */
#include "imedone/api/records.h"

#include <gtest/gtest.h>

namespace varnel::imedone::api {
namespace {

using util::Time;
using util::json::Encode;

// Written as text in milliseconds: 1738312200 seconds become "1738312200000".
const IMedOneEpochMilli kStart{Time::FromUnix(1738312200)};
// One second less than a week after kStart, 604799 seconds.
const IMedOneEpochMilli kEnd{Time::FromUnix(1738916999)};

// Empty records show which members are always written; full ones the order
// and names of all of them.
TEST(RecordsTest, RequestsWriteTheirMembersByTheOmissionRules) {
  // The time, duration and patient number are written even when unset. An unset time is the start
  // of year 1, which is -62135596800 seconds and so a negative number of milliseconds.
  CreateAppointmentRequest create;
  EXPECT_EQ(Encode(create), R"({"StartDateTime":"-62135596800000","AppointmentDuration":0,"PatientNumber":""})");
  // The values follow the order in which the fields are declared, so a field added in the middle
  // shifts those after it. The document count is text in the record but a bare number in the JSON.
  create = {"MRT", kStart, 30, "4711", "2", "ev-1", "trelvo", "inst", "a\nReason: x"};
  EXPECT_EQ(Encode(create),
            R"({"AppointmentType":"MRT","StartDateTime":"1738312200000","AppointmentDuration":30,)"
            R"("PatientNumber":"4711","RequiredDocumentCount":2,"ExternalAppointmentID":"ev-1",)"
            R"("ExternalSystemIdentifier":"trelvo","ExternalSystemInstanceID":"inst","Remarks":"a\nReason: x"})");

  // The appointment id is left out while it is 0, but the confirmation is written even when false.
  UpdateAppointmentRequest update;
  update.StartDateTime = kStart;
  EXPECT_EQ(Encode(update), R"({"StartDateTime":"1738312200000","AppointmentDuration":0,"PatientNumber":"",)"
                            R"("ApptConfirmedByPatient":false})");
  // A document count of "0" is written: only the empty text leaves the member out.
  update = {5001, kStart, 45, "4711", "0", true, "trelvo", "inst"};
  EXPECT_EQ(Encode(update), R"({"AppointmentID":5001,"StartDateTime":"1738312200000","AppointmentDuration":45,)"
                            R"("PatientNumber":"4711","RequiredDocumentCount":0,"ApptConfirmedByPatient":true,)"
                            R"("ExternalSystemIdentifier":"trelvo","ExternalSystemInstanceID":"inst"})");

  // No member of a cancellation is always written, so an empty one is a bare object.
  EXPECT_EQ(Encode(CancelAppointmentRequest{}), "{}");
  EXPECT_EQ(Encode(CancelAppointmentRequest{5001, "trelvo", "inst"}),
            R"({"AppointmentID":5001,"ExternalSystemIdentifier":"trelvo","ExternalSystemInstanceID":"inst"})");

  // The external system identifier is left out when empty here, whereas FreeSlotsRequest below
  // writes it as "". An unset birth date becomes 0001-01-01.
  RegisterPatientRequest reg;
  EXPECT_EQ(Encode(reg), R"({"PatientDetails":{"FirstName":"","LastName":"","BirthDate":"0001-01-01","Mobile":"",)"
                         R"("Telephone":"","Email":""}})");
  reg.PatientDetails = {"Ada",
                        "Lovelace",
                        "Dr.",
                        "W",
                        "p-1",
                        "HU1",
                        "Am Markt",
                        "3b",
                        "10115",
                        "Berlin",
                        "BE",
                        "DE",
                        "DE",
                        IMedOneDate{Time::FromCivil(1815, 12, 10, 0, 0, 0, 0, util::Zone::UTC())},
                        "0170",
                        "030",
                        "ada@example.org"};
  reg.ExternalSystemIdentifier = "trelvo";
  reg.ExternalSystemInstanceID = "inst";
  EXPECT_EQ(Encode(reg),
            R"({"PatientDetails":{"FirstName":"Ada","LastName":"Lovelace","Title":"Dr.","Gender":"W",)"
            R"("Number":"p-1","HospitalUnit":"HU1","StreetName":"Am Markt","HouseNumber":"3b","ZipCode":"10115",)"
            R"("City":"Berlin","State":"BE","Country":"DE","Nationality":"DE","BirthDate":"1815-12-10",)"
            R"("Mobile":"0170","Telephone":"030","Email":"ada@example.org"},)"
            R"("ExternalSystemIdentifier":"trelvo","ExternalSystemInstanceID":"inst"})");

  FreeSlotsRequest slots;
  slots.StartDateTime = kStart;
  slots.EndDateTime = kEnd;
  EXPECT_EQ(Encode(slots),
            R"({"StartDateTime":"1738312200000","EndDateTime":"1738916999000","ExternalSystemIdentifier":""})");
  slots = {"MRT", "4711", kStart, kEnd, 30, "trelvo", "inst"};
  EXPECT_EQ(Encode(slots),
            R"({"AppointmentType":"MRT","PatientNumber":"4711","StartDateTime":"1738312200000",)"
            R"("EndDateTime":"1738916999000","AppointmentDuration":30,"ExternalSystemIdentifier":"trelvo",)"
            R"("ExternalSystemInstanceID":"inst"})");
}

// The text goes into the JSON without quotes, so it has to be a valid JSON number by itself, or
// the whole request would be unreadable.
TEST(RecordsTest, RequiredDocumentCountMustBeANumber) {
  for (const char* number : {"3", "-1", "2.5", "1e2"}) {
    CreateAppointmentRequest r;
    r.RequiredDocumentCount = number;
    EXPECT_NO_THROW(Encode(r)) << number;
  }
  // Most of these break the JSON grammar, by a plus sign, a leading zero or a trailing space for
  // instance. "1e999" is well formed but too large for a double, and is refused as well.
  for (const char* text : {"three", "3 ", "+3", "01", "1e999", "0x1"}) {
    CreateAppointmentRequest r;
    r.RequiredDocumentCount = text;
    EXPECT_THROW(Encode(r), Error) << text;
  }
}

TEST(RecordsTest, OutcomesWriteNullWithoutIssuesAndLeaveOutEmptyMembers) {
  EXPECT_EQ(Encode(OperationOutcome{}), R"({"Issues":null})");
  EXPECT_EQ(Encode(OperationOutcome{"Success", {}}), R"({"OperationOutcomeCode":"Success","Issues":null})");
  // The second issue has an empty description, severity 0 and no additional text, so only its code
  // is written.
  OperationOutcome o{"Error", {{"1", "Error parsing request body", 1, "json: eof"}, {"X", "", 0, ""}}};
  EXPECT_EQ(Encode(o),
            R"({"OperationOutcomeCode":"Error","Issues":[{"Code":"1","Description":"Error parsing request body",)"
            R"("Severity":1,"AdditionalText":"json: eof"},{"Code":"X"}]})");
}

TEST(RecordsTest, ResponsesMatchMemberNamesWithoutRegardToCase) {
  AppointmentResponse a;
  // Also holds an unknown member, "Extra", which must be skipped without an error.
  util::json::Decode(R"({"appointmentid":7,"Extra":[1],"OPERATIONOUTCOME":{"Issues":[{"code":"C",)"
                     R"("description":"d","severity":2,"additionaltext":"t"}]}})",
                     a);
  EXPECT_EQ(a.AppointmentID, 7);
  ASSERT_EQ(a.OperationOutcome.Issues.size(), 1u);
  const Issue& i = a.OperationOutcome.Issues[0];
  EXPECT_EQ(std::tie(i.Code, i.Description, i.Severity, i.AdditionalText), std::make_tuple("C", "d", 2, "t"));

  // iMedOne spells the member "OperationOutCome"; either spelling is read,
  // and an issue's other members are not looked at.
  for (const char* key : {"OperationOutCome", "OperationOutcome"}) {
    RegisterPatientResponse r;
    // In the format string doubled braces stand for single ones; the lone pair takes the key.
    util::json::Decode(fmt::format(R"({{"Identifier":"4711","IsPatientRegistered":true,"{}":{{"Issues":)"
                                   R"([{{"Code":"ExternalPatientAlreadyExists","Severity":"high"}}]}}}})",
                                   key),
                       r);
    EXPECT_EQ(r.Identifier, "4711");
    EXPECT_TRUE(r.IsPatientRegistered);
    ASSERT_EQ(r.OperationOutCome.Issues.size(), 1u) << key;
    EXPECT_EQ(r.OperationOutCome.Issues[0].Code, "ExternalPatientAlreadyExists");
  }

  FreeSlotsResponse f;
  // The first slot has 500 milliseconds, which are dropped, so it reads as 08:30:00. Issues given
  // as null become an empty list.
  util::json::Decode(R"({"FreeSlotList":["1738312200500","1738314000000"],"Duration":30,)"
                     R"("OperationOutcome":{"OperationOutcomeCode":"Success","Issues":null}})",
                     f);
  ASSERT_EQ(f.FreeSlotList.size(), 2u);
  EXPECT_EQ(f.FreeSlotList[0].time.RFC3339(), "2025-01-31T08:30:00Z");
  EXPECT_EQ(f.FreeSlotList[1].time.RFC3339(), "2025-01-31T09:00:00Z");
  EXPECT_EQ(f.Duration, 30);
  EXPECT_TRUE(f.OperationOutcome.Issues.empty());

  // Slots are accepted only as text; the same value as a number is an error.
  EXPECT_THROW(util::json::Decode(R"({"FreeSlotList":[1738312200500]})", f), Error);
}

}  // namespace
}  // namespace varnel::imedone::api
