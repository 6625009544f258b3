// The medical-record, file and form operations of a signed-in client
// against the platform double, whose own code decrypts what is uploaded and
// encrypts what is downloaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrox/base64.h"
#include "testing/errors.h"
#include "trelvo/api/api.h"
#include "trelvo/api/api_testing.h"
#include "trelvo/api/fixture.h"
#include "trelvo/api/form.h"
#include "trelvo/api/medical_record.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {
namespace medical_record_api_test {

using testing::CatchError;
using ::testing::ElementsAre;
using testing::Failure;
using ::testing::IsEmpty;
using namespace apitest;  // NOLINT: the shared helpers of these tests

// 768 bytes of every value, so that a byte lost, added or moved shows.
ferrox::Bytes Content() {
  ferrox::Bytes out;
  for (int round = 0; round < 3; ++round) {
    // 7 is odd, so b * 7 modulo 256 takes each byte value once per round; b = 37 gives 259, kept
    // as 3. Adding the round shifts the sequence by one, so the rounds start with 0, 1 and 2 and
    // no two blocks of 256 bytes are alike.
    for (int b = 0; b < 256; ++b) out.push_back(static_cast<std::uint8_t>((b * 7 + round) & 0xFF));
  }
  return out;
}

class MedicalRecordAPITest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    Json seed = Json::parse(R"({"practices": [{"id": "4711",
        "patients": [{"ref": "jane", "xref": "PX1", "attributes": {"last_name": "Doe"}}]}]})");
    // Seeding returns, per practice, the ids the double gave to the records, keyed by kind and by
    // the "ref" written in the seed. The tests look ids up there instead of assuming them.
    refs_ = Platform().Seed(seed)["practices"]["4711"]["refs"];
    in_ = SignIn();
    // Comes last, so that requests made while signing in do not count in the tests that expect an
    // empty log.
    Platform().ClearRequests();
  }

  // Turns a seed name such as "jane" into the platform's id. It knows the records seeded in SetUp;
  // what a test adds later is found in the result of SeedPractice.
  std::string Ref(const char* kind, const char* ref) { return refs_[kind][ref].get<std::string>(); }
  AuthenticatedTrelvoAPI& API() { return *in_.api; }
  // Adds records to the practice the client is signed in to: the id is set to 4711 on a copy, so
  // callers leave it out. The returned refs belong to this seeding and are not merged into refs_.
  Json SeedPractice(const Json& practice) {
    Json doc = practice;
    doc["id"] = "4711";
    return Platform().Seed(Json{{"practices", Json::array({doc})}})["practices"]["4711"]["refs"];
  }

  // The client's own decryption with key loading, as the poller hands it to
  // a change's file getter.
  DecryptStringFunc PieceDecrypter() {
    // The client serves twice, as decrypter and as the loader of keys it does not hold yet. The
    // lambda captures this, so it must not outlive the test.
    return [this](const util::Context& ctx, std::string_view text) {
      return API().DecryptWithKeyLoading(ctx, text, API());
    };
  }

  Json refs_;
  SignedIn in_;
};

