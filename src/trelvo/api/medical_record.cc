/*
 * Turns medical-record entries into JSON and back, decrypts those that arrive and encrypts those
 * to be uploaded. On the way in, from_json fills an entry and Decrypt unlocks the entry key, the
 * entry data, the file name and the file metadata in turn, with later steps filling or replacing
 * what earlier ones found. On the way out, one sharing key encrypts chunks, name and data, and
 * that key itself goes along as the session key. Chunk bodies are written by hand to match the
 * JSON form without extra copies of large texts. FileDataGetter defers reading a change's file
 * until its function is called.
 */
#include "trelvo/api/medical_record.h"
#include "trelvo/api/medical_record_internal.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "ferrox/base64.h"
#include "ferrox/symmetric/symmetric.h"
#include "util/json/raw.h"
#include "util/json/time.h"
#include "util/memory.h"
#include "util/quote.h"

namespace varnel::trelvo::api {

using util::json::Json;
using util::json::Put;
using util::json::PutOmitEmpty;
using util::json::ReadMember;

void RequirePatientID(const Identifier& patientID) {
  if (patientID.Empty()) throw ErrEntryWithoutPatient;
}

// The patient is checked first, so when both ids are empty the error is the one for the patient.
void RequireEntryIDs(const Identifier& patientID, const Identifier& entryID) {
  RequirePatientID(patientID);
  if (entryID.Empty()) throw ErrEntryWithoutID;
}

// ---- Dates ----

std::string Date::String() const { return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day); }

