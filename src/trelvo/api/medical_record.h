// Documents in a patient's medical record on the platform. An entry
// carries its data (description and attachment facts) encrypted under a key
// of its own, the entry key, which travels encrypted as "session_key"; the
// file lies on the platform as encrypted chunks. This unit holds the
// entry's JSON form, its decryption and its encryption for upload under a
// fresh sharing key, the upload bodies and answers, and the medical-record
// change feed with the on-demand reading of a change's file.
//
// Decrypted entry data, file names and file metadata never appear in an
// error text: a failed read names only the step, the member and the offset.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrox/bytes.h"
#include "trelvo/api/encryption.h"
#include "trelvo/api/patient.h"
#include "trelvo/chunkedfile/chunkedfile.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/json/json.h"
#include "util/time.h"

namespace varnel::trelvo::api {

// Endpoints of the medical-record operations. "{+practice}" takes the
// practice URI, "{practice}" in the "api/" paths the practice id.
inline constexpr std::string_view kPostMedicalRecordEntryTemplate =
    "{+practice}/patients/{patient_id}/medical_record/entries.json";
inline constexpr std::string_view kPostFileChunkTemplate = "api/files/v1/chunk.json";
inline constexpr std::string_view kPostFileTemplate = "api/files/v1/file.json";
inline constexpr std::string_view kGetMedicalRecordUpdatedAfterTemplate =
    "api/medical_record/v1/{practice}/audits/updated_after{?lsn}";
inline constexpr std::string_view kGetMedicalRecordAuditTemplate = "api/medical_record/v1/{practice}/audits/{id}";
inline constexpr std::string_view kGetMedicalRecordEntryFileChunksTemplate =
    "{+practice}/patients/{patient_id}/medical_record/entries/{entry_id}/file_chunks.json";
inline constexpr std::string_view kGetMedicalRecordEntryFileChunkTemplate =
    "{+practice}/patients/{patient_id}/medical_record/entries/{entry_id}/file_chunks/{id}.json";

// The platform path of an entry or its file needs the patient's and the
// entry's platform ids; without them no request is made.
inline const Error ErrEntryWithoutPatient{errors::kSentinel, "api: medical record entry without patient id"};
inline const Error ErrEntryWithoutID{errors::kSentinel, "api: medical record entry without id"};

using chunkedfile::DecryptStringFunc;
// A byte stream over a file held in memory.
using FileReader = chunkedfile::Reader;
// The file of a change, read through the given piece decrypter; no stream
// (and no error) when the change has no entry.
using GetFileDataFunc = std::function<std::optional<FileReader>(const util::Context&, const DecryptStringFunc&)>;
// The decrypted file of an entry.
using GetDecryptedFileDataFunc = std::function<std::optional<FileReader>(const util::Context&)>;

// A calendar date: "YYYY-MM-DD" in JSON.
struct Date {
  int year = 1;
  int month = 1;
  int day = 1;

  std::string String() const;

  friend bool operator==(const Date&, const Date&) = default;
};

// Exactly four-digit year, two-digit month and day joined by "-", a real
// date; null leaves the date unchanged.
void from_json(const util::json::Json& j, Date& d);
void to_json(util::json::Json& j, const Date& d);

// Bytes that share the ownership of the buffer they lie in, so that the
// chunks cut from one document need no copies and none outlives the
// document's bytes.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(ferrox::Bytes data);
  // The bytes [offset, offset + size) of the buffer; throws when they lie
  // outside it.
  SharedBytes(std::shared_ptr<const ferrox::Bytes> buffer, size_t offset, size_t size);

  ferrox::ByteView View() const { return view_; }
  const std::uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  // Equal bytes, wherever they lie.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const ferrox::Bytes> buffer_;
  ferrox::ByteView view_;
};

// A piece of a document for upload; positions count from 1.
struct FileChunk {
  SharedBytes ChunkData;
  int Position = 0;

  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

// An encrypted chunk: tagged AES2 texts, each followed by ";".
struct EncryptedFileChunk {
  std::string ChunkData;
  int Position = 0;