// The whole upload of one document, in the order of the incoming document
// handling; the double decrypts every part with its own code.
TEST_F(MedicalRecordAPITest, UploadReadByTheDouble) {
  const ferrox::Bytes content = Content();
  // Both chunks are views into this one buffer: bytes 0 to 499 and the 268 from 500 on, together
  // the 768 of the document.
  auto buffer = std::make_shared<const ferrox::Bytes>(content);
  DecryptedMedicalRecordEntry doc;
  doc.Description = "Entlassbrief";
  doc.AttachmentFilename = "brief.pdf";
  doc.AttachmentSize = static_cast<int64_t>(content.size());
  doc.AttachmentFiletype = "application/pdf";
  doc.Xref = "DOC-1";
  doc.FileChunks = {FileChunk{SharedBytes(buffer, 0, 500), 1}, FileChunk{SharedBytes(buffer, 500, 268), 2}};

  // The sharing key has to exist on the platform first, since its id is written into the texts
  // encrypted below.
  const SharingKey sharing = API().CreateSharingKey(ctx_, API().PracticeID());
  // The account key encrypts just the session key of the entry, which is the sharing key itself;
  // the document's parts are encrypted under the sharing key.
  const std::optional<ferrox::AES2Encryption> account = API().GetSymmetricEncryptionKey();
  ASSERT_TRUE(account.has_value());
  // The metadata text is made apart from the entry because it is sent with the file, not with the
  // entry.
  const std::string metadata = EncryptedFileMetadata(sharing.key, sharing.id.String(), doc);
  MedicalRecordEntry entry = doc.Encrypt(*account, sharing.key, sharing.id.String());
  std::vector<std::string> chunkIDs;
  // The order of uploads is fixed by the ids: the file lists the ids of its chunks, and the entry
  // names the id of the file.
  for (const EncryptedFileChunk& chunk : entry.EncryptedFileData.EncryptedFileChunks) {
    chunkIDs.push_back(API().PostFileChunk(ctx_, chunk).id);
  }
  const FileResult file = API().PostFile(ctx_, chunkIDs, entry.EncryptedFileData.EncryptedFilename, metadata);
  // Encrypt leaves these three fields unset, since the file id is known only after the upload; the
  // caller fills them in before posting the entry.
  entry.FileID = file.id;
  entry.EncryptionKeyID = sharing.id;
  entry.SharingRequested = true;
  API().PostMedicalRecordEntry(ctx_, Ref("patients", "jane"), entry);

  auto uploads = Platform().Uploads("medical_record_entry");
  ASSERT_EQ(uploads.size(), 1u);
  const Json& up = uploads[0];
  EXPECT_EQ(up["patient_id"], Ref("patients", "jane"));
  EXPECT_EQ(up["entry_data"], Json::parse(R"({"description": "Entlassbrief", "attachment_filename": "brief.pdf",
                                               "attachment_size": 768, "attachment_file_type": "application/pdf"})"));
  // The double opened the entry's session key with its own code and found the sharing key, so one
  // key opens both the entry data and the file.
  EXPECT_EQ(up["entry_key_hex"], Hex(ferrox::AsText(sharing.key)));
  EXPECT_EQ(up["xref"], "DOC-1");
  EXPECT_EQ(up["sharing_requested"], true);
  EXPECT_EQ(up["file"]["name"], "brief.pdf");
  EXPECT_EQ(up["file"]["metadata"],
            Json::parse(R"({"file_name": "brief.pdf", "file_size": 768, "file_type": "application/pdf",
                            "file_description": "Entlassbrief"})"));
  // Joined by the double from the two decrypted chunks, so a swapped or cut chunk would show here.
  EXPECT_EQ(up["file"]["content_b64"], ferrox::EncodeBase64(content));
  auto chunks = Platform().Uploads("file_chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["position"], 1);
  EXPECT_EQ(chunks[0]["size"], 500);
  EXPECT_EQ(chunks[1]["position"], 2);
  // The filter leaves out the GET with which CreateSharingKey reads the practice; the five uploads
  // remain, in the order the ids demand.
  EXPECT_EQ(Lines({.method = "POST"}),
            (std::vector<std::string>{
                "POST /encryption_keys.json", "POST /api/files/v1/chunk.json", "POST /api/files/v1/chunk.json",
                "POST /api/files/v1/file.json",
                "POST /practices/acme-4711/patients/" + Ref("patients", "jane") + "/medical_record/entries.json"}));
}

TEST_F(MedicalRecordAPITest, EntryWithoutPatientSendsNothing) {
  // The default Identifier is empty. The check comes before the request, as the patient id is part
  // of the path.
  const ErrorPtr err = CatchError([&] { API().PostMedicalRecordEntry(ctx_, Identifier(), MedicalRecordEntry{}); });
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(*err, ErrEntryWithoutPatient)) << err->Text();
  EXPECT_THAT(Lines(), IsEmpty());
}

