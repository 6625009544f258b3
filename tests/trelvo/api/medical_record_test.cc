/*
 * Checks how a medical record entry is encrypted, decrypted, written as JSON and joined from file
 * chunks, without a platform. Encryption is compared with Python helpers in both directions, so a
 * mistake shared by this service's encrypting and decrypting code still shows. The usual path
 * starts at Document(), goes through Encrypt to an entry with its chunks, and comes back through
 * Decrypt. Fixture supplies a decrypter that hands out the sharing key s1 and counts key loads;
 * the session key of an entry is encrypted under k1 instead. The getter tests replace the requests
 * by callbacks that record or count their calls.
 */
#include "trelvo/api/medical_record.h"
#include "trelvo/api/medical_record_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrox/base64.h"
#include "ferrox/symmetric/symmetric.h"
#include "testing/errors.h"
#include "trelvo/api/api_testing.h"
#include "util/json/json.h"

namespace varnel::trelvo::api {

// Readable failures: the data as JSON.
void PrintTo(const MedicalRecordEntryData& d, std::ostream* os) { *os << util::json::Encode(d); }

// Helpers named per file: the test files of a module may share one unit.
namespace medical_record_test {

using util::json::Decode;
using util::json::Encode;
using namespace apitest;  // NOLINT: the shared helpers of these tests

// The document's sharing key s1: 32 printable bytes, so that the platform
// can hand it out as a plain "JSON" text.
const std::string kSharing = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
// Planted in decrypted texts; must never reach an error.
const std::string kMarker = "SECRET-4711";

ferrox::Bytes Bytes(std::string_view text) { return ferrox::ToBytes(text); }

// A decrypter whose platform hands out the sharing key on request.
class Fixture : public ::testing::Test {
 protected:
  // With this entry the decrypter can load s1 without opening another key first, as its text is
  // plain.
  Fixture() { decrypter.platform_keys["s1"] = "JSON::" + kSharing; }

  // AES2 text under the sharing key, made by this service's own code.
  static std::string Sharing(std::string_view plain) {
    // The result begins with "AES2:s1:", from which the decrypter learns the key to load. No IV is
    // passed, so two calls with the same text give different results.
    return ferrox::AES2Encryption("s1", Bytes(kSharing)).Encrypt(ferrox::AsBytes(plain));
  }
  // An entry whose session key is the sharing key (under k1) and whose data
  // is the given JSON under it.
  static MedicalRecordEntry EntryWithData(std::string_view dataJSON) {
    MedicalRecordEntry e;
    e.ID = "e1";
    e.SessionKey = PlainEncrypter().Encrypt(ferrox::AsBytes(kSharing));
    // The entry data is bare base64 without an "AES2:id:" header. It needs none, since the session
    // key in the same entry opens it; that is why the lower-level function is called here.
    e.EncryptedData = ferrox::EncodeBase64(ferrox::symmetric::EncryptAES2(Bytes(kSharing), ferrox::AsBytes(dataJSON)));
    return e;
  }

  // Goes through the member decrypter, so loads made here are counted in its aes_loads.
  DecryptedMedicalRecordEntry Decrypt(const MedicalRecordEntry& e) { return e.Decrypt(util::Context(), decrypter); }

  // Empty when decryption succeeds, so the callers assert the pointer before they read the text.
  ErrorPtr DecryptError(const MedicalRecordEntry& e) {
    return testing::CatchError([&] { Decrypt(e); });
  }

