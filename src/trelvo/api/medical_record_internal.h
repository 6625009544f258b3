// The steps of a medical-record entry's decryption and the file getter of
// a change, kept inside the platform client.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "trelvo/api/medical_record.h"

namespace varnel::trelvo::api {

// Throws ErrEntryWithoutPatient for an empty patient id.
void RequirePatientID(const Identifier& patientID);
// Throws ErrEntryWithoutPatient or ErrEntryWithoutID for an empty id.
void RequireEntryIDs(const Identifier& patientID, const Identifier& entryID);

// Reads decrypted entry data: the four keys (exact, then without regard to
// ASCII case), null leaving a field empty, other keys ignored; the literal
// null gives empty data. Errors name the member or offset, never a value.
MedicalRecordEntryData ReadMedicalRecordEntryData(std::string_view plain);

// Reads decrypted file metadata after removing invalid UTF-8 and every
// control character (U+0000 to U+001F, U+007F) from the text. The literal
// null counts as empty metadata. Errors as for the entry data.
EncryptedFileMetaData ReadEncryptedFileMetaData(std::string_view plain);

// The text with invalid UTF-8 sequences and control characters removed.
std::string CleanDecryptedText(std::string_view plain);

// The entry key from its decrypted bytes: up to 32 bytes are the key; a
// longer one is UTF-8 text, rebuilt as one byte per character from the low
// 8 bits of its code (an invalid byte counts as U+FFFD, giving 0xFD).
ferrox::Bytes RebuildEntryKey(ferrox::Bytes decrypted);

// The requests behind a stored file: the chunk ids of an entry, and the
// encrypted text of one chunk.
using EntryChunkIDsFunc = std::function<std::vector<std::string>(const util::Context&, const Identifier& patientID,
                                                                 const Identifier& entryID)>;
using EntryChunkTextFunc = std::function<std::string(const util::Context&, const Identifier& patientID,
                                                     const Identifier& entryID, const std::string& chunkID)>;

// The file getter of a change: no stream and no error without an entry;
// otherwise, when called, the entry's file read with chunkedfile's
// DecryptData through the two requests (patient id of "patient", entry id
// of "entry"). A change whose entry lacks either id fails when the getter
// is called, before any request.
GetFileDataFunc FileDataGetter(const MedicalRecordAuditEntryResult& detail, EntryChunkIDsFunc chunkIDs,
                               EntryChunkTextFunc chunkText);

}  // namespace varnel::trelvo::api