// A document the double encrypted in three chunks of several pieces, read
// from the feed and fetched only when its file is asked for.
TEST_F(MedicalRecordAPITest, DownloadOfWhatTheDoubleEncrypted) {
  // The 768 bytes at 300 per chunk make chunks of 300, 300 and 168 bytes, and a piece size of 128
  // splits each of them again. The reader has to join pieces within a chunk and chunks within the
  // file.
  Json doc = {{"ref", "doc"},
              {"patient", "jane"},
              {"description", "Lab"},
              {"file_name", "lab.bin"},
              {"file_type", "application/octet-stream"},
              {"content_b64", ferrox::EncodeBase64(Content())},
              {"chunk_size", 300},
              {"piece_size", 128},
              {"xref", "DOC-9"},
              {"appointments", Json::parse(R"([{"appointment_xref": "A1", "encounter_xref": "V1"}])")}};
  SeedPractice({{"medical_records", Json::array({doc})}});

  const auto changes = API().GetMedicalRecordUpdatedAfter(ctx_, "");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].event, "create");
  EXPECT_EQ(changes[0].data.xref, "DOC-9");

  // The detail is asked for with the id of the change, not with the id of the record that the
  // change is about.
  const MedicalRecordAuditEntryResult detail = API().GetMedicalRecordAudit(ctx_, changes[0].id);
  ASSERT_TRUE(detail.entry.has_value());
  ASSERT_TRUE(detail.patient.has_value());
  EXPECT_THAT(detail.appointments, ElementsAre(AuditEntryAppointment{"A1", "V1"}));
  EXPECT_EQ(detail.virus_scan_result, "passed");
  // Decrypting the entry takes the client as decrypter and yields the description, name and size,
  // but no file content.
  const DecryptedMedicalRecordEntry entry = detail.entry->Decrypt(ctx_, API());
  EXPECT_EQ(entry.Description, "Lab");
  EXPECT_EQ(entry.AttachmentFilename, "lab.bin");
  EXPECT_EQ(entry.AttachmentSize, 768);
  // Nothing of the file is fetched before it is asked for.
  EXPECT_THAT(Lines({.path = "file_chunks"}), IsEmpty());

  // The getter wants a decrypter from its caller, because the change detail holds no keys.
  std::optional<FileReader> file = detail.GetFileData(ctx_, PieceDecrypter());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->ReadAll(), Content());
  const std::string base = "GET /practices/acme-4711/patients/" + Ref("patients", "jane") + "/medical_record/entries/" +
                           detail.entry->ID.String() + "/file_chunks";
  auto fetched = Lines({.path = "file_chunks"});
  // One request lists the chunk ids and three fetch the chunks.
  ASSERT_EQ(fetched.size(), 4u);
  EXPECT_EQ(fetched[0], base + ".json");
  EXPECT_THAT(fetched[1], ::testing::StartsWith(base + "/chunk-"));
}