  friend bool operator==(const EncryptedFileChunk&, const EncryptedFileChunk&) = default;
};

// What an upload carries besides the entry; never part of the entry's JSON.
struct EncryptedFileData {
  std::string EncryptedFilename;
  std::vector<EncryptedFileChunk> EncryptedFileChunks;

  friend bool operator==(const EncryptedFileData&, const EncryptedFileData&) = default;
};

// The entry data, encrypted under the entry key. In JSON every key is
// always written, in this order.
struct MedicalRecordEntryData {
  std::string Description;
  std::string AttachmentFilename;
  int64_t AttachmentSize = 0;  // bytes
  std::string AttachmentFiletype;

  friend bool operator==(const MedicalRecordEntryData&, const MedicalRecordEntryData&) = default;
};

void to_json(util::json::Json& j, const MedicalRecordEntryData& d);

// The facts of the file, encrypted under the sharing key. In JSON every key
// is always written, in this order.
struct EncryptedFileMetaData {
  std::string FileName;
  int64_t FileSize = 0;
  std::string FileType;
  std::string FileDescription;

  friend bool operator==(const EncryptedFileMetaData&, const EncryptedFileMetaData&) = default;
};

void to_json(util::json::Json& j, const EncryptedFileMetaData& m);

struct DecryptedMedicalRecordEntry;

// An entry as the platform sends and receives it.
struct MedicalRecordEntry {
  std::string Type;           // "file" for uploads
  std::string SessionKey;     // encrypted text of the entry key
  std::string EncryptedData;  // base64 of the AES2 record of the entry data
  api::EncryptedFileData EncryptedFileData;
  std::optional<Identifier> FileID;  // written as null when absent
  std::string FileEncryptedName;
  std::string FileEncryptedMetaData;
  Identifier EncryptionKeyID;  // the sharing key's id
  std::string Xref;
  Identifier ID;
  std::optional<util::Time> CreatedAt;
  std::optional<Date> EntryDate;
  std::string DocumentRequestTypeXref;
  std::string FormTypeXref;
  bool SharingRequested = false;

  // Decrypts, in this order: the entry key and with it the entry data (when
  // there is a session key); the file name (when the data names none); the
  // file metadata, whose name, size and type replace the data's and whose
  // description fills an empty one. Keys missing from the store are fetched
  // through the decrypter. The first failure is thrown.
  DecryptedMedicalRecordEntry Decrypt(const util::Context& ctx, Decrypter& decrypter) const;

  friend bool operator==(const MedicalRecordEntry&, const MedicalRecordEntry&) = default;
};

void from_json(const util::json::Json& j, MedicalRecordEntry& e);
void to_json(util::json::Json& j, const MedicalRecordEntry& e);

// An entry with its data decrypted (reached directly: e.ID,
// e.Description), the document's chunks for an upload, and, for an entry
// of the change feed, the operation that fetches and decrypts its file.
struct DecryptedMedicalRecordEntry : MedicalRecordEntry, MedicalRecordEntryData {
  std::vector<FileChunk> FileChunks;
  GetDecryptedFileDataFunc GetDecryptedFileData;

