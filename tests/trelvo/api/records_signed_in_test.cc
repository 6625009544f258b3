// The platform's records decrypted by a signed-in client: the double
// encrypted them with its own code, under keys the client does not hold
// after sign-in, so each decryption has to fetch its key through the
// client's own key loading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "trelvo/api/api.h"
#include "trelvo/api/fixture.h"
#include "trelvo/api/form.h"
#include "trelvo/api/medical_record.h"
#include "trelvo/api/patient.h"

namespace varnel::trelvo::api {
namespace records_signed_in_test {

// Key 103 is neither listed nor held after sign-in; the patient and the
// form are encrypted under it. The medical record's file name and metadata
// are under a new sharing key, which only the practice's key pair opens.
Json RecordsSeed() {
  return Json::parse(R"({
    "practices": [{
      "id": "4711",
      "keys": [{"id": "103", "key_hex": "0303030303030303030303030303030303030303030303030303030303030303",
                "encryption": "master", "listed": false}],
      "patients": [{"ref": "jane", "xref": "PX1",
                    "attributes_text": "{\"last_name\": \"Doe\", \"zip\": 12345, \"Extra\": [1e2]}",
                    "encryption": "AES2:103"}],
      "medical_records": [{"ref": "doc", "patient": "jane", "description": "Lab", "file_name": "lab.txt",
                           "file_type": "text/plain", "content": "lab values"}],
      "forms": [{"patient": "jane", "xml": "<form><s><g><bp>120/80</bp></g></s></form>", "encryption": "AES2:103",
                 "title": "Anamnesis"}]
    }]
  })");
}

class RecordsSignedInTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    Platform().Seed(RecordsSeed());
    in_ = SignIn();
    Platform().ClearRequests();
  }

  template <class T>
  T Only(std::string_view kind) {
    Json records = Platform().Records(kind);
    EXPECT_EQ(records.size(), 1u) << records.dump();
    T out;
    util::json::Read(records.at(0), out);
    return out;
  }

  SignedIn in_;
};

TEST_F(RecordsSignedInTest, PatientUnderAKeyLoadedOnDemand) {
  const Patient p = Only<Patient>("patients");

  const DecryptedPatient d = p.Decrypt(ctx_, *in_.api);

  EXPECT_EQ(d.Xref, "PX1");
  EXPECT_EQ(d.LastName, "Doe");
  EXPECT_EQ(d.Zip, "12345");
  EXPECT_EQ(d.OtherFields, (OtherDecryptedFields{{"Extra", "[1e2]"}}));
  EXPECT_THAT(Lines(), ::testing::ElementsAre("GET /encryption_keys/103.json"));
}

TEST_F(RecordsSignedInTest, MedicalRecordWithItsSharingKeyLoadedOnDemand) {
  const MedicalRecordEntry e = Only<MedicalRecordEntry>("medical_records");
  ASSERT_FALSE(e.FileEncryptedName.empty());
  ASSERT_FALSE(e.FileEncryptedMetaData.empty());

  const DecryptedMedicalRecordEntry d = e.Decrypt(ctx_, *in_.api);

  EXPECT_EQ(d.Description, "Lab");
  EXPECT_EQ(d.AttachmentFilename, "lab.txt");
  EXPECT_EQ(d.AttachmentFiletype, "text/plain");
  EXPECT_EQ(d.AttachmentSize, 10);
  // The entry key is under an account key held since sign-in; the sharing
  // key is fetched once and then held.
  EXPECT_THAT(Lines(), ::testing::ElementsAre("GET /encryption_keys/" + e.EncryptionKeyID.String() + ".json"));
}

TEST_F(RecordsSignedInTest, FormValues) {
  const Form f = Only<Form>("forms");

  const DecryptedForm d = f.Decrypt(ctx_, *in_.api);

  EXPECT_EQ(d.Title, "Anamnesis");
  EXPECT_EQ(d.DecryptedData, (FormValues{{"bp", "120/80"}}));
  EXPECT_THAT(Lines(), ::testing::ElementsAre("GET /encryption_keys/103.json"));
}

}  // namespace records_signed_in_test
}  // namespace varnel::trelvo::api