TEST_F(MedicalRecordAPITest, ChangesWithoutEntryOrPatient) {
  Json practice = Json::parse(R"({
    "medical_records": [{"ref": "doc", "patient": "jane", "content": "abc", "feed": false}],
    "medical_record_changes": [{"entry": null, "event": "destroy"}, {"entry": "doc", "patient": null}]
  })");
  // The record is seeded with "feed": false, so its creation adds no change of its own and the
  // feed holds just the two listed ones.
  SeedPractice(practice);
  const auto changes = API().GetMedicalRecordUpdatedAfter(ctx_, "");
  ASSERT_EQ(changes.size(), 2u);

  const MedicalRecordAuditEntryResult noEntry = API().GetMedicalRecordAudit(ctx_, changes[0].id);
  EXPECT_FALSE(noEntry.entry.has_value());
  // A change without an entry has no file: the result is empty and no error is raised.
  EXPECT_FALSE(noEntry.GetFileData(ctx_, PieceDecrypter()).has_value());

  const MedicalRecordAuditEntryResult noPatient = API().GetMedicalRecordAudit(ctx_, changes[1].id);
  ASSERT_TRUE(noPatient.entry.has_value());
  // An entry without a patient is an error instead, because the path of its chunks cannot be
  // built. The check at the end of this part shows that neither case sent a request for chunks.
  const ErrorPtr err = CatchError([&] { noPatient.GetFileData(ctx_, PieceDecrypter()); });
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(*err, ErrEntryWithoutPatient)) << err->Text();
  EXPECT_THAT(Lines({.path = "file_chunks"}), IsEmpty());

  // A feed that names a change the platform does not have.
  const ErrorPtr unknown = CatchError([&] { API().GetMedicalRecordAudit(ctx_, "424242"); });
  ASSERT_NE(unknown, nullptr);
  // An unknown change keeps the REST client's own error, unlike an unknown form, for which GetForm
  // has an error of its own.
  EXPECT_TRUE(errors::Is(*unknown, util::rest::ErrNotFound)) << unknown->Text();
}

// Decrypted texts that do not read never reach an error text: broken entry
// data, broken file metadata and broken form XML, each carrying a marker.
TEST_F(MedicalRecordAPITest, DecryptedTextsNeverInErrors) {
  const std::string marker = "MARKER-5e1f-Doe-1980";
  // Each text breaks in its own way: a string that is not closed, a bare word as a value, a text
  // where the size must be a number, and a form element without its end tag. The third is valid
  // JSON, so it fails on the type and not on the syntax.
  Json practice = {
      {"medical_records",
       Json::array({Json{{"patient", "jane"}, {"content", "x"}, {"entry_data_text", "{\"description\": \"" + marker}},
                    Json{{"patient", "jane"}, {"content", "x"}, {"metadata_text", "{\"file_name\": " + marker + "}"}},
                    Json{{"patient", "jane"},
                         {"content", "x"},
                         {"metadata_text", "{\"file_name\": \"a\", \"file_size\": \"" + marker + "\"}"}}})},
      {"forms", Json::array({Json{{"patient", "jane"}, {"xml", "<form><s><g>" + marker + "</g></s>"}}})}};
  SeedPractice(practice);

  // Filled in seeding order, the three records and then the form; the checks by index below depend
  // on it.
  std::vector<ErrorPtr> failures;
  for (const MedicalRecordAuditEntry& change : API().GetMedicalRecordUpdatedAfter(ctx_, "")) {
    const MedicalRecordAuditEntryResult detail = API().GetMedicalRecordAudit(ctx_, change.id);
    ASSERT_TRUE(detail.entry.has_value());
    failures.push_back(CatchError([&] { detail.entry->Decrypt(ctx_, API()); }));
  }
  const std::vector<Form> forms = API().GetForms(ctx_, {}, {});
  ASSERT_EQ(forms.size(), 1u);
  failures.push_back(CatchError([&] { forms[0].Decrypt(ctx_, API()); }));

  ASSERT_EQ(failures.size(), 4u);
  for (const ErrorPtr& err : failures) {
    ASSERT_NE(err, nullptr);
    // Looks for the marker in the causes too, since a parser's error often quotes its input.
    EXPECT_FALSE(ChainContains(*err, marker)) << err->Text();
  }
  EXPECT_THAT(failures[0]->Text(), ::testing::StartsWith("cannot unmarshal encrypted data: "));
  EXPECT_THAT(failures[1]->Text(), ::testing::StartsWith("cannot unmarshal decrypted file metadata: "));
  EXPECT_THAT(failures[2]->Text(), ::testing::StartsWith("cannot unmarshal decrypted file metadata: "));
  // Compared whole: the form error carries no detail of the parser, not even a position.
  EXPECT_EQ(failures[3]->Text(), "api/form: error decoding form data xml");
}

