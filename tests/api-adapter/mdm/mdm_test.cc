/*
 * Checks the conversion of medical record entries to MDM^T02 messages and back. Outgoing cases go
 * through Encode, which joins a fixed patient, a fixed header and two stopped clocks, so the whole
 * message text can be compared. Incoming cases parse a text, convert it with FromMDMMessage and
 * compare a one-line description of the result. The outgoing cases serve two tests: one compares
 * the text, the other also hands the messages to a Python reader, so a mistake shared by the
 * encoder and the parser would still show. The remaining tests cover refusals, the media type
 * rules and the cutting of documents into chunks.
 */
#include "api-adapter/mdm/mdm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api-adapter/mdm/mdm_internal.h"
#include "api-adapter/patient/default_authority.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "testing/errors.h"
#include "testing/pinned_zone.h"
#include "testing/process.h"
#include "testing/scratch.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/time.h"

namespace varnel::api_adapter::mdm {
namespace mdm_test {

using hl7::authority::AuthorityWithPrefix;
using hl7::authority::IdentifierAuthorities;
using hl7::xrefPrefix::XrefPrefix;
using trelvo::api::AuditEntryAppointment;
using trelvo::api::DecryptedMedicalRecordEntry;
using trelvo::api::DecryptedPatient;

// The prefix decides which appointment cross-references belong to the other system. With "P", the
// reference "P:4711" is written as 4711^IMED and "Q:9" is not written; with the empty prefix,
// "A-9" is written whole.
IdentifierAuthorities Authorities(std::string prefix = "P") {
  return IdentifierAuthorities{
      .ExternalPatientAuthoritySystems = {{{"HOSP", "", ""}, "https://hosp.example/mrn"}},
      .TrelvoPatientIdAuthority = patient::DefaultTrelvoAuthority,
      .TrelvoAppointmentAuthority = {"TRELVO-APPT", "", ""},
      .ExternalAppointmentAuthority = AuthorityWithPrefix{{"IMED", "", ""}, XrefPrefix::New(prefix)},
  };
}

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A document of n bytes that no simple pattern gives.
std::vector<std::uint8_t> RandomDocument(size_t n) {
  std::vector<std::uint8_t> out(n);
  // The start value is fixed, so every run gets the same bytes. It must not be zero, because
  // shifts and exclusive-ors of zero stay zero and the document would be all zero bytes.
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

DecryptedPatient Patient() {
  // These values reappear in the PID line of kHead and, in part, in the incoming heads, so a
  // change here must be made there too.
  DecryptedPatient p;
  p.ID = "4711";
  p.Xref = "K-77";
  p.LastName = "Muster";
  p.FirstName = "Erika";
  p.BornOn = "1980-01-01";
  p.Gender = trelvo::api::kGenderFemale;
  return p;
}

// The lambda holds its own copy of the document, so the entry can outlive the vector it was made
// from. Each call makes a new reader that starts from the whole document.
trelvo::api::GetDecryptedFileDataFunc FileData(std::vector<std::uint8_t> document) {
  return [document](const util::Context&) -> std::optional<trelvo::api::FileReader> {
    return trelvo::api::FileReader(document);
  };
}

// Messages in tests are written one segment a line.
std::string Lines(std::string text) {
  // Expected texts end with a newline, while the encoder puts no carriage return after the last
  // segment. The trailing ones are therefore cut off after the replacement.
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  while (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Puts each segment on its own line so that a failed comparison can be read. It is applied to both
// sides; the golden test further down compares the raw texts.
std::string Readable(std::string text) {
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  return text;
}

// The zone is pinned because both clocks are set in local time and MSH-7 prints the offset. On a
// machine in another zone the expected "+0100" would not match.
class MDMTest : public testing::PinnedZoneTest {
 protected:
  MDMTest() {
    factory_.Clock = [] { return util::Time::FromCivil(2024, 3, 5, 9, 15, 0, 0, util::Zone::Local()); };
    factory_.MessageIDGenerator = [] { return "MSG-1"; };
    factory_.Version = "2.5";
    factory_.SendingApplication.SetString("VARNEL");
    factory_.SendingFacility.SetString("PRAXIS");
    factory_.ReceivingApplication.SetString("KIS");
    factory_.ReceivingFacility.SetString("KLINIKUM");
  }

  // Runs the whole way from entry to HL7 text. The patient and the appointment go in as pointers,
  // and a null appointment means that there is none; the patient is a local that lives until the
  // text is finished.
  std::string Encode(const DecryptedMedicalRecordEntry& entry, const AuditEntryAppointment* appointment,
                     const IdentifierAuthorities& authorities = Authorities()) {
    const DecryptedPatient patient = Patient();
    return hl7::writer::DefaultEncoder.Encode(
        ToMDMT02Message(util::Context(), factory_, &patient, entry, appointment, authorities, clock_));
  }

  hl7::msh::Configuration factory_;
  // EVN-2 comes from this clock, MSH-7 from the factory's: they differ.
  util::ManualClock clock_{util::Time::FromCivil(2024, 3, 5, 9, 15, 30, 0, util::Zone::Local())};
};

// The first three segments are the same for every outgoing case, since header, clocks and patient
// never change. PID-3 carries the platform id first and then the cross-reference with type PT.
const std::string kHead =
    "MSH|^~\\&|VARNEL|PRAXIS|KIS|KLINIKUM|20240305091500+0100||MDM^T02^MDM_T02|MSG-1|P|2.5|||AL|NE\n"
    "EVN|T02|20240305091530\n"
    "PID|1|K-77|4711^^^&app.trelvo.com&DNS^PI~K-77^^^^PT||Muster^Erika||19800101|F\n";

// The document is kept apart from the entry because the entry gets its file reader only inside the
// tests, and the golden test also writes the plain bytes to disk.
struct OutCase {
  const char* name;
  DecryptedMedicalRecordEntry entry;
  std::optional<AuditEntryAppointment> appointment;
  std::string prefix;
  std::vector<std::uint8_t> document;
  std::string message;  // after the head
};

// The position in this list gives each case its file name in the golden test, from golden1 to
// golden5. A case added here needs a further line in the output expected there.
std::vector<OutCase> OutCases() {
  std::vector<OutCase> cases;
  {
    OutCase c{
        "every field; the other system's appointment with an encounter", {}, {}, "P", Bytes("Hallo, Welt!\n"), ""};
    c.entry.ID = "e-1";
    c.entry.Xref = "X-1";
    // The seconds are dropped on the way out: 14:30:45 becomes 202403041430 in TXA-6.
    c.entry.CreatedAt = util::Time::FromCivil(2024, 3, 4, 14, 30, 45, 0, util::Zone::UTC());
    c.entry.EntryDate = trelvo::api::Date{2024, 3, 4};
    // Both type references are set to show which one wins: TXA-2 gets DR-1, and F-1 appears
    // nowhere in the message.
    c.entry.DocumentRequestTypeXref = "DR-1";
    c.entry.FormTypeXref = "F-1";
    c.entry.Description = "Befund";
    c.entry.AttachmentFilename = "befund.txt";
    c.entry.AttachmentFiletype = "Text/Plain; charset=UTF-8";
    // The prefix is taken off for TXA-14, giving 4711^IMED, and the encounter V-1 goes to PV1-19.
    c.appointment = AuditEntryAppointment{"P:4711", "V-1"};
    c.message =
        "PV1|1|U|||||||||||||||||V-1\n"
        "TXA|1|DR-1|AP|20240304||202403041430||||||e-1^trelvo~X-1||4711^IMED||befund.txt|||||||||Befund\n"
        "OBX|1|ED|||^text/plain^^Base64^SGFsbG8sIFdlbHQhCg==|||||||||20240304\n";
    cases.push_back(c);
  }
  {
    OutCase c{"no appointment; the form type; a type without subtype; no dates", {}, {}, "P", Bytes("%PDF"), ""};
    c.entry.ID = "e-2";
    c.entry.FormTypeXref = "F-2";
    // MediaType hands "pdf" back as it is, yet OBX-5.2 stays empty, because a type without a
    // subtype is not written. The missing cross-reference likewise leaves TXA-12 with a single
    // repetition.
    c.entry.AttachmentFiletype = "pdf";
    c.message =
        "TXA|1|F-2|AP|||||||||e-2^trelvo\n"
        "OBX|1|ED|||^^^Base64^JVBERg==\n";
    cases.push_back(c);
  }
  {
    OutCase c{"an appointment of another prefix without encounter leaves no trace; default type",
              {},
              {},
              "P",
              Bytes("x"),
              ""};
    c.entry.ID = "e-3";
    c.entry.Xref = "X-3";
    // Neither part of this appointment is usable: "Q:9" lacks the prefix "P" and the encounter is
    // empty. So there is no PV1 segment at all, and TXA-14 is absent.
    c.appointment = AuditEntryAppointment{"Q:9", ""};
    c.message =
        "TXA|1|trelvoDefaultType|AP|||||||||e-3^trelvo~X-3\n"
        "OBX|1|ED|||^^^Base64^eA==\n";
    cases.push_back(c);
  }
  {
    OutCase c{"with the empty prefix every cross-reference is the other system's", {}, {}, "", Bytes("ab"), ""};
    c.entry.ID = "e-4";
    c.entry.EntryDate = trelvo::api::Date{2024, 12, 31};
    c.entry.AttachmentFiletype = "text/";
    // An appointment of the other system is enough for a PV1 segment even without an encounter;
    // the segment then stops at PV1-2.
    c.appointment = AuditEntryAppointment{"A-9", ""};
    c.message =
        "PV1|1|U\n"
        "TXA|1|trelvoDefaultType|AP|20241231||||||||e-4^trelvo||A-9^IMED\n"
        "OBX|1|ED|||^^^Base64^YWI=|||||||||20241231\n";
    cases.push_back(c);
  }
  {
    OutCase c{"an appointment with only an encounter; an empty document", {}, {}, "P", {}, ""};
    c.entry.ID = "e-5";
    c.entry.AttachmentFiletype = " APPLICATION/VND.MS-EXCEL ";
    // The reverse of the case before: the encounter alone brings PV1, and the empty
    // cross-reference leaves TXA-14 out. The empty document makes OBX-5 end at "Base64", with no
    // fifth component.
    c.appointment = AuditEntryAppointment{"", "V-2"};
    c.message =
        "PV1|1|U|||||||||||||||||V-2\n"
        "TXA|1|trelvoDefaultType|AP|||||||||e-5^trelvo\n"
        "OBX|1|ED|||^application/vnd.ms-excel^^Base64\n";
    cases.push_back(c);
  }
  return cases;
}

TEST_F(MDMTest, EntriesGiveTheirMessages) {
  // The loop takes a copy of each case because the file reader is then stored in its entry.
  for (auto c : OutCases()) {
    SCOPED_TRACE(c.name);
    c.entry.GetDecryptedFileData = FileData(c.document);
    const std::string got = Encode(c.entry, c.appointment ? &*c.appointment : nullptr, Authorities(c.prefix));
    EXPECT_EQ(Readable(got), Readable(Lines(kHead + c.message)));
  }
}

TEST_F(MDMTest, MissingPatientOrFileFailsAndReaderErrorsPassUnchanged) {
  const Error kUnavailable{errors::kSentinel, "api: file unavailable"};
  const DecryptedPatient patient = Patient();
  DecryptedMedicalRecordEntry entry;
  entry.ID = "e-1";
  entry.GetDecryptedFileData = FileData(Bytes("x"));
  // Gives back a closure, so that the conversion runs inside the helper that catches its error.
  // The pointer is captured by value because it is a parameter of build and is gone once build has
  // returned.
  auto build = [&](const DecryptedPatient* p, const DecryptedMedicalRecordEntry& e) {
    return [&, p] { ToMDMT02Message(util::Context(), factory_, p, e, nullptr, Authorities(), clock_); };
  };
  EXPECT_EQ(testing::ErrorText(build(nullptr, entry)), "mdm: patient is missing");

  DecryptedMedicalRecordEntry noReader = entry;
  noReader.GetDecryptedFileData = nullptr;
  EXPECT_EQ(testing::ErrorText(build(&patient, noReader)), "mdm: file data reader is missing");

  DecryptedMedicalRecordEntry noStream = entry;
  // A reader function that exists but yields no stream is reported with the same text as a missing
  // function.
  noStream.GetDecryptedFileData = [](const util::Context&) -> std::optional<trelvo::api::FileReader> {
    return std::nullopt;
  };
  EXPECT_EQ(testing::ErrorText(build(&patient, noStream)), "mdm: file data reader is missing");

  DecryptedMedicalRecordEntry failing = entry;
  failing.GetDecryptedFileData = [&](const util::Context&) -> std::optional<trelvo::api::FileReader> {
    // The text must arrive without an "mdm:" in front, and the sentinel must still be found
    // through the wrapping, so that callers can test for the cause.
    throw errors::Wrap(kUnavailable, "api: chunk 2");
  };
  const ErrorPtr err = testing::CatchError(build(&patient, failing));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "api: chunk 2: api: file unavailable");
  EXPECT_TRUE(errors::Is(*err, kUnavailable));
}

TEST_F(MDMTest, TheContextReachesTheFileReader) {
  std::stop_source stop;
  const util::Context ctx(stop.get_token());
  // The stop is requested before the conversion starts. The conversion still runs to its end here;
  // the stop is seen only by the file reader, which gets the caller's context.
  stop.request_stop();
  bool sawStop = false;
  DecryptedMedicalRecordEntry entry;
  entry.GetDecryptedFileData = [&](const util::Context& c) -> std::optional<trelvo::api::FileReader> {
    sawStop = c.StopToken().stop_requested();
    return trelvo::api::FileReader(std::vector<std::uint8_t>{});
  };
  const DecryptedPatient patient = Patient();
  ToMDMT02Message(ctx, factory_, &patient, entry, nullptr, Authorities(), clock_);
  EXPECT_TRUE(sawStop);
}

// Everything from the semicolon on is cut off without being checked, so a broken parameter does no
// harm. With a slash, both sides must be non-empty and made of permitted characters, and a second
// slash, a blank inside or a letter beyond ASCII gives the empty text. A single word without a
// slash is kept.
TEST(MediaTypeTest, TypeAndSubtypeLowerCasedParametersDropped) {
  const struct {
    std::string filetype, media;
  } cases[] = {
      {"Text/Plain; charset=UTF-8", "text/plain"},
      {"  application/PDF  ", "application/pdf"},
      {"application/pdf; broken parameter", "application/pdf"},
      {"pdf", "pdf"},
      {"", ""},
      {"text/", ""},
      {"/plain", ""},
      {"text/plain/x", ""},
      {"text plain", ""},
      {"text/pl@in", ""},
      {"t\xC3\xA9xt/plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filetype);
    EXPECT_EQ(MediaType(c.filetype), c.media);
  }
}

// Joins the compared fields into one line, with each chunk as position and content, such as
// "1:Hallo;". The id, the dates and the request type are not part of it and need checks of their
// own.
std::string DescribeEntry(const MDMDocument& d) {
  std::string out = "xref=" + d.entry.Xref + " title=" + d.entry.Description + " file=" + d.entry.AttachmentFilename +
                    " size=" + std::to_string(d.entry.AttachmentSize) + " type=" + d.entry.AttachmentFiletype +
                    " chunks=";
  for (const auto& c : d.entry.FileChunks) {
    out += std::to_string(c.Position) + ":" + std::string(ferrox::AsText(c.ChunkData.View())) + ";";
  }
  return out + " patient=" + d.patient.LastName + "," + d.patient.ID.String();
}

// Written with real carriage returns instead of going through Lines, because one of the cases has
// line feeds inside its base64 text that must reach the decoder unchanged.
const std::string kInHead =
    "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||MDM^T02^MDM_T02|MSG00030|P|2.5\r"
    "EVN|T02|20240305091500\r"
    "PID|1||4711^^^&app.trelvo.com&DNS^PI||Muster^Erika\r";

TEST_F(MDMTest, IncomingMessagesGiveTheirEntries) {
  // Type and subtype arrive in OBX-5.2 and OBX-5.3 and are joined to "text/plain"; a subtype alone
  // gives nothing. Outgoing messages differ: they put the joined form into OBX-5.2.
  const struct {
    const char* name;
    std::string rest;  // segments separated by carriage returns
    std::string entry;
  } cases[] = {
      {"a few bytes with type and subtype",
       "TXA|1|BEF|AP|20240304||||||||D-1^KIS||||befund.txt|||||||||Befund\r"
       "OBX|1|ED|||^text^plain^Base64^SGFsbG8=",
       "xref=D-1 title=Befund file=befund.txt size=5 type=text/plain chunks=1:Hallo; patient=Muster,4711"},
      {"base64 with line feeds inside",
       "TXA|1|BEF|AP|||||||||D-2\r"
       "OBX|1|ED|||^^^Base64^SGFs\nbG8s\nIFdl\nbHQh\nCg==\n",
       "xref=D-2 title= file= size=13 type= chunks=1:Hallo, Welt!\n; patient=Muster,4711"},
      {"only a subtype gives no file type",
       "TXA|1|BEF|AP|||||||||D-3\r"
       "OBX|1|ED|||^^pdf^Base64^eA==",
       "xref=D-3 title= file= size=1 type= chunks=1:x; patient=Muster,4711"},
      {"an empty document gives no chunk",
       "TXA|1|BEF|AP|||||||||D-4\r"
       "OBX|1|ED|||^text^plain^Base64^",
       "xref=D-4 title= file= size=0 type=text/plain chunks= patient=Muster,4711"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MDMDocument got;
    ASSERT_NO_THROW(got = FromMDMMessage(hl7::parser::ParseMessage(kInHead + c.rest), Authorities()));
    EXPECT_EQ(DescribeEntry(got), c.entry);
    // The sender's document number becomes the cross-reference, never the id. The type BEF in
    // TXA-2 and the date in TXA-4 of the first case are not taken over either.
    EXPECT_TRUE(got.entry.ID.Empty());
    EXPECT_TRUE(got.entry.DocumentRequestTypeXref.empty());
    EXPECT_FALSE(got.entry.EntryDate.has_value());
    EXPECT_FALSE(got.entry.CreatedAt.has_value());
  }
}

// The parser keeps no empty texts, so only a message built in memory can
// hold an empty document number that exists.
TEST_F(MDMTest, AnEmptyDocumentNumberThatExistsIsTaken) {
  hl7::Message message = hl7::parser::ParseMessage(kInHead + "TXA|1|BEF|AP\rOBX|1|ED|||^^^Base64^eA==");
  // The parsed TXA ends at field 3; At reaches down to field 12, repetition 1, component 1,
  // subcomponent 1 and puts an empty text there. A TXA-12 that is absent is refused instead, as a
  // case below shows.
  message.SegmentByType("TXA")->At(12).At(1).At(1).At(1).SetString("");
  EXPECT_EQ(DescribeEntry(FromMDMMessage(message, Authorities())),
            "xref= title= file= size=1 type= chunks=1:x; patient=Muster,4711");
}

TEST_F(MDMTest, CarriageReturnsInsideTheDocumentAreSkipped) {
  hl7::Message message = hl7::parser::ParseMessage(kInHead + "TXA|1|BEF|AP|||||||||D-2\rOBX|1|ED|||^^^Base64^x");
  message.SegmentByType("OBX")->At(5).At(1).At(5).SetString("SGFs\r\nbG8s\r\nIFdl\r\nbHQh\r\nCg==\r\n");
  EXPECT_EQ(DescribeEntry(FromMDMMessage(message, Authorities())),
            "xref=D-2 title= file= size=13 type= chunks=1:Hallo, Welt!\n; patient=Muster,4711");
}

TEST_F(MDMTest, BadIncomingMessagesAreRefusedInTheOrderChecked) {
  const std::string msh = "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||MDM^T02^MDM_T02|M|P|2.5\r";
  const std::string pid = "PID|1||4711^^^&app.trelvo.com&DNS^PI||Muster^Erika\r";
  const std::string txa = "TXA|1|BEF|AP|||||||||D-1\r";
  // Where a message has two faults, the earlier check gives the error: the OBX with type TX also
  // lacks the Base64 mark, but OBX-2 is reported. Positions in decoding errors count from 0, so in
  // "SGFs*bG8=" the star is byte 4. For "SGFsbG8" the 4 is the start of the last, incomplete
  // group.
  const struct {
    const char* name;
    std::string message;
    std::string error;
  } cases[] = {
      {"no PID", msh + txa + "OBX|1|ED|||^^^Base64^eA==", "mdm: PID segment is required"},
      {"no TXA", msh + pid + "OBX|1|ED|||^^^Base64^eA==", "mdm: TXA segment is required but missing"},
      {"no TXA-12",
       msh + pid + "TXA|1|BEF|AP\rOBX|1|ED|||^^^Base64^eA==", "mdm: TXA-12 (Unique Document Number) is required"},
      {"an empty TXA-12.1", msh + pid + "TXA|1|BEF|AP|||||||||^KIS\rOBX|1|ED|||^^^Base64^eA==",
       "mdm: TXA-12 (Unique Document Number) is required"},
      {"no OBX", msh + pid + txa, "mdm: OBX sement is required"},
      {"a text value", msh + pid + txa + "OBX|1|TX|||Hallo",
       "mdm: unsupported data type in OBX-2: TX, supported types: ED"},
      {"base64 in lower case", msh + pid + txa + "OBX|1|ED|||^^^base64^eA==",
       "mdm: unsupported data encoding in OBX-5-4: base64, must be 'Base64'"},
      {"no encoding",
       msh + pid + txa + "OBX|1|ED|||^^^^eA==", "mdm: unsupported data encoding in OBX-5-4: , must be 'Base64'"},
      {"a byte outside the alphabet", msh + pid + txa + "OBX|1|ED|||^^^Base64^SGFs*bG8=",
       "mdm: error decoding base64 from OBX-5-5: illegal base64 data at input byte 4"},
      {"an escaped line break is no line break", msh + pid + txa + "OBX|1|ED|||^^^Base64^SGFs\\.br\\bG8=",
       "mdm: error decoding base64 from OBX-5-5: illegal base64 data at input byte 4"},
      {"no padding", msh + pid + txa + "OBX|1|ED|||^^^Base64^SGFsbG8",
       "mdm: error decoding base64 from OBX-5-5: illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::ErrorText([&] { FromMDMMessage(hl7::parser::ParseMessage(c.message), Authorities()); }),
              c.error);
  }
}

TEST(ByteArrayToChunksTest, PiecesOfFiveMebibytesThatShareTheDocument) {
  // The sizes lie around the chunk border. An exact multiple gives no empty chunk at the end, and
  // one byte more gives a chunk of its own.
  const struct {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {kChunkSize, {kChunkSize}},
      {kChunkSize + 1, {kChunkSize, 1}},
      {2 * kChunkSize + 7, {kChunkSize, kChunkSize, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto document = std::make_shared<const Document>(RandomDocument(c.size));
    // Observes the document without keeping it alive, so the checks below can tell who still owns
    // it.
    const std::weak_ptr<const Document> watch = document;
    std::vector<trelvo::api::FileChunk> chunks = byteArrayToChunks(document);
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].Position, static_cast<int>(i + 1));
      EXPECT_EQ(chunks[i].ChunkData.size(), c.chunks[i]);
      // A view into the document, not a copy.
      EXPECT_EQ(chunks[i].ChunkData.data(), document->data() + i * kChunkSize);
    }
    document.reset();
    EXPECT_EQ(watch.expired(), chunks.empty());  // the chunks keep the document
    // Dropping the last chunk must free the document. If it stayed alive, something other than the
    // chunks would be holding it.
    chunks.clear();
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(MDMTest, AFiveMebibyteDocumentGoesOutAndComesBackInTwoChunks) {
  // One byte over the chunk size is the smallest document that needs a second chunk, and that
  // chunk then holds exactly the last byte.
  const std::vector<std::uint8_t> document = RandomDocument(kChunkSize + 1);
  DecryptedMedicalRecordEntry entry;
  entry.ID = "e-9";
  entry.AttachmentFilename = "scan.tiff";
  entry.Description = "Scan";
  entry.GetDecryptedFileData = FileData(document);
  const std::string text = Encode(entry, nullptr);

  const hl7::Message parsed = hl7::parser::ParseMessage(text);
  // The numbers are field, repetition, component and subcomponent. The text is compared before the
  // way back, so a fault can be placed on the outgoing or the incoming side.
  EXPECT_EQ(parsed.GetString("OBX", 5, 1, 5, 1), util::EncodeBase64(document));
  const MDMDocument back = FromMDMMessage(parsed, Authorities());
  EXPECT_EQ(back.entry.Xref, "e-9");  // the platform id comes back as the cross-reference
  EXPECT_EQ(back.entry.AttachmentFilename, "scan.tiff");
  EXPECT_EQ(back.entry.Description, "Scan");
  EXPECT_EQ(back.entry.AttachmentSize, static_cast<int64_t>(document.size()));
  ASSERT_EQ(back.entry.FileChunks.size(), 2u);
  EXPECT_EQ(back.entry.FileChunks[0].Position, 1);
  EXPECT_EQ(back.entry.FileChunks[1].Position, 2);
  const auto first = back.entry.FileChunks[0].ChunkData.View();
  const auto second = back.entry.FileChunks[1].ChunkData.View();
  // With both end positions given, std::equal also compares the lengths, so a first chunk that is
  // too short fails.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), document.begin(), document.begin() + kChunkSize));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], document.back());
}

// Every golden message, and a 5 MB one, read by python-hl7 with Python's
// own base64.
TEST_F(MDMTest, GoldenMessagesReadBackWithPythonHL7) {
  testing::ScratchDir dir;
  // Each name gives a pair of files: the message, and the plain bytes that its OBX must decode to.
  auto write = [&](const std::string& name, const std::string& message, const std::vector<std::uint8_t>& doc) {
    dir.Write(name + ".hl7", message);
    dir.Write(name + ".doc", std::string(doc.begin(), doc.end()));
  };
  int n = 0;
  for (auto c : OutCases()) {
    c.entry.GetDecryptedFileData = FileData(c.document);
    const std::string got = Encode(c.entry, c.appointment ? &*c.appointment : nullptr, Authorities(c.prefix));
    // The raw texts are compared first, so the Python reader is given exactly the messages listed
    // above.
    ASSERT_EQ(got, Lines(kHead + c.message)) << c.name;
    write("golden" + std::to_string(++n), got, c.document);
  }
  DecryptedMedicalRecordEntry big;
  big.ID = "e-9";
  big.AttachmentFiletype = "image/tiff";
  const std::vector<std::uint8_t> document = RandomDocument(kChunkSize + 1);
  big.GetDecryptedFileData = FileData(document);
  write("large", Encode(big, nullptr), document);

  const auto result =
      testing::RunProgram(testing::kPython, {VARNEL_SOURCE_DIR "/tests/api-adapter/mdm/read_mdm.py", dir.Dir()});
  EXPECT_EQ(result.status, 0) << result.err;
  // One line for each pair of files, in this order. The comparison covers the whole output, so a
  // pair that was not read fails the test as well.
  EXPECT_EQ(result.out, "ok golden1\nok golden2\nok golden3\nok golden4\nok golden5\nok large\n");
}

}  // namespace mdm_test
}  // namespace varnel::api_adapter::mdm