  // The entry for upload under the sharing key: the chunks (each followed
  // by ";") and the file name as tagged AES2 texts under the sharing key
  // id, the entry data as the base64 AES2 record, the sharing key itself
  // encrypted with the account's encrypter as session key; type "file" and
  // the cross-reference. Throws on the first failure; nothing is returned
  // then.
  MedicalRecordEntry Encrypt(const Encrypter& account, ferrox::ByteView sharingKey, const std::string& sharingKeyID,
                             const ferrox::RandomSource& random = ferrox::SecureRandom()) const;
  // The same without the chunks (EncryptedFileChunks stays empty): an
  // upload encrypts them one at a time straight into their requests
  // (FileChunkBody), so that a document is never held encrypted whole.
  MedicalRecordEntry EncryptWithoutChunks(const Encrypter& account, ferrox::ByteView sharingKey,
                                          const std::string& sharingKeyID,
                                          const ferrox::RandomSource& random = ferrox::SecureRandom()) const;
};

// The file name, size, type and the description as EncryptedFileMetaData
// JSON, encrypted as a tagged AES2 text under the sharing key.
std::string EncryptedFileMetadata(ferrox::ByteView sharingKey, const std::string& sharingKeyID,
                                  const DecryptedMedicalRecordEntry& entry,
                                  const ferrox::RandomSource& random = ferrox::SecureRandom());

// ---- Upload bodies and answers ----

// {"entry": ...}
// Refers to the entry: its chunks may hold a whole encrypted document.
struct MedicalRecordEntryParams {
  const MedicalRecordEntry& entry;
};

void to_json(util::json::Json& j, const MedicalRecordEntryParams& p);

// {"chunk": {"encrypted_data": ..., "position": ...}}
struct FileChunkParams {
  EncryptedFileChunk chunk;
};

void to_json(util::json::Json& j, const FileChunkParams& p);

// The body util::json::Encode(FileChunkParams{chunk}) writes, written
// without first copying the chunk's text (megabytes) into a JSON value.
std::string FileChunkBody(const EncryptedFileChunk& chunk);

// The same body for the chunk encrypted under the sharing key
// (sharing.Encrypt of its bytes followed by ";"), encrypted straight into
// the body.
std::string FileChunkBody(const ferrox::AES2Encryption& sharing, const FileChunk& chunk,
                          const ferrox::RandomSource& random = ferrox::SecureRandom());

// {"chunk_ids": [...], "file": {"encrypted_name": ..., "encrypted_meta_data": ...}}
struct FileParams {
  std::vector<std::string> chunk_ids;
  std::string encrypted_name;
  std::string encrypted_meta_data;
};

void to_json(util::json::Json& j, const FileParams& p);

// The id of an uploaded chunk: a JSON string.
struct FileChunkResult {
  std::string id;
};

void from_json(const util::json::Json& j, FileChunkResult& r);

struct FileResult {
  Identifier id;
};

void from_json(const util::json::Json& j, FileResult& r);

// Nothing of the entry upload's answer is used.
struct MedicalRecordEntryResult {};

void from_json(const util::json::Json& j, MedicalRecordEntryResult& r);

// The chunk ids of an entry's file: JSON strings.
struct FileChunkIDsResult {
  std::vector<std::string> chunk_ids;
};

void from_json(const util::json::Json& j, FileChunkIDsResult& r);

// The encrypted text of one chunk.
struct FileChunkDataResult {
  std::string data;
};

void from_json(const util::json::Json& j, FileChunkDataResult& r);

// ---- The medical-record change feed ----

struct MedicalRecordAuditEntryData {
  int64_t id = 0;
  std::string xref;

  friend bool operator==(const MedicalRecordAuditEntryData&, const MedicalRecordAuditEntryData&) = default;
};

// An item of the feed: the change id, the feed index (lsn) and what
// happened.
struct MedicalRecordAuditEntry {
  Identifier id;
  std::string lsn;
  std::string event;
  MedicalRecordAuditEntryData data;

  friend bool operator==(const MedicalRecordAuditEntry&, const MedicalRecordAuditEntry&) = default;
};

void from_json(const util::json::Json& j, MedicalRecordAuditEntry& e);

// The feed's answer: {"changes": [...]}.
struct MedicalRecordUpdatedAfterResult {
  std::vector<MedicalRecordAuditEntry> changes;
};

void from_json(const util::json::Json& j, MedicalRecordUpdatedAfterResult& r);

// An appointment that a changed entry belongs to.
struct AuditEntryAppointment {
  std::string AppointmentXref;
  std::string EncounterXref;

  friend bool operator==(const AuditEntryAppointment&, const AuditEntryAppointment&) = default;
};

void from_json(const util::json::Json& j, AuditEntryAppointment& a);

// One change in detail. GetFileData is not read from JSON: it is set after
// the read (FileDataGetter), and fetches nothing until it is called.
struct MedicalRecordAuditEntryResult {
  std::optional<MedicalRecordEntry> entry;
  std::optional<Patient> patient;
  std::vector<AuditEntryAppointment> appointments;
  std::string virus_scan_result;
  GetFileDataFunc GetFileData;
};

void from_json(const util::json::Json& j, MedicalRecordAuditEntryResult& r);

}  // namespace varnel::trelvo::api