  // GoogleTest builds a new fixture for each test, so the load counter starts fresh.
  StoreDecrypter decrypter;
};

// ---- Encryption for upload ----

DecryptedMedicalRecordEntry Document() {
  DecryptedMedicalRecordEntry d;
  d.Xref = "DOC-1";
  // The id and the sharing flag are set on purpose: the first test expects that Encrypt does not
  // carry them over.
  d.ID = "ignored";
  d.SharingRequested = true;
  d.Description = "Discharge letter";
  d.AttachmentFilename = "letter ä.pdf";
  // Matches the chunks: "hello " has 6 bytes and "world" has 5. The file name holds a character
  // outside ASCII to exercise UTF-8.
  d.AttachmentSize = 11;
  d.AttachmentFiletype = "application/pdf";
  d.FileChunks = {{SharedBytes(Bytes("hello ")), 1}, {SharedBytes(Bytes("world")), 2}};
  return d;
}

using MedicalRecordEncryptTest = Fixture;

TEST_F(MedicalRecordEncryptTest, PythonDecryptsEveryPart) {
  const DecryptedMedicalRecordEntry d = Document();
  // Without a given IV the texts differ from run to run, so the checks decrypt them instead of
  // comparing bytes.
  const MedicalRecordEntry e = d.Encrypt(PlainEncrypter(), ferrox::AsBytes(kSharing), "s1");

  EXPECT_EQ(e.Type, "file");
  EXPECT_EQ(e.Xref, "DOC-1");
  // Nothing else of the entry is carried over.
  EXPECT_TRUE(e.ID.Empty());
  EXPECT_FALSE(e.FileID.has_value());
  EXPECT_FALSE(e.SharingRequested);
  EXPECT_TRUE(e.EncryptionKeyID.Empty());
  EXPECT_TRUE(e.FileEncryptedName.empty());

  EXPECT_EQ(PythonDecrypt(e.SessionKey), kSharing);
  // The header is put back in front because the Python helper expects a full text and the entry
  // stores just the base64 part.
  EXPECT_EQ(PythonDecryptWith(kSharing, "AES2:s1:" + e.EncryptedData),
            R"({"description":"Discharge letter","attachment_filename":"letter ä.pdf","attachment_size":11,)"
            R"("attachment_file_type":"application/pdf"})");
  EXPECT_EQ(PythonDecryptWith(kSharing, e.EncryptedFileData.EncryptedFilename), "letter ä.pdf");
  ASSERT_EQ(e.EncryptedFileData.EncryptedFileChunks.size(), 2u);
  const char* want[] = {"hello ", "world"};
  for (int i = 0; i < 2; ++i) {
    const EncryptedFileChunk& c = e.EncryptedFileData.EncryptedFileChunks[i];
    // Positions are taken from the document's chunks and count from 1, so index 0 has position 1.
    EXPECT_EQ(c.Position, i + 1);
    ASSERT_EQ(c.ChunkData.rfind("AES2:s1:", 0), 0u) << c.ChunkData;
    // A chunk text ends in ";", which closes the encrypted piece and is not part of it. It is cut
    // off before the helper decrypts.
    ASSERT_EQ(c.ChunkData.back(), ';');
    EXPECT_EQ(PythonDecryptWith(kSharing, c.ChunkData.substr(0, c.ChunkData.size() - 1)), want[i]);
  }
  const std::string meta = EncryptedFileMetadata(ferrox::AsBytes(kSharing), "s1", d);
  EXPECT_EQ(meta.rfind("AES2:s1:", 0), 0u);
  EXPECT_EQ(PythonDecryptWith(kSharing, meta),
            R"({"file_name":"letter ä.pdf","file_size":11,"file_type":"application/pdf",)"
            R"("file_description":"Discharge letter"})");

  // And back through this service's decryption.
  MedicalRecordEntry stored = e;
  // Encrypt puts the name under EncryptedFileData for the upload, while Decrypt reads it from
  // FileEncryptedName. Copying name and metadata over imitates an entry as the platform returns
  // it.
  stored.FileEncryptedName = e.EncryptedFileData.EncryptedFilename;
  stored.FileEncryptedMetaData = meta;
  const DecryptedMedicalRecordEntry back = Decrypt(stored);
  // The casts select the comparison of the base part, so description, name, size and type are
  // compared, but not ids or chunks, which do not survive the way back.
  EXPECT_EQ(static_cast<const MedicalRecordEntryData&>(back), static_cast<const MedicalRecordEntryData&>(d));
}

TEST_F(MedicalRecordEncryptTest, FixedIVGivesTheSameBytesAsPython) {
  DecryptedMedicalRecordEntry d = Document();
  d.FileChunks.resize(1);
  // AES output depends on the IV; with the same one on both sides, equal plain texts must give
  // equal bytes.
  const MedicalRecordEntry e =
      d.Encrypt(FixedIVEncrypter(), ferrox::AsBytes(kSharing), "s1", FixedIVEncrypter::FixedIV());
  EXPECT_EQ(e.EncryptedFileData.EncryptedFileChunks.at(0).ChunkData, PythonEncryptWith(kSharing, "s1", "hello ") + ";");
  EXPECT_EQ(e.EncryptedFileData.EncryptedFilename, PythonEncryptWith(kSharing, "s1", "letter ä.pdf"));
  // The session key is encrypted by the given encrypter, hence under k1, while the parts above are
  // under s1.
  EXPECT_EQ(e.SessionKey, PythonEncrypt("k1", kSharing));
}

TEST_F(MedicalRecordEncryptTest, AFailingEncrypterGivesNoEntry) {
  // The error of the encrypter comes out without a prefix, and no half-filled entry is returned.
  auto err = testing::CatchError([] { Document().Encrypt(FailingEncrypter(), ferrox::AsBytes(kSharing), "s1"); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "ferrox: unable to generate iv");
}

// A chunk's upload body is written with the chunk encrypted straight into
// it; it must be the body that encoding the encrypted chunk gives.
TEST_F(MedicalRecordEncryptTest, ChunkBodiesCarryTheTextTheEntryWouldCarry) {
  const auto iv = FixedIVEncrypter::FixedIV();
  // The key id becomes part of the encrypted text, and so of a JSON string. The second id has a
  // quote, a backslash, a tab and a letter outside ASCII, so the directly written body must escape
  // like the encoder.
  for (const std::string id : {"s1", "key \"7\" \\ \t ä"}) {
    const ferrox::AES2Encryption sharing(id, Bytes(kSharing));
    // AES works in blocks of 16 bytes, so 15, 16 and 17 lie around the step at which padding adds
    // a block. The last size gives a body long enough to show errors that appear only with large
    // texts.
    for (size_t size : {0, 1, 15, 16, 17, 200001}) {
      std::string plain(size, 'x');
      // Cycles through the byte values, so the plain text is not valid UTF-8 and must be treated
      // as bytes.
      for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7);
      const FileChunk chunk{SharedBytes(Bytes(plain)), 3};
      const std::string text = sharing.Encrypt(ferrox::AsBytes(plain), iv) + ";";
      EXPECT_EQ(FileChunkBody(sharing, chunk, iv), Encode(FileChunkParams{{text, 3}})) << id << " " << size;
      // TextSize has to be exact, not an upper bound; the added 1 is the closing ";".
      EXPECT_EQ(sharing.TextSize(size) + 1, text.size()) << id << " " << size;
    }
  }
  // And Python reads the chunk out of the body.
  const std::string body =
      FileChunkBody(ferrox::AES2Encryption("s1", Bytes(kSharing)), {SharedBytes(Bytes("hello ")), 1}, iv);
  const std::string text = util::json::Parse(body)["chunk"]["encrypted_data"].get<std::string>();
  ASSERT_EQ(text.back(), ';');
  EXPECT_EQ(text.substr(0, text.size() - 1), PythonEncryptWith(kSharing, "s1", "hello "));
  EXPECT_EQ(PythonDecryptWith(kSharing, text.substr(0, text.size() - 1)), "hello ");
}

TEST_F(MedicalRecordEncryptTest, WithoutChunksTheEntryIsTheSameEntry) {
  const auto iv = FixedIVEncrypter::FixedIV();
  const DecryptedMedicalRecordEntry d = Document();
  // The same IV in both calls is what makes the two entries comparable at the end.
  MedicalRecordEntry whole = d.Encrypt(FixedIVEncrypter(), ferrox::AsBytes(kSharing), "s1", iv);
  const MedicalRecordEntry without = d.EncryptWithoutChunks(FixedIVEncrypter(), ferrox::AsBytes(kSharing), "s1", iv);
  EXPECT_TRUE(without.EncryptedFileData.EncryptedFileChunks.empty());
  // Makes sure there were chunks to remove; otherwise clearing them would prove nothing.
  ASSERT_EQ(whole.EncryptedFileData.EncryptedFileChunks.size(), 2u);
  whole.EncryptedFileData.EncryptedFileChunks.clear();
  EXPECT_EQ(without, whole);
}

// ---- Decryption ----

using MedicalRecordDecryptTest = Fixture;

TEST_F(MedicalRecordDecryptTest, PythonEncryptedEntryWithALongKey) {
  // A 44-byte UTF-8 text of 32 characters below U+0100 (12 of them take two
  // bytes) stands for the 32-byte key of one byte per character.
  std::string keyText;
  std::string key;
  for (int i = 0; i < 32; ++i) {
    // The first 12 characters are U+00C0 to U+00CB and the other 20 are the letters a to t, so the
    // text takes 12 * 2 + 20 = 44 bytes.
    const unsigned char c = i < 12 ? static_cast<unsigned char>(0xC0 + i) : static_cast<unsigned char>('a' + i - 12);
    key += static_cast<char>(c);
    if (c < 0x80) {
      keyText += static_cast<char>(c);
    } else {
      // The two-byte UTF-8 form: the top two bits go into the lead byte and the lower six into the
      // next. 0xC0 becomes 0xC3 0x80.
      keyText += static_cast<char>(0xC0 | (c >> 6));
      keyText += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  ASSERT_EQ(keyText.size(), 44u);

  MedicalRecordEntry e;
  e.SessionKey = PythonEncrypt("k1", keyText);
  const std::string data = PythonEncryptWith(
      key, "x", R"({"description": "", "attachment_filename": "", "attachment_size": 3, "Attachment_File_Type": "t"})");
  // Searching from index 5 skips the colon of "AES2:" and finds the one after the key id x at
  // index 6. What follows it is the bare base64 that an entry stores.
  e.EncryptedData = data.substr(data.find(':', 5) + 1);
  e.FileEncryptedName = PythonEncryptWith(kSharing, "s1", "scan.png");
  // The tabs, the CRLF and the closing line break stand between the tokens and must not disturb
  // the reading.
  e.FileEncryptedMetaData =
      PythonEncryptWith(kSharing, "s1",
                        "{\n\t\"file_name\": \"scan.png\",\n\t\"file_size\": 5,\r\n\t\"file_type\": \"image/png\",\n"
                        "\t\"file_description\": \"Scan\"\n}\n");
  const DecryptedMedicalRecordEntry d = Decrypt(e);
  EXPECT_EQ(d.AttachmentFilename, "scan.png");
  // The metadata's size 5 replaces the 3 of the entry data.
  EXPECT_EQ(d.AttachmentSize, 5);
  EXPECT_EQ(d.AttachmentFiletype, "image/png");
  EXPECT_EQ(d.Description, "Scan");
  // The sharing key was fetched once, through the decrypter itself.
  EXPECT_EQ(decrypter.aes_loads, 1);
  EXPECT_EQ(decrypter.loader_seen, &decrypter);
  // Decrypting an entry yields its description of the file, not the content, so the chunks stay
  // empty and no file getter is set.
  EXPECT_TRUE(d.FileChunks.empty());
  EXPECT_FALSE(d.GetDecryptedFileData);
}

TEST(EntryKeyTest, Rebuild) {
  // A key of exactly 32 bytes is taken as it is. Other lengths are read as UTF-8 and give one byte
  // per character, its low byte: U+00E4 gives E4 and U+20AC gives AC. A broken byte counts as
  // U+FFFD and so gives FD. The result is not forced to 32 bytes, as the row with 33 ASCII bytes
  // shows.
  struct Case {
    const char* name;
    std::string decrypted;
    std::string want;
  } cases[] = {
      {"32 bytes unchanged, also invalid UTF-8", std::string(31, 'k') + "\xC3", std::string(31, 'k') + "\xC3"},
      {"32 bytes of two-byte characters unchanged", std::string(16, '\xC3') + std::string(16, '\xA4'),
       std::string(16, '\xC3') + std::string(16, '\xA4')},
      {"33 ASCII bytes", std::string(33, 'a'), std::string(33, 'a')},
      {"characters below U+0100", std::string(30, 'a') + "\xC3\xA4\xC3\xBF", std::string(30, 'a') + "\xE4\xFF"},
      {"a character above U+00FF keeps its low byte", std::string(31, 'a') + "\xC4\x81\xE2\x82\xAC",
       std::string(31, 'a') + "\x01\xAC"},
      {"an invalid byte counts as U+FFFD", std::string(32, 'a') + "\xFF", std::string(32, 'a') + "\xFD"},
      {"a cut sequence gives U+FFFD per byte", std::string(31, 'a') + "\xE2\x82", std::string(31, 'a') + "\xFD\xFD"},
  };
  for (const auto& c : cases) {
    const ferrox::Bytes got = RebuildEntryKey(Bytes(c.decrypted));
    EXPECT_EQ(std::string(ferrox::AsText(got)), c.want) << c.name;
  }
}

TEST_F(MedicalRecordDecryptTest, MetadataCleanUpAndFileNameOverride) {
  struct Case {
    const char* name;
    std::string data;      // entry data JSON; "" for no session key
    std::string fileName;  // plain file name; "" for none
    std::string meta;      // plain metadata; "" for none
    // In the order description, file name, size, type. With metadata, the name, size and type come
    // from it even where it has no such key, so a size of 9 in the data turns to 0. Only the
    // description of the data is kept, if it has one. Without metadata the data's own name comes
    // before the encrypted name.
    MedicalRecordEntryData want;
  } cases[] = {
      {"line break and tab between the tokens",
       R"({"description": "D"})",
       "",
       "{\"file_name\":\t\"a.pdf\",\n\"file_size\": 7}",
       {"D", "a.pdf", 7, ""}},
      {"an empty file_name replaces the decrypted name",
       R"({})",
       "report.pdf",
       R"({"file_name": "", "file_size": 1})",
       {"", "", 1, ""}},
      {"no file_name key also empties the name", R"({})", "report.pdf", R"({"file_type": "t"})", {"", "", 0, "t"}},
      {"the description fills only an empty one",
       R"({"description": "D"})",
       "",
       R"({"file_description": "M"})",
       {"D", "", 0, ""}},
      {"the metadata's description when the data has none",
       R"({"attachment_size": 9})",
       "",
       R"({"file_description": "M"})",
       {"M", "", 0, ""}},
      {"control characters and invalid UTF-8 removed inside texts",
       R"({})",
       "",
       "{\"file_name\": \"a\x01"
       "b\x7f"
       "c\xff"
       "d\xc3"
       "e\u00e4\"}",
       {"", "abcde\u00e4", 0, ""}},
      {"metadata null counts as empty metadata",
       R"({"attachment_filename": "x", "attachment_size": 3})",
       "",
       "null",
       {"", "", 0, ""}},
      {"the encrypted name when the data names none",
       R"({"attachment_filename": ""})",
       "report.pdf",
       "",
       {"", "report.pdf", 0, ""}},
      {"the data's name wins over the encrypted one",
       R"({"attachment_filename": "data.pdf"})",
       "report.pdf",
       "",
       {"", "data.pdf", 0, ""}},
      {"without session key: empty data, the name still decrypted", "", "report.pdf", "", {"", "report.pdf", 0, ""}},
      {"without session key: empty data, the metadata still decrypted",
       "",
       "report.pdf",
       R"({"file_name": "meta.pdf", "file_size": 4, "file_description": "M"})",
       {"M", "meta.pdf", 4, ""}},
      {"entry data null", "null", "", "", {}},
  };
  for (const auto& c : cases) {
    // An entry without a session key is not an error: its data is left unread, but name and
    // metadata still open under the sharing key.
    MedicalRecordEntry e = c.data.empty() ? MedicalRecordEntry{} : EntryWithData(c.data);
    if (!c.fileName.empty()) e.FileEncryptedName = Sharing(c.fileName);
    if (!c.meta.empty()) e.FileEncryptedMetaData = Sharing(c.meta);
    DecryptedMedicalRecordEntry d;
    // Names the row that threw; as an ASSERT it also ends the test there, leaving the later rows
    // unrun.
    ASSERT_NO_THROW(d = Decrypt(e)) << c.name;
    EXPECT_EQ(static_cast<const MedicalRecordEntryData&>(d), c.want) << c.name;
    // The result carries the entry it came from unchanged, encrypted fields included.
    EXPECT_EQ(static_cast<const MedicalRecordEntry&>(d), e) << c.name;
  }
}

TEST_F(MedicalRecordDecryptTest, TheDataNamesTheFileSoTheEncryptedNameIsNotDecrypted) {
  MedicalRecordEntry e = EntryWithData(R"({"attachment_filename": "data.pdf"})");
  // No platform key is named "unknown", so decrypting this name would fail; the test passes
  // because it is not attempted.
  e.FileEncryptedName = "AES2:unknown:AAAA";
  EXPECT_EQ(Decrypt(e).AttachmentFilename, "data.pdf");
  EXPECT_EQ(decrypter.aes_loads, 0);
}

TEST_F(MedicalRecordDecryptTest, ErrorsNameTheStepButNoDecryptedText) {
  const std::string m = kMarker;
  // Offsets count from 0. In the first row 17 characters, the 11 of the marker and 3 more make 31,
  // which is the end of the text. In the metadata row the object takes 15 + 11 + 2 = 28
  // characters, so the stray x stands at 28.
  struct Case {
    const char* name;
    std::string data;
    std::string meta;
    std::string want;
  } cases[] = {
      {"data not JSON", R"({"description": ")" + m + R"(" ,)", "",
       "cannot unmarshal encrypted data: json: syntax error at offset 31"},
      {"data not an object", R"([")" + m + R"("])", "", "cannot unmarshal encrypted data: json: not an object"},
      {"data text of the wrong type", R"({"attachment_filename": 47114711})", "",
       R"(cannot unmarshal encrypted data: json: member "attachment_filename" is not a string)"},
      {"data size of the wrong type", R"({"attachment_size": ")" + m + R"("})", "",
       R"(cannot unmarshal encrypted data: json: member "attachment_size" is not a 64-bit integer)"},
      {"data size a fraction", R"({"attachment_size": 4711.5})", "",
       R"(cannot unmarshal encrypted data: json: member "attachment_size" is not a 64-bit integer)"},
      {"data size beyond 64 bits", R"({"attachment_size": 47114711471147114711})", "",
       R"(cannot unmarshal encrypted data: json: member "attachment_size" is not a 64-bit integer)"},
      {"metadata not JSON", "{}", R"({"file_name": ")" + m + R"("})" + "x",
       "cannot unmarshal decrypted file metadata: json: syntax error at offset 28"},
      {"metadata of the wrong type", "{}", R"({"file_description": 47114711})",
       R"(cannot unmarshal decrypted file metadata: json: member "file_description" is not a string)"},
      {"metadata not an object", "{}", R"(")" + m + R"(")",
       "cannot unmarshal decrypted file metadata: json: not an object"},
  };
  for (const auto& c : cases) {
    // The rows about metadata use "{}" as data, so decryption gets past the data and fails in the
    // later step.
    MedicalRecordEntry e = EntryWithData(c.data);
    if (!c.meta.empty()) e.FileEncryptedMetaData = Sharing(c.meta);
    auto err = DecryptError(e);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Text(), c.want) << c.name;
    // The JSON error is kept as the cause behind the prefix, so it must be free of decrypted text
    // too.
    ASSERT_TRUE(err->Cause()) << c.name;
    EXPECT_FALSE(ChainContains(*err, kMarker)) << c.name;
    // The rejected numbers are built from 4711, so this search covers them as well as the marker.
    EXPECT_FALSE(ChainContains(*err, "4711")) << c.name;
  }
}

TEST_F(MedicalRecordDecryptTest, DecryptionFailures) {
  struct Case {
    const char* name;
    // Spoils one field of an otherwise valid entry, which ties the error to that field.
    std::function<void(MedicalRecordEntry&)> set;
    // Errors from the session key and the data pass through without a prefix. Those from the name
    // and the metadata name the step and quote the encrypted text with escapes, so a line break in
    // it appears as \n and the message stays on one line.
    const char* want;
  } cases[] = {
      {"session key under an unknown key passes unchanged",
       [](MedicalRecordEntry& e) { e.SessionKey = "AES2:k9:AAAA"; }, "platform: no key k9"},
      {"data that is no base64 passes unchanged", [](MedicalRecordEntry& e) { e.EncryptedData = "%%%"; },
       "ferrox: illegal base64 data at input byte 0"},
      {"data under another key",
       [](MedicalRecordEntry& e) {
         // The session key still opens to the sharing key, which does not match the key used here,
         // so the authentication check fails before anything is decrypted.
         e.EncryptedData = ferrox::EncodeBase64(ferrox::symmetric::EncryptAES2(Bytes(kKey), Bytes("{}")));
       },
       "ferrox: HMAC mismatch"},
      {"file name under an unknown key", [](MedicalRecordEntry& e) { e.FileEncryptedName = "AES2:k9:AAAA"; },
       R"(cannot decrypt encrypted file name: "AES2:k9:AAAA": platform: no key k9)"},
      {"metadata under an unknown key", [](MedicalRecordEntry& e) { e.FileEncryptedMetaData = "AES2:k9:AA\nAA"; },
       R"(cannot decrypt encrypted file metadata: "AES2:k9:AA\nAA": platform: no key k9)"},
  };
  for (const auto& c : cases) {
    MedicalRecordEntry e = EntryWithData("{}");
    c.set(e);
    auto err = DecryptError(e);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Text(), c.want) << c.name;
  }
  // The cause stays testable behind the step's prefix.
  MedicalRecordEntry e = EntryWithData("{}");
  e.FileEncryptedMetaData = "AES2:k9:AAAA";
  auto err = DecryptError(e);
  ASSERT_TRUE(err && err->Cause());
  EXPECT_EQ(err->Cause()->Text(), "platform: no key k9");
}

// ---- JSON forms ----

TEST(MedicalRecordJSONTest, EntryWrittenAndRead) {
  MedicalRecordEntry e;
  // These five members are written even when empty, and a missing file id as null; the optional
  // ones are left out.
  EXPECT_EQ(Encode(e), R"({"type":"","session_key":"","encrypted_data":"","file_id":null,"encryption_key_id":""})");
  e.Type = "file";
  e.SessionKey = "AES2:k1:s";
  e.EncryptedData = "ZGF0YQ==";
  // The upload parts are not members of the entry's JSON. They are therefore cleared in e before
  // it is compared with the entry read back.
  e.EncryptedFileData.EncryptedFilename = "never written";
  e.FileID = "9";
  e.FileEncryptedName = "AES2:s1:n";
  e.FileEncryptedMetaData = "AES2:s1:m";
  e.EncryptionKeyID = "s1";
  e.Xref = "DOC-1";
  e.ID = "e1";
  // The fraction .120 is written as .12, and the offset of the time zone is kept.
  e.CreatedAt = At("2024-03-05T14:07:59.120+01:00");
  e.EntryDate = Date{2024, 3, 5};
  e.DocumentRequestTypeXref = "D";
  e.FormTypeXref = "F";
  e.SharingRequested = true;
  const std::string written =
      R"({"type":"file","session_key":"AES2:k1:s","encrypted_data":"ZGF0YQ==","file_id":"9",)"
      R"("file_encrypted_name":"AES2:s1:n","file_encrypted_meta_data":"AES2:s1:m","encryption_key_id":"s1",)"
      R"("xref":"DOC-1","id":"e1","created_at":"2024-03-05T14:07:59.12+01:00","entry_date":"2024-03-05",)"
      R"("document_request_type_xref":"D","form_type_xref":"F","sharing_requested":true})";
  EXPECT_EQ(Encode(e), written);
  MedicalRecordEntry back;
  Decode(R"({"FILE_ID": 9, "encryption_key_id": "s1", "id": "e1", "entry_date": "2024-03-05", "file_id": null})", back);
  // The null file_id that comes last leaves the entry without a file id.
  EXPECT_FALSE(back.FileID.has_value());
  EXPECT_EQ(back.EntryDate, (Date{2024, 3, 5}));
  // Reads into the entry filled just before. That works for the comparison because the text names
  // every member set earlier.
  Decode(written, back);
  e.EncryptedFileData = {};
  EXPECT_EQ(back, e);
  EXPECT_EQ(Encode(MedicalRecordEntryParams{e}), R"({"entry":)" + written + "}");
}

TEST(MedicalRecordJSONTest, EntryDatesAreStrict) {
  // Refused are missing leading zeros, a day the month does not have, another order of the parts,
  // a time after the date, an empty text and the year 0.
  for (const char* bad : {"2024-3-5", "2024-02-30", "05.03.2024", "2024-03-05T00:00:00Z", "", "0000-01-01"}) {
    Date d;
    EXPECT_THROW(Decode(std::string(R"(")") + bad + R"(")", d), Error) << bad;
  }
  Date leap;
  // 2024 is divisible by 4 and not by 100, so this day exists, unlike the 30th above.
  Decode(R"("2024-02-29")", leap);
  EXPECT_EQ(leap.String(), "2024-02-29");
}

TEST(MedicalRecordJSONTest, UploadBodiesAndAnswers) {
  EXPECT_EQ(Encode(FileChunkParams{{"AES2:s1:c;", 2}}), R"({"chunk":{"encrypted_data":"AES2:s1:c;","position":2}})");
  EXPECT_EQ(Encode(FileParams{{"c1", "c2"}, "AES2:s1:n", "AES2:s1:m"}),
            R"({"chunk_ids":["c1","c2"],"file":{"encrypted_name":"AES2:s1:n","encrypted_meta_data":"AES2:s1:m"}})");
  // An empty list is written as [] and not as null.
  EXPECT_EQ(Encode(FileParams{}), R"({"chunk_ids":[],"file":{"encrypted_name":"","encrypted_meta_data":""}})");

  FileChunkResult chunk;
  Decode(R"({"id": "c1"})", chunk);
  EXPECT_EQ(chunk.id, "c1");
  // The id of a chunk must be a text, whereas the id of a file may be a number, which becomes the
  // text "5".
  EXPECT_THROW(Decode(R"({"id": 5})", chunk), Error);
  FileResult file;
  Decode(R"({"id": 5})", file);
  EXPECT_EQ(file.id.String(), "5");
  FileChunkIDsResult ids;
  Decode(R"({"chunk_ids": ["a", "b"]})", ids);
  EXPECT_EQ(ids.chunk_ids, (std::vector<std::string>{"a", "b"}));
  // One element of the wrong type fails the whole list.
  EXPECT_THROW(Decode(R"({"chunk_ids": ["a", 2]})", ids), Error);
  FileChunkDataResult data;
  Decode(R"({"data": "AES2:s1:x;"})", data);
  EXPECT_EQ(data.data, "AES2:s1:x;");
}

// Upload bodies of chunks are written by hand (their texts are megabytes);
// they must be what encoding gives, escapes and broken UTF-8 included.
TEST(MedicalRecordJSONTest, ChunkBodiesWrittenByHandAreTheEncodedBodies) {
  // The nul is appended as a single character because a C string literal would end at it. The last
  // text places a quote after a long run that needs no escape, so text before and after an escape
  // must both arrive.
  const std::string texts[] = {"AES2:s1:c;",
                               "",
                               std::string("quote \" backslash \\ tab \t nul ") + '\0' + " del \x7f",
                               "ä ö € 𝄞",
                               "\xff\xfe broken \xc3",
                               std::string(100000, 'A') + "\"" + std::string(3, 'B')};
  for (const std::string& text : texts) {
    // Positions of one, two and ten digits, the last being the largest 32-bit int, check the
    // length reserved for the number as well as its digits.
    for (int position : {1, 12, 2147483647}) {
      EXPECT_EQ(FileChunkBody(EncryptedFileChunk{text, position}), Encode(FileChunkParams{{text, position}}))
          << text.substr(0, 40) << " " << position;
    }
  }
}

TEST(MedicalRecordJSONTest, FeedItemsAndDetails) {
  MedicalRecordUpdatedAfterResult feed;
  Decode(R"({"changes": [{"id": 3, "lsn": "0/16B3748", "event": "create", "data": {"id": 12, "xref": "X"}}]})", feed);
  ASSERT_EQ(feed.changes.size(), 1u);
  // The id of the change is a number in the feed and is kept as the text "3", while the id inside
  // data stays a number.
  EXPECT_EQ(feed.changes[0], (MedicalRecordAuditEntry{"3", "0/16B3748", "create", {12, "X"}}));
  // Inside data the id has to be a number, so "12" is refused; the error names the way to the
  // member from the outside in.
  auto err = testing::CatchError([&] { Decode(R"({"changes": [{"id": 3, "data": {"id": "12"}}]})", feed); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(ChainContains(*err, R"(member "data": member "id")")) << err->Text();

  MedicalRecordAuditEntryResult detail;
  Decode(R"({"entry": {"id": "e1"}, "patient": {"id": 4}, "virus_scan_result": "passed",)"
         R"( "appointments": [{"appointment_xref": "A", "encounter_xref": "E"}, {}]})",
         detail);
  EXPECT_EQ(detail.entry->ID.String(), "e1");
  EXPECT_EQ(detail.patient->ID.String(), "4");
  // An appointment without members is kept with empty texts, so the count of appointments stays
  // that of the answer.
  EXPECT_EQ(detail.appointments, (std::vector<AuditEntryAppointment>{{"A", "E"}, {"", ""}}));
  EXPECT_EQ(detail.virus_scan_result, "passed");
  // Reading the JSON does not set the getter; it has to be attached afterwards with
  // FileDataGetter.
  EXPECT_FALSE(detail.GetFileData);
}

// ---- Files of changes ----

using FileDataGetterTest = Fixture;

TEST_F(FileDataGetterTest, ReadsTheEntrysChunksOnlyWhenCalled) {
  const MedicalRecordEntry uploaded = Document().Encrypt(PlainEncrypter(), ferrox::AsBytes(kSharing), "s1");
  MedicalRecordAuditEntryResult detail;
  Decode(R"({"entry": {"id": "e1"}, "patient": {"id": 4}})", detail);
  std::vector<std::string> calls;
  // The getter needs the patient and entry ids out of detail, so it is built after decoding. The
  // callbacks capture by reference, so calls and uploaded must live as long as it is used.
  detail.GetFileData = FileDataGetter(
      detail,
      [&](const util::Context&, const Identifier& patient, const Identifier& entry) {
        calls.push_back("ids " + patient.String() + " " + entry.String());
        return std::vector<std::string>{"c1", "c2"};
      },
      [&](const util::Context&, const Identifier& patient, const Identifier& entry, const std::string& chunk) {
        calls.push_back("chunk " + patient.String() + " " + entry.String() + " " + chunk);
        // Returns the encrypted text with its closing ";", as the upload made it; the getter has
        // to cope with that.
        return uploaded.EncryptedFileData.EncryptedFileChunks.at(chunk == "c1" ? 0 : 1).ChunkData;
      });
  // Building the getter requests nothing, so a change whose file nobody wants costs no download.
  EXPECT_TRUE(calls.empty());
  const DecryptStringFunc decrypt = [this](const util::Context& ctx, std::string_view text) {
    return decrypter.DecryptWithKeyLoading(ctx, text, decrypter);
  };
  auto stream = detail.GetFileData(util::Context(), decrypt);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(std::string(ferrox::AsText(stream->ReadAll())), "hello world");
  // The ids are listed once, then the chunks are fetched one by one in the order of that list,
  // which is the order of the bytes in the file.
  EXPECT_EQ(calls, (std::vector<std::string>{"ids 4 e1", "chunk 4 e1 c1", "chunk 4 e1 c2"}));
}

TEST_F(FileDataGetterTest, NoEntryNoPatientOrNoIDs) {
  // Shared by both callbacks and summed over the rows; it must still be 0 at the end, so the ids
  // are checked before a request is made.
  int requests = 0;
  auto ids = [&](const util::Context&, const Identifier&, const Identifier&) {
    ++requests;
    return std::vector<std::string>{};
  };
  auto chunk = [&](const util::Context&, const Identifier&, const Identifier&, const std::string&) {
    ++requests;
    return std::string();
  };
  const DecryptStringFunc decrypt = [](const util::Context&, std::string_view) { return ferrox::Bytes(); };
  struct Case {
    const char* json;
    // A missing entry means there is no file and is no error. A patient without an id counts like
    // a missing patient, and an entry without an id has its own error.
    const Error* want;  // nullptr: no stream and no error
  } cases[] = {
      {R"({"patient": {"id": 4}})", nullptr},
      {R"({"entry": {"id": "e1"}})", &ErrEntryWithoutPatient},
      {R"({"entry": {"id": "e1"}, "patient": {"data": "x"}})", &ErrEntryWithoutPatient},
      {R"({"entry": {}, "patient": {"id": 4}})", &ErrEntryWithoutID},
  };
  for (const auto& c : cases) {
    MedicalRecordAuditEntryResult detail;
    Decode(c.json, detail);
    // Stands outside CatchError: building the getter must succeed even for incomplete details, and
    // the error may come only when it is called.
    const GetFileDataFunc get = FileDataGetter(detail, ids, chunk);
    std::optional<FileReader> stream;
    auto err = testing::CatchError([&] { stream = get(util::Context(), decrypt); });
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.json;
      EXPECT_FALSE(stream.has_value()) << c.json;
    } else {
      ASSERT_TRUE(err) << c.json;
      EXPECT_TRUE(errors::Is(*err, *c.want)) << err->Text();
    }
  }
  EXPECT_EQ(requests, 0);
  EXPECT_THROW(RequirePatientID(""), Error);
  EXPECT_NO_THROW(RequireEntryIDs("4", "e1"));
}

TEST_F(FileDataGetterTest, APlatformThatAnnouncesEndlessChunksIsStoppedAtTheLimit) {
  MedicalRecordAuditEntryResult detail;
  Decode(R"({"entry": {"id": "e1"}, "patient": {"id": 4}})", detail);
  int chunks = 0;
  const GetFileDataFunc get = FileDataGetter(
      detail,
      [](const util::Context&, const Identifier&, const Identifier&) { return std::vector<std::string>(100000, "c"); },
      [&](const util::Context&, const Identifier&, const Identifier&, const std::string&) {
        ++chunks;
        return std::string("piece");
      });
  // The limit of 134217728 bytes is 16 times 8 MiB. Sixteen chunks meet it exactly and are still
  // accepted; the seventeenth brings the sum to 142606336, the number in the message.
  const ferrox::Bytes eightMiB(8u << 20, 0x2A);
  const DecryptStringFunc decrypt = [&](const util::Context&, std::string_view) { return eightMiB; };
  // The error comes from the call itself, before a reader is returned, so the limit does not
  // depend on how the caller reads.
  auto err = testing::CatchError([&] { get(util::Context(), decrypt); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), R"(chunkedfile: file of medical record entry "e1" exceeds the limit of 134217728 bytes: )"
                         R"(142606336 bytes reached)");
  // Callers can recognise this case by its type and need not compare the text.
  EXPECT_NE(errors::As<chunkedfile::FileTooLargeError>(*err), nullptr);
  // The sum is checked as the chunks arrive, so 17 are fetched and the rest of the 100000
  // announced ones are not.
  EXPECT_EQ(chunks, 17);
}

// ---- Chunk bytes ----

TEST(SharedBytesTest, ChunksKeepTheirBufferAlive) {
  auto buffer = std::make_shared<const ferrox::Bytes>(Bytes("abcdefgh"));
  std::vector<FileChunk> chunks = {{SharedBytes(buffer, 0, 5), 1}, {SharedBytes(buffer, 5, 3), 2}};
  buffer.reset();  // the document's own reference is gone
  EXPECT_EQ(std::string(ferrox::AsText(chunks[0].ChunkData.View())), "abcde");
  EXPECT_EQ(std::string(ferrox::AsText(chunks[1].ChunkData.View())), "fgh");
  // Equality goes by the bytes, not by the buffer or the offset they come from.
  EXPECT_EQ(chunks[1].ChunkData, SharedBytes(Bytes("fgh")));
  auto whole = std::make_shared<const ferrox::Bytes>(Bytes("abc"));
  // Offset 2 plus length 2 is 4, past the 3 bytes of the buffer.
  EXPECT_THROW(SharedBytes(whole, 2, 2), Error);
  EXPECT_THROW(SharedBytes(whole, 4, 0), Error);
  // An empty range may start right at the end, at offset 3; offset 4 is refused even with length
  // 0.
  EXPECT_NO_THROW(SharedBytes(whole, 3, 0));
  // A null buffer is refused even for an empty range; the way to have no bytes is the default
  // constructor.
  EXPECT_THROW(SharedBytes(nullptr, 0, 0), Error);
  EXPECT_TRUE(SharedBytes().empty());
}

}  // namespace medical_record_test
}  // namespace varnel::trelvo::api