TEST_F(MedicalRecordAPITest, Forms) {
  const Json refs = SeedPractice(Json::parse(R"({"forms": [
      {"ref": "f1", "patient": "jane", "xml": "<form><s><g><bp>120/80</bp></g></s></form>", "title": "Anamnesis",
       "state": "open", "lock_version": 2},
      {"ref": "f2", "patient": "jane", "xml": "<form/>", "title": "Consent", "state": "done"}]})"));
  const std::string f1 = refs["forms"]["f1"].get<std::string>();
  const std::string f2 = refs["forms"]["f2"].get<std::string>();

  const Form form = API().GetForm(ctx_, f1);
  EXPECT_EQ(form.ID.String(), f1);
  EXPECT_EQ(form.Title, "Anamnesis");
  EXPECT_EQ(form.LockVersion, 2);
  EXPECT_EQ(form.PatientId.String(), Ref("patients", "jane"));
  // The wrapping form, s and g elements do not appear in the result; the innermost element gives
  // the key and its text the value.
  EXPECT_EQ(form.Decrypt(ctx_, API()).DecryptedData, (FormValues{{"bp", "120/80"}}));

  const ErrorPtr none = CatchError([&] { API().GetForm(ctx_, "424242"); });
  ASSERT_NE(none, nullptr);
  // GetForm replaces the failure by its own error, and IsExactly demands that error itself.
  EXPECT_TRUE(errors::IsExactly(*none, ErrFormNotFound)) << none->Text();

  // The second argument filters the forms and the third selects their fields; the raw queries
  // below show how both are sent.
  const std::vector<Form> open = API().GetForms(ctx_, {{"state", "open"}}, {});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].ID.String(), f1);
  const std::vector<Form> titles = API().GetForms(ctx_, {}, {"title"});
  ASSERT_EQ(titles.size(), 2u);
  // The id is filled in although only the title was asked for, while the encrypted data, not asked
  // for, stays empty.
  EXPECT_EQ(titles[1].ID.String(), f2);
  EXPECT_EQ(titles[1].Title, "Consent");
  EXPECT_EQ(titles[1].EncryptedData, "");
  auto listings = Platform().Requests({.path = "/api/forms/v1/forms$"});
  ASSERT_EQ(listings.size(), 2u);
  // Decoded, %5B and %5D are the square brackets and %2C is the comma. Without a field selection
  // the client names its full list of fields, encrypted data included.
  EXPECT_EQ(listings[0].raw_query,
            "fields%5Bform%5D=id%2Cdata%2Ccreated_at%2Cupdated_at%2Ccancelled_at%2Cstate%2Caccounting_state%2C"
            "accounting_state_display_name%2Ctitle%2Cform_type_versioned_id%2Cform_type_name%2Clock_version%2C"
            "patient_id&filter%5Bstate%5D=open");
  EXPECT_EQ(listings[1].raw_query, "fields%5Bform%5D=title");

  // Sends the lock version the form was read with, here 2, and leaves the local form as it was.
  API().UpdateFormAccountingStatus(ctx_, form, "billed", "Invoice 7");
  auto updates = Platform().Uploads("form_accounting");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["body"],
            Json::parse(R"({"root": {"accounting_state": "billed", "description": "Invoice 7", "lock_version": 2}})"));
  // The same form again carries a stale lock version.
  const ErrorPtr stale = CatchError([&] { API().UpdateFormAccountingStatus(ctx_, form, "paid", ""); });
  ASSERT_NE(stale, nullptr);
  EXPECT_TRUE(errors::Is(*stale, util::rest::ErrUnprocessableEntity)) << stale->Text();
}

}  // namespace medical_record_api_test
}  // namespace varnel::trelvo::api
