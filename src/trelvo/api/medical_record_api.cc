// The medical-record operations of a signed-in account: the uploads of
// file chunks, files and entries, the medical-record feed, and the reading
// of a stored file's chunks.
#include "trelvo/api/api.h"
#include "trelvo/api/medical_record.h"
#include "trelvo/api/medical_record_internal.h"

namespace varnel::trelvo::api {

// Takes a chunk that is already encrypted, so no key is passed. It posts to the same template as
// the overload below; the two differ only in how FileChunkBody is built.
FileChunkResult AuthenticatedTrelvoAPI::PostFileChunk(const Context& ctx, const EncryptedFileChunk& chunk) {
  return postJSON<FileChunkResult>(ctx, kPostFileChunkTemplate, {}, util::rest::Body::Written(FileChunkBody(chunk)));
}

// The encryption is handed to FileChunkBody together with the chunk, so the caller passes the
// chunk before encryption and must not encrypt it first.
FileChunkResult AuthenticatedTrelvoAPI::PostFileChunk(const Context& ctx, const FileChunk& chunk,
                                                      const ferrox::AES2Encryption& sharing) {
  return postJSON<FileChunkResult>(ctx, kPostFileChunkTemplate, {},
                                   util::rest::Body::Written(FileChunkBody(sharing, chunk)));
}

// Nothing is encrypted here: the name and the metadata must arrive as encrypted text. The chunk
// ids are passed on in the order given, and an empty list is not refused at this point.
FileResult AuthenticatedTrelvoAPI::PostFile(const Context& ctx, const std::vector<std::string>& chunkIDs,
                                            const std::string& encryptedName, const std::string& encryptedMetaData) {
  return postJSON<FileResult>(ctx, kPostFileTemplate, {}, FileParams{chunkIDs, encryptedName, encryptedMetaData});
}

MedicalRecordEntryResult AuthenticatedTrelvoAPI::PostMedicalRecordEntry(const Context& ctx, const Identifier& patientID,
                                                                        const MedicalRecordEntry& entry) {
  // Runs before the path is built, so an entry without a patient fails with ErrEntryWithoutPatient
  // and no request goes out.
  RequirePatientID(patientID);
  // Nothing of the answer is used, so it is not read.
  api_.client_.PostJSON(ctx, kPostMedicalRecordEntryTemplate,
                        {{"practice", practiceURI()}, {"patient_id", pathValue("patient id", patientID.String())}},
                        MedicalRecordEntryParams{entry});
  // The result is a default one and carries nothing from the platform, so callers cannot learn
  // anything about the stored entry from it.
  return {};
}

std::vector<MedicalRecordAuditEntry> AuthenticatedTrelvoAPI::GetMedicalRecordUpdatedAfter(const Context& ctx,
                                                                                          const std::string& lsn) {
  // The feed and the audit request fill "practice" from practiceID(), while the requests on a
  // patient's entries use practiceURI(). Keep the two apart when adding a request.
  return getJSON<MedicalRecordUpdatedAfterResult>(ctx, kGetMedicalRecordUpdatedAfterTemplate,
                                                  {{"practice", practiceID()}, {"lsn", lsn}})
      .changes;
}

MedicalRecordAuditEntryResult AuthenticatedTrelvoAPI::GetMedicalRecordAudit(const Context& ctx,
                                                                            const Identifier& changeID) {
  // The answer must be read before the getter is built, because FileDataGetter works from the
  // patient and entry in detail. No chunk is requested here; that waits until a caller invokes
  // GetFileData.
  auto detail = getJSON<MedicalRecordAuditEntryResult>(
      ctx, kGetMedicalRecordAuditTemplate,
      {{"practice", practiceID()}, {"id", pathValue("change id", changeID.String())}});
  // The client lives as long as the account, longer than any change it
  // hands out.
  detail.GetFileData = FileDataGetter(
      detail,
      [this](const util::Context& c, const Identifier& patientID, const Identifier& entryID) {
        // Uses the context of the getter's own call, not ctx, which belongs to the request already
        // finished when the getter runs. Only the client pointer is captured.
        return GetMedicalRecordEntryFileChunks(c, patientID, entryID);
      },
      [this](const util::Context& c, const Identifier& patientID, const Identifier& entryID,
             const std::string& chunkID) { return GetMedicalRecordEntryFileChunk(c, patientID, entryID, chunkID); });
  return detail;
}

std::vector<std::string> AuthenticatedTrelvoAPI::GetMedicalRecordEntryFileChunks(const Context& ctx,
                                                                                 const Identifier& patientID,
                                                                                 const Identifier& entryID) {
  // Both ids are part of the path, so either one being empty throws before the request.
  RequireEntryIDs(patientID, entryID);
  return getJSON<FileChunkIDsResult>(ctx, kGetMedicalRecordEntryFileChunksTemplate,
                                     {{"practice", practiceURI()},
                                      {"patient_id", pathValue("patient id", patientID.String())},
                                      {"entry_id", pathValue("entry id", entryID.String())}})
      .chunk_ids;
}

// Gives one chunk's text still encrypted; the getter built in GetMedicalRecordAudit passes it on
// for decryption. The chunk id is one of those that GetMedicalRecordEntryFileChunks lists for the
// same entry.
std::string AuthenticatedTrelvoAPI::GetMedicalRecordEntryFileChunk(const Context& ctx, const Identifier& patientID,
                                                                   const Identifier& entryID,
                                                                   const std::string& chunkID) {
  RequireEntryIDs(patientID, entryID);
  return getJSON<FileChunkDataResult>(ctx, kGetMedicalRecordEntryFileChunkTemplate,
                                      {{"practice", practiceURI()},
                                       {"patient_id", pathValue("patient id", patientID.String())},
                                       {"entry_id", pathValue("entry id", entryID.String())},
                                       {"id", pathValue("chunk id", chunkID)}})
      .data;
}

}  // namespace varnel::trelvo::api
