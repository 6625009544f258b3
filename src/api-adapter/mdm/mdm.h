// Documents between HL7 and the platform's medical record: a medical-record
// entry with its file written as an MDM T02 message (document in OBX-5 as
// base64), and an incoming MDM T02 read into the patient to look up and an
// entry whose document is already cut into upload chunks.
#pragma once

#include <cstddef>

#include "hl7/authority/authority.h"
#include "hl7/message.h"
#include "hl7/msh/msh.h"
#include "trelvo/api/medical_record.h"
#include "trelvo/api/patient.h"
#include "util/clock.h"
#include "util/context.h"

namespace varnel::api_adapter::mdm {

// The size of an upload chunk: 5 MiB.
inline constexpr std::size_t kChunkSize = 5242880;

// The MDM T02 of an entry: MSH from the factory, EVN (now, local time), PID
// of the patient, PV1 when the appointment carries the other system's
// cross-reference or an encounter, TXA with the document's type, dates,
// ids, file name and description, and OBX with the document read through
// the entry's GetDecryptedFileData (ctx handed to it) in base64.
//
// Throws "mdm: patient is missing" without a patient, "mdm: file data
// reader is missing" when the entry has no way to its file (or it gives no
// stream), and the file reader's error unchanged.
hl7::Message ToMDMT02Message(const util::Context& ctx, const hl7::msh::Factory& factory,
                             const trelvo::api::DecryptedPatient* patient,
                             const trelvo::api::DecryptedMedicalRecordEntry& entry,
                             const trelvo::api::AuditEntryAppointment* appointment,
                             const hl7::authority::IdentifierAuthorities& authorities,
                             const util::Clock& clock = util::System());

struct MDMDocument {
  trelvo::api::DecryptedPatient patient;
  // Only Xref (TXA-12.1), Description (TXA-25.1), AttachmentFilename
  // (TXA-16.1), AttachmentSize, AttachmentFiletype (OBX-5.2/OBX-5.3 when
  // both are given) and FileChunks are set. The chunks share the decoded
  // document, which lives as long as any of them.
  trelvo::api::DecryptedMedicalRecordEntry entry;
};

// Reads an MDM T02. Throws, in the order checked: "mdm: PID segment is
// required", "mdm: TXA segment is required but missing", "mdm: TXA-12
// (Unique Document Number) is required", "mdm: OBX sement is required",
// "mdm: unsupported data type in OBX-2: ..., supported types: ED", "mdm:
// unsupported data encoding in OBX-5-4: ..., must be 'Base64'", "mdm: error
// decoding base64 from OBX-5-5: illegal base64 data at input byte N".
MDMDocument FromMDMMessage(const hl7::Message& message, const hl7::authority::IdentifierAuthorities& authorities);

}  // namespace varnel::api_adapter::mdm