void from_json(const Json& j, Date& d) {
  if (j.is_null()) return;
  if (!j.is_string()) util::json::detail::ThrowType(j, "date");
  const std::string& text = j.get_ref<const std::string&>();
  // Gives -1 at the first character that is not a digit, a value the range check below refuses. It
  // does not check the length of the text, so it may run only after the size test.
  auto number = [&](size_t at, size_t width) {
    int value = 0;
    for (size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  Date read;
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    read = {number(0, 4), number(5, 2), number(8, 2)};
  } else {
    // Marks a text of the wrong shape as out of range, so that it fails through the same throw as
    // an impossible date.
    read.year = -1;
  }
  // The month is tested before DaysInMonth is asked about it. For "2023-02-29" the parts are 2023,
  // 2 and 29; February 2023 has 28 days, so the text is refused, while "2024-02-29" passes.
  if (read.year < 1 || read.month < 1 || read.month > 12 || read.day < 1 ||
      read.day > util::DaysInMonth(read.year, read.month)) {
    throw errors::Errorf("cannot parse {} as a date (YYYY-MM-DD)", util::Quote(text));
  }
  // Assigned only after all checks, so a refused text leaves the caller's date as it was.
  d = read;
}

void to_json(Json& j, const Date& d) { j = d.String(); }

// ---- Shared bytes ----

SharedBytes::SharedBytes(ferrox::Bytes data)
    : buffer_(std::make_shared<const ferrox::Bytes>(std::move(data))), view_(*buffer_) {}

SharedBytes::SharedBytes(std::shared_ptr<const ferrox::Bytes> buffer, size_t offset, size_t size)
    : buffer_(std::move(buffer)) {
  // The size is compared with what remains after the offset, because offset + size could wrap
  // around. With a buffer of 10 bytes, offset 8 and size 3 fail since only 2 remain; offset 10 and
  // size 0 pass and give an empty view. The offset test must come first, or the subtraction itself
  // could wrap.
  if (buffer_ == nullptr || offset > buffer_->size() || size > buffer_->size() - offset) {
    throw Error("api: chunk outside its buffer");
  }
  view_ = ferrox::ByteView(*buffer_).subspan(offset, size);
}

// Passing both ends of both ranges makes different lengths unequal rather than reading past the
// shorter one.
bool operator==(const SharedBytes& a, const SharedBytes& b) {
  return std::equal(a.view_.begin(), a.view_.end(), b.view_.begin(), b.view_.end());
}

// ---- Decrypted JSON ----

namespace {

// The members of decrypted JSON, each key once; nullopt for the literal
// null. The scanner's errors name the fault and offset only.
std::optional<std::vector<util::json::RawMember>> DecryptedMembers(std::string_view plain) {
  // Invalid UTF-8 is replaced before the scan, so a stray byte in a text does not by itself make
  // the whole object unreadable.
  util::json::RawObject object = util::json::ScanObject(util::json::ReplaceInvalidUTF8(plain));
  if (object.is_null) return std::nullopt;
  return util::json::UniqueMembers(std::move(object.members));
}

// A text member into out; missing or null leaves out as it is.
void ReadText(const std::vector<util::json::RawMember>& members, std::string_view key, std::string& out) {
  const util::json::RawMember* m = util::json::FindMember(members, key);
  // The value is raw JSON text: the literal null has no quotes, while a string that spells null
  // starts with one and is read as text.
  if (m == nullptr || m->value == "null") return;
  if (m->value.front() != '"') throw errors::Errorf("json: member \"{}\" is not a string", key);
  out = util::json::DecodeString(m->value);
}

// An integer member into out; missing or null leaves out as it is.
void ReadInteger(const std::vector<util::json::RawMember>& members, std::string_view key, int64_t& out) {
  const util::json::RawMember* m = util::json::FindMember(members, key);
  if (m == nullptr || m->value == "null") return;
  int64_t value = 0;
  const char* end = m->value.data() + m->value.size();
  const auto [ptr, ec] = std::from_chars(m->value.data(), end, value);
  // from_chars stops at the first character it cannot use, so the end must be checked too: "12.5"
  // yields 12 with the pointer at the dot and is refused. 9223372036854775808 is one above the
  // largest int64_t and fails through ec.
  if (!util::json::IsIntegerLiteral(m->value) || ec != std::errc() || ptr != end) {
    throw errors::Errorf("json: member \"{}\" is not a 64-bit integer", key);
  }
  out = value;
}

// The characters U+0000 to U+001F and U+007F.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

void to_json(Json& j, const MedicalRecordEntryData& d) {
  j = Json::object();
  Put(j, "description", d.Description);
  Put(j, "attachment_filename", d.AttachmentFilename);
  Put(j, "attachment_size", d.AttachmentSize);
  Put(j, "attachment_file_type", d.AttachmentFiletype);
}

// The literal null gives empty data with size 0 and no error, and so does an object with none of
// these members. Unlike the file metadata, this text is not passed through CleanDecryptedText.
MedicalRecordEntryData ReadMedicalRecordEntryData(std::string_view plain) {
  MedicalRecordEntryData d;
  const auto members = DecryptedMembers(plain);
  if (!members) return d;
  ReadText(*members, "description", d.Description);
  ReadText(*members, "attachment_filename", d.AttachmentFilename);
  ReadInteger(*members, "attachment_size", d.AttachmentSize);
  ReadText(*members, "attachment_file_type", d.AttachmentFiletype);
  return d;
}

void to_json(Json& j, const EncryptedFileMetaData& m) {
  j = Json::object();
  Put(j, "file_name", m.FileName);
  Put(j, "file_size", m.FileSize);
  Put(j, "file_type", m.FileType);
  Put(j, "file_description", m.FileDescription);
}

EncryptedFileMetaData ReadEncryptedFileMetaData(std::string_view plain) {
  EncryptedFileMetaData m;
  // JSON forbids raw control characters inside strings, so they are removed before the scan. An
  // escape such as \n is a backslash and a letter at this point and survives the cleaning.
  const auto members = DecryptedMembers(CleanDecryptedText(plain));
  if (!members) return m;
  ReadText(*members, "file_name", m.FileName);
  ReadInteger(*members, "file_size", m.FileSize);
  ReadText(*members, "file_type", m.FileType);
  ReadText(*members, "file_description", m.FileDescription);
  return m;
}

// Drops ASCII control characters and bytes that are not valid UTF-8, and keeps the rest unchanged.
// The bytes 61 01 FF 62 come out as "ab". Raw tabs and line breaks count as control characters and
// go too.
std::string CleanDecryptedText(std::string_view plain) {
  std::string out;
  out.reserve(plain.size());
  while (!plain.empty()) {
    const auto c = static_cast<unsigned char>(plain.front());
    if (c < 0x80) {
      if (!IsControl(c)) out += static_cast<char>(c);
      plain.remove_prefix(1);
      continue;
    }
    const auto [rune, n] = util::DecodeRune(plain);
    // A genuine U+FFFD takes three bytes in UTF-8, so a width of 1 marks an undecodable byte.
    // Testing the rune alone would also drop genuine replacement characters.
    if (!(rune == 0xFFFD && n == 1)) out.append(plain.substr(0, n));
    plain.remove_prefix(n);
  }
  return out;
}

// A key of more than 32 bytes is taken as UTF-8 text in which each character stands for one key
// byte. The byte E9 arrives as C3 A9, decodes to U+00E9 and becomes E9 again, so a 32-byte key
// that grew to as many as 64 bytes shrinks back to 32. Up to 32 bytes the key is returned as it
// is.
ferrox::Bytes RebuildEntryKey(ferrox::Bytes decrypted) {
  if (decrypted.size() <= 32) return decrypted;
  ferrox::Bytes key;
  // Each character consumes at least one input byte, so this room is enough and no reallocation
  // leaves key bytes behind in freed memory.
  key.reserve(decrypted.size());
  std::string_view text = ferrox::AsText(decrypted);
  while (!text.empty()) {
    const auto [rune, n] = util::DecodeRune(text);
    key.push_back(static_cast<std::uint8_t>(rune & 0xFF));
    text.remove_prefix(n);
  }
  // The text view points into this buffer, so it can be wiped only after the loop.
  ferrox::Cleanse(decrypted);
  return key;
}

// ---- Entries ----

void from_json(const Json& j, MedicalRecordEntry& e) {
  ReadMember(j, "type", e.Type);
  ReadMember(j, "session_key", e.SessionKey);
  ReadMember(j, "encrypted_data", e.EncryptedData);
  ReadMember(j, "file_id", e.FileID);
  ReadMember(j, "file_encrypted_name", e.FileEncryptedName);
  ReadMember(j, "file_encrypted_meta_data", e.FileEncryptedMetaData);
  ReadMember(j, "encryption_key_id", e.EncryptionKeyID);
  ReadMember(j, "xref", e.Xref);
  ReadMember(j, "id", e.ID);
  ReadMember(j, "created_at", e.CreatedAt);
  ReadMember(j, "entry_date", e.EntryDate);
  ReadMember(j, "document_request_type_xref", e.DocumentRequestTypeXref);
  ReadMember(j, "form_type_xref", e.FormTypeXref);
  ReadMember(j, "sharing_requested", e.SharingRequested);
}

// The fields written with Put appear even when empty, the others only when they hold something.
// EncryptedFileData is left out: its chunks and file name travel in the bodies of other requests.
void to_json(Json& j, const MedicalRecordEntry& e) {
  j = Json::object();
  Put(j, "type", e.Type);
  Put(j, "session_key", e.SessionKey);
  Put(j, "encrypted_data", e.EncryptedData);
  Put(j, "file_id", e.FileID);
  PutOmitEmpty(j, "file_encrypted_name", e.FileEncryptedName);
  PutOmitEmpty(j, "file_encrypted_meta_data", e.FileEncryptedMetaData);
  Put(j, "encryption_key_id", e.EncryptionKeyID);
  PutOmitEmpty(j, "xref", e.Xref);
  PutOmitEmpty(j, "id", e.ID);
  PutOmitEmpty(j, "created_at", e.CreatedAt);
  PutOmitEmpty(j, "entry_date", e.EntryDate);
  PutOmitEmpty(j, "document_request_type_xref", e.DocumentRequestTypeXref);
  PutOmitEmpty(j, "form_type_xref", e.FormTypeXref);
  PutOmitEmpty(j, "sharing_requested", e.SharingRequested);
}

DecryptedMedicalRecordEntry MedicalRecordEntry::Decrypt(const util::Context& ctx, Decrypter& decrypter) const {
  DecryptedMedicalRecordEntry out;
  // Copies the encrypted fields along, so the result still has the ids and cross-references.
  // FileChunks and GetDecryptedFileData stay empty.
  static_cast<MedicalRecordEntry&>(out) = *this;
  // Refers to the data part of out, so each step below writes straight into the result and sees
  // what earlier steps found.
  MedicalRecordEntryData& data = out;

  if (!SessionKey.empty()) {
    ferrox::Bytes key = RebuildEntryKey(decrypter.DecryptWithKeyLoading(ctx, SessionKey, decrypter));
    ferrox::Bytes plain;
    // Base64 decoding sits inside the try as well, so the entry key is wiped whether the decoding
    // fails, the decryption fails or both succeed.
    try {
      plain = ferrox::symmetric::DecryptAES2(key, ferrox::DecodeBase64(EncryptedData));
    } catch (...) {
      ferrox::Cleanse(key);
      throw;
    }
    ferrox::Cleanse(key);
    try {
      data = ReadMedicalRecordEntryData(ferrox::AsText(plain));
    } catch (const Error& e) {
      throw errors::Wrap(e, "cannot unmarshal encrypted data");
    }
  }

  // Without a session key the data is still empty here, so the separately encrypted name is used.
  // A name from the entry data saves this decryption.
  if (!FileEncryptedName.empty() && data.AttachmentFilename.empty()) {
    try {
      const ferrox::Bytes name = decrypter.DecryptWithKeyLoading(ctx, FileEncryptedName, decrypter);
      data.AttachmentFilename = std::string(ferrox::AsText(name));
    } catch (const Error& e) {
      // The quoted text is the encrypted one; the decrypted name must not reach an error.
      throw errors::Wrap(e, fmt::format("cannot decrypt encrypted file name: {}", util::Quote(FileEncryptedName)));
    }
  }

  if (!FileEncryptedMetaData.empty()) {
    ferrox::Bytes plain;
    try {
      plain = decrypter.DecryptWithKeyLoading(ctx, FileEncryptedMetaData, decrypter);
    } catch (const Error& e) {
      throw errors::Wrap(e,
                         fmt::format("cannot decrypt encrypted file metadata: {}", util::Quote(FileEncryptedMetaData)));
    }
    EncryptedFileMetaData meta;
    try {
      meta = ReadEncryptedFileMetaData(ferrox::AsText(plain));
    } catch (const Error& e) {
      throw errors::Wrap(e, "cannot unmarshal decrypted file metadata");
    }
    // These three replace the earlier values even where the metadata lacks a member, which then
    // counts as 0 or empty text. If the entry data says 500 bytes and the metadata says 620, the
    // result is 620. The description alone gives way to one already there.
    data.AttachmentSize = meta.FileSize;
    data.AttachmentFilename = std::move(meta.FileName);
    data.AttachmentFiletype = std::move(meta.FileType);
    if (data.Description.empty()) data.Description = std::move(meta.FileDescription);
  }
  return out;
}

namespace {

// The entry without its chunks; `sharing` holds the sharing key.
MedicalRecordEntry EncryptEntry(const DecryptedMedicalRecordEntry& e, const Encrypter& account,
                                const ferrox::AES2Encryption& sharing, const ferrox::RandomSource& random) {
  // Fills only the encrypted name, the data, the session key, the type and the cross-reference.
  // The file id, the sharing key's id, the encrypted metadata and the rest keep their defaults.
  MedicalRecordEntry out;
  out.EncryptedFileData.EncryptedFilename = sharing.Encrypt(ferrox::AsBytes(e.AttachmentFilename), random);
  const std::string data = util::json::Encode(static_cast<const MedicalRecordEntryData&>(e));
  // Entry data is an untagged record in base64, whereas names and chunks are texts tagged with the
  // key id. Decrypt relies on this form: it takes the key from the session key and then decodes
  // the base64 itself.
  out.EncryptedData =
      ferrox::EncodeBase64(ferrox::symmetric::EncryptAES2(sharing.Key(), ferrox::AsBytes(data), random));
  // Here the sharing key becomes the entry key: encrypted for the account, it lets Decrypt open
  // the entry data without looking up the sharing key by its id.
  out.SessionKey = account.Encrypt(sharing.Key());
  out.Type = "file";
  out.Xref = e.Xref;
  return out;
}

}  // namespace

MedicalRecordEntry DecryptedMedicalRecordEntry::Encrypt(const Encrypter& account, ferrox::ByteView sharingKey,
                                                        const std::string& sharingKeyID,
                                                        const ferrox::RandomSource& random) const {
  const ferrox::AES2Encryption sharing(sharingKeyID, ferrox::Bytes(sharingKey.begin(), sharingKey.end()));
  // The chunks are encrypted before the name and the data, so they draw on the random source
  // first. With a repeatable source, another order would give other texts.
  std::vector<EncryptedFileChunk> chunks;
  chunks.reserve(FileChunks.size());
  for (const FileChunk& chunk : FileChunks) {
    // The ";" ends each encrypted text and is part of the chunk. FileChunkBody adds the same mark,
    // so both ways of uploading send the same form.
    chunks.push_back({sharing.Encrypt(chunk.ChunkData.View(), random) + ";", chunk.Position});
  }
  MedicalRecordEntry out = EncryptEntry(*this, account, sharing, random);
  out.EncryptedFileData.EncryptedFileChunks = std::move(chunks);
  return out;
}

MedicalRecordEntry DecryptedMedicalRecordEntry::EncryptWithoutChunks(const Encrypter& account,
                                                                     ferrox::ByteView sharingKey,
                                                                     const std::string& sharingKeyID,
                                                                     const ferrox::RandomSource& random) const {
  const ferrox::AES2Encryption sharing(sharingKeyID, ferrox::Bytes(sharingKey.begin(), sharingKey.end()));
  // The name, the data and the session key come from the same helper as in Encrypt, so a change
  // there affects both.
  return EncryptEntry(*this, account, sharing, random);
}

std::string EncryptedFileMetadata(ferrox::ByteView sharingKey, const std::string& sharingKeyID,
                                  const DecryptedMedicalRecordEntry& entry, const ferrox::RandomSource& random) {
  EncryptedFileMetaData meta;
  meta.FileName = entry.AttachmentFilename;
  meta.FileSize = entry.AttachmentSize;
  meta.FileType = entry.AttachmentFiletype;
  meta.FileDescription = entry.Description;
  const ferrox::AES2Encryption sharing(sharingKeyID, ferrox::Bytes(sharingKey.begin(), sharingKey.end()));
  // The encoded JSON is a temporary that lives until this statement ends. Keeping only its byte
  // view for a later statement would leave the view dangling.
  return sharing.Encrypt(ferrox::AsBytes(util::json::Encode(meta)), random);
}

// ---- Upload bodies and answers ----

void to_json(Json& j, const MedicalRecordEntryParams& p) {
  j = Json::object();
  Put(j, "entry", p.entry);
}

void to_json(Json& j, const FileChunkParams& p) {
  Json chunk = Json::object();
  // Room for both members first: growing the member list would copy the
  // chunk text (megabytes) again.
  chunk.get_ref<Json::object_t&>().reserve(2);
  Put(chunk, "encrypted_data", p.chunk.ChunkData);
  Put(chunk, "position", p.chunk.Position);
  j = Json::object();
  // Moved in, because a copy would duplicate the chunk text.
  j["chunk"] = std::move(chunk);
}

namespace {

// Together with EndChunkBody this has to spell what to_json writes for FileChunkParams: the same
// names, encrypted_data before position, and no spaces. A change to one form needs the same change
// in the other.
constexpr std::string_view kChunkBodyStart = R"({"chunk":{"encrypted_data":)";

void EndChunkBody(std::string& out, int position) {
  out += R"(,"position":)";
  // A 32-bit int needs at most 11 characters, as in -2147483648, so the conversion cannot run out
  // of room. to_chars writes no terminating zero, hence the append by range.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, position).ptr;
  out.append(digits, end);
  out += "}}";
}

}  // namespace

std::string FileChunkBody(const EncryptedFileChunk& chunk) {
  std::string out;
  // An eighth extra leaves room for escapes, and the 40 covers the two quotes, the 12 characters
  // of the position member's name, up to 11 digits and the two braces, 27 in all. A text with more
  // escapes still comes out right, but the string has to grow.
  util::ReserveLarge(out, kChunkBodyStart.size() + chunk.ChunkData.size() + chunk.ChunkData.size() / 8 + 40);
  out += kChunkBodyStart;
  util::json::AppendDumpedString(out, chunk.ChunkData);
  EndChunkBody(out, chunk.Position);
  return out;
}

std::string FileChunkBody(const ferrox::AES2Encryption& sharing, const FileChunk& chunk,
                          const ferrox::RandomSource& random) {
  const ferrox::ByteView data = chunk.ChunkData.View();
  // The text is "AES2:", the key id, ":" and base64: written as it stands
  // into the JSON string unless the key id needs escaping there.
  if (util::PlainASCIIPrefix(sharing.ID()) != sharing.ID().size()) {
    // Encrypts into a separate string first, so that the other overload can escape the key id.
    // This costs one more copy of the chunk text, but the body has the same form.
    return FileChunkBody(EncryptedFileChunk{sharing.Encrypt(data, random) + ";", chunk.Position});
  }
  std::string out;
  // The text needs no escaping here, so its exact size is enough and no eighth is added. The 40
  // also covers the ";".
  util::ReserveLarge(out, kChunkBodyStart.size() + sharing.TextSize(data.size()) + 40);
  out += kChunkBodyStart;
  out += '"';
  sharing.AppendEncrypted(out, data, random);
  // The ";" belongs to the chunk text and therefore stands before the closing quote.
  out += ";\"";
  EndChunkBody(out, chunk.Position);
  return out;
}

void to_json(Json& j, const FileParams& p) {
  Json file = Json::object();
  Put(file, "encrypted_name", p.encrypted_name);
  Put(file, "encrypted_meta_data", p.encrypted_meta_data);
  j = Json::object();
  Put(j, "chunk_ids", p.chunk_ids);
  j["file"] = std::move(file);
}

void from_json(const Json& j, FileChunkResult& r) { ReadMember(j, "id", r.id); }

void from_json(const Json& j, FileResult& r) { ReadMember(j, "id", r.id); }

void from_json(const Json&, MedicalRecordEntryResult&) {}

void from_json(const Json& j, FileChunkIDsResult& r) { ReadMember(j, "chunk_ids", r.chunk_ids); }

void from_json(const Json& j, FileChunkDataResult& r) { ReadMember(j, "data", r.data); }

// ---- Change feed ----

void from_json(const Json& j, MedicalRecordAuditEntry& e) {
  ReadMember(j, "id", e.id);
  ReadMember(j, "lsn", e.lsn);
  ReadMember(j, "event", e.event);
  // A change without "data" is accepted and keeps id 0 and an empty xref.
  if (const Json* data = util::json::Find(j, "data"); data != nullptr) {
    try {
      ReadMember(*data, "id", e.data.id);
      ReadMember(*data, "xref", e.data.xref);
    } catch (const Error& err) {
      // The inner error knows only the member below "data", so the outer name is put in front;
      // otherwise a bad "id" here would read like a bad id of the change itself.
      throw errors::WithCause(fmt::format("member \"data\": {}", err.Text()), err);
    }
  }
}

void from_json(const Json& j, MedicalRecordUpdatedAfterResult& r) { ReadMember(j, "changes", r.changes); }

void from_json(const Json& j, AuditEntryAppointment& a) {
  ReadMember(j, "appointment_xref", a.AppointmentXref);
  ReadMember(j, "encounter_xref", a.EncounterXref);
}

void from_json(const Json& j, MedicalRecordAuditEntryResult& r) {
  // Entry and patient are optional, and FileDataGetter later decides by their presence whether a
  // file can be read.
  ReadMember(j, "entry", r.entry);
  ReadMember(j, "patient", r.patient);
  ReadMember(j, "appointments", r.appointments);
  ReadMember(j, "virus_scan_result", r.virus_scan_result);
}

// Builds the function without fetching anything. A change with no entry gets one that returns no
// stream, so callers can call the result without testing for an entry first.
GetFileDataFunc FileDataGetter(const MedicalRecordAuditEntryResult& detail, EntryChunkIDsFunc chunkIDs,
                               EntryChunkTextFunc chunkText) {
  if (!detail.entry) {
    return [](const util::Context&, const DecryptStringFunc&) -> std::optional<FileReader> { return std::nullopt; };
  }
  // A missing patient is no error yet: the empty id is kept, and RequireEntryIDs throws once the
  // file is asked for. Reading the change itself thus still succeeds.
  const Identifier patientID = detail.patient ? detail.patient->ID : Identifier();
  const Identifier entryID = detail.entry->ID;
  // The ids are captured by value and the functions moved in, so the result does not depend on
  // detail, which may be gone by the time of the call.
  return [patientID, entryID, chunkIDs = std::move(chunkIDs), chunkText = std::move(chunkText)](
             const util::Context& ctx, const DecryptStringFunc& decrypt) -> std::optional<FileReader> {
    // Checked on each call and before any request, since the ids form part of the paths.
    RequireEntryIDs(patientID, entryID);
    // The two inner functions add the patient and entry ids to what DecryptData asks for, first
    // the list of chunk ids and then the text by chunk id. They refer to values held in this
    // closure, which must outlive their use.
    return chunkedfile::DecryptData(
        ctx, [&](const util::Context& c) { return chunkIDs(c, patientID, entryID); },
        [&](const util::Context& c, const std::string& id) { return chunkText(c, patientID, entryID, id); }, decrypt,
        fmt::format("medical record entry {}", util::Quote(entryID.String())));
  };
}

}  // namespace varnel::trelvo::api
