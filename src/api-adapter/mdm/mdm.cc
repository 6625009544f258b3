/*
 * Converts medical documents between the platform's records and HL7 MDM messages. Outgoing,
 * ToMDMT02Message reads the whole file through the entry's reader and puts it as Base64 into one
 * OBX, next to the patient and the document's TXA. Incoming, FromMDMMessage takes the patient from
 * PID, lets extractDocumentData check and decode the OBX, and hands the bytes on in chunks. The
 * decoded bytes sit behind a shared pointer, so cutting them into chunks starts from a single
 * buffer.
 */
#include "api-adapter/mdm/mdm.h"

#include <algorithm>
#include <utility>

#include "api-adapter/mdm/mdm_internal.h"
#include "api-adapter/patient/pid.h"
#include "hl7/types/dtm/dtm.h"
#include "util/base64.h"
#include "util/errors.h"

namespace varnel::api_adapter::mdm {

namespace {

using hl7::Segment;
namespace dtm = hl7::types::dtm;

// Written to TXA-2 when the entry names neither a document request type nor a form type.
constexpr std::string_view kDefaultDocumentType = "trelvoDefaultType";

Segment NewSegment(std::string_view type) {
  Segment s;
  s.At(0).SetString(std::string(type));
  return s;
}

// The text at a position, without copying it (documents are megabytes);
// none when the position does not exist. Valid while the message is.
std::optional<std::string_view> TextAt(const Segment& s, int field, int repetition, int component, int subcomponent) {
  // Field 0 is the segment type, so fields count from 0 as stored. Repetitions, components and
  // subcomponents count from 1, which is why they are compared with > and lowered by one for the
  // index.
  if (field < 0 || repetition < 1 || component < 1 || subcomponent < 1) return std::nullopt;
  if (static_cast<size_t>(field) >= s.size()) return std::nullopt;
  const hl7::Field& f = s[static_cast<size_t>(field)];
  if (static_cast<size_t>(repetition) > f.size()) return std::nullopt;
  const hl7::Repetition& r = f[static_cast<size_t>(repetition - 1)];
  if (static_cast<size_t>(component) > r.size()) return std::nullopt;
  const hl7::Component& c = r[static_cast<size_t>(component - 1)];
  if (static_cast<size_t>(subcomponent) > c.size()) return std::nullopt;
  return c[static_cast<size_t>(subcomponent - 1)].View();
}

// Copies the first repetition's text and turns a missing position into an empty string. Callers
// that must tell missing from empty use TextAt.
std::string Text(const Segment& s, int field, int component) {
  return std::string(TextAt(s, field, 1, component, 1).value_or(""));
}

// The characters of a MIME token: printable ASCII without blanks and separators. Taking an
// unsigned char makes bytes from 0x80 up fail the upper bound; as negative values they would fall
// under the lower one by accident.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// The token at the start of text; text keeps the rest.
std::string_view ConsumeToken(std::string_view& text) {
  size_t n = 0;
  while (n < text.size() && IsTokenChar(static_cast<unsigned char>(text[n]))) ++n;
  // Empty if text starts with a non-token character; text is then unchanged. The view points into
  // the caller's buffer.
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

}  // namespace

// Drops parameters and outer blanks, lowers the case and checks the form: " Application/PDF;
// name=x" gives "application/pdf". "image/" and "a/b/c" give an empty string.
std::string MediaType(std::string_view filetype) {
  std::string_view base = filetype.substr(0, filetype.find(';'));
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const size_t first = base.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "";
  base = base.substr(first, base.find_last_not_of(kBlanks) - first + 1);
  std::string lower(base);
  for (char& c : lower) {
    // ASCII only, so the result does not depend on the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  std::string_view rest = lower;
  if (ConsumeToken(rest).empty()) return "";
  // A single token without a slash, such as "pdf", is returned as it is. Callers that need type
  // and subtype must look for the slash themselves.
  if (rest.empty()) return lower;
  if (rest.front() != '/') return "";
  rest.remove_prefix(1);
  if (ConsumeToken(rest).empty() || !rest.empty()) return "";
  return lower;
}

// Builds the segments one by one and puts them in order only at the end, because the visit step
// still writes into TXA. It throws, and returns no partial message, if the patient or the file
// reader is missing.
hl7::Message ToMDMT02Message(const util::Context& ctx, const hl7::msh::Factory& factory,
                             const trelvo::api::DecryptedPatient* patient,
                             const trelvo::api::DecryptedMedicalRecordEntry& entry,
                             const trelvo::api::AuditEntryAppointment* appointment,
                             const hl7::authority::IdentifierAuthorities& authorities, const util::Clock& clock) {
  // PID cannot be written without the patient; nothing is sent then.
  if (patient == nullptr) throw Error("mdm: patient is missing");

  Segment msh = factory.MSH("MDM", "T02", "MDM_T02");

  Segment evn = NewSegment("EVN");
  evn.At(1).SetString("T02");
  evn.At(2).SetString(dtm::New(clock.Now().Local(), dtm::PrecisionSecond).StringWithoutTZ());

  const std::string created =
      entry.CreatedAt ? dtm::New(*entry.CreatedAt, dtm::PrecisionMinute).StringWithoutTZ() : std::string();
  std::string entryDate;
  // A calendar date without a time: it is set to midnight in the local zone and cut to the day, so
  // no zone conversion can move it to a neighbouring day.
  if (entry.EntryDate) {
    const auto& d = *entry.EntryDate;
    entryDate =
        dtm::New(util::Time::FromCivil(d.year, d.month, d.day, 0, 0, 0, 0, util::Zone::Local()), dtm::PrecisionDay)
            .StringWithoutTZ();
  }

  Segment pid = patient::ToPID(*patient, std::nullopt, authorities.TrelvoPatientIdAuthority,
                               authorities.ExternalPatientAuthoritySystems);

  // The first non-empty one counts: document request type, form type, then the default.
  std::string documentType = entry.DocumentRequestTypeXref;
  if (documentType.empty()) documentType = entry.FormTypeXref;
  if (documentType.empty()) documentType = kDefaultDocumentType;

  Segment txa = NewSegment("TXA");
  txa.At(1).SetString("1");
  txa.At(2).SetString(documentType);
  txa.At(3).SetString("AP");
  txa.At(4).SetString(entryDate);
  txa.At(6).SetString(created);
  // A reference into txa, used up before At(16) below, which may grow the segment and move its
  // fields. The platform's id goes into the first repetition, the entry's cross-reference into the
  // second.
  hl7::Field& documentNumber = txa.At(12);
  documentNumber.At(1).At(1).SetString(entry.ID.String());
  documentNumber.At(1).At(2).SetString("trelvo");
  documentNumber.At(2).At(1).SetString(entry.Xref);
  txa.At(16).SetString(entry.AttachmentFilename);
  txa.At(25).SetString(entry.Description);

  // An entry without a way to its file is a fault of the caller, not an
  // empty document.
  if (!entry.GetDecryptedFileData) throw Error("mdm: file data reader is missing");
  // Two separate conditions share one message: the entry has no function to open its file, or the
  // function returns no reader.
  std::optional<trelvo::api::FileReader> reader = entry.GetDecryptedFileData(ctx);
  if (!reader) throw Error("mdm: file data reader is missing");
  const std::vector<std::uint8_t> document = reader->ReadAll();

  const std::string mediaType = MediaType(entry.AttachmentFiletype);
  Segment obx = NewSegment("OBX");
  obx.At(1).SetString("1");
  obx.At(2).SetString("ED");
  hl7::Repetition& value = obx.At(5).At(1);
  // Only a full type/subtype is written; a bare token or an unreadable type leaves the component
  // empty.
  if (mediaType.find('/') != std::string::npos) value.At(2).SetString(mediaType);
  value.At(4).SetString("Base64");
  value.At(5).SetString(util::EncodeBase64(document));
  obx.At(14).SetString(entryDate);

  std::optional<Segment> pv1;
  if (appointment != nullptr) {
    const auto& external = authorities.ExternalAppointmentAuthority;
    // The appointment reference counts as the other system's only with the configured prefix. With
    // a prefix "A-", "A-17" puts 17 into TXA-14; without the prefix TXA-14 stays empty, and PV1 is
    // written only if there is an encounter reference.
    const auto removed = external.Prefix.RemovePrefix(appointment->AppointmentXref);
    if (removed.found || !appointment->EncounterXref.empty()) {
      pv1 = NewSegment("PV1");
      pv1->At(1).SetString("1");
      pv1->At(2).SetString("U");
      pv1->At(19).SetString(appointment->EncounterXref);
      if (removed.found) txa.At(14).At(1) = external.Authority.EntityIdentifier(removed.rest);
    }
  }

  // PV1 goes between PID and TXA although it was built last, which is why it waited in an
  // optional.
  hl7::Message message;
  message.push_back(std::move(msh));
  message.push_back(std::move(evn));
  message.push_back(std::move(pid));
  if (pv1) message.push_back(std::move(*pv1));
  message.push_back(std::move(txa));
  message.push_back(std::move(obx));
  return message;
}

// Positions count from 1 and the last chunk takes the remainder: a document one byte longer than
// two chunks gives positions 1, 2 and 3, the third with one byte. A null or empty document gives
// no chunks.
std::vector<trelvo::api::FileChunk> byteArrayToChunks(const std::shared_ptr<const Document>& document) {
  std::vector<trelvo::api::FileChunk> chunks;
  const size_t size = document ? document->size() : 0;
  int position = 1;
  for (size_t offset = 0; offset < size; offset += kChunkSize) {
    chunks.push_back({trelvo::api::SharedBytes(document, offset, std::min(kChunkSize, size - offset)), position++});
  }
  return chunks;
}

metadata documentMetadata(const hl7::Message& message) {
  const auto txa = message.SegmentByType("TXA");
  if (!txa) throw Error("mdm: TXA segment is required but missing");
  // Only a position that does not exist is refused; a number that is present but empty passes and
  // gives an empty Xref.
  const auto number = TextAt(*txa, 12, 1, 1, 1);
  if (!number) throw Error("mdm: TXA-12 (Unique Document Number) is required");

  metadata out;
  out.Xref = std::string(*number);
  out.Title = Text(*txa, 25, 1);
  out.Filename = Text(*txa, 16, 1);
  const auto obx = message.SegmentByType("OBX");
  out.MimeType = Text(*obx, 5, 2);
  out.MimeSubType = Text(*obx, 5, 3);
  return out;
}

mdmDocument extractDocumentData(const hl7::Message& message) {
  mdmDocument out;
  out.metadata = documentMetadata(message);
  const auto obx = message.SegmentByType("OBX");
  if (!obx) throw Error("mdm: OBX sement is required");
  // Type and encoding are compared exactly, including case, so "base64" is refused as well.
  if (const std::string type = Text(*obx, 2, 1); type != "ED") {
    throw Error(fmt::format("mdm: unsupported data type in OBX-2: {}, supported types: ED", type));
  }
  if (const std::string encoding = Text(*obx, 5, 4); encoding != "Base64") {
    throw Error(fmt::format("mdm: unsupported data encoding in OBX-5-4: {}, must be 'Base64'", encoding));
  }
  // A view into the message, which avoids a second copy of the encoded text. A missing component
  // is decoded as empty text.
  const auto encoded = TextAt(*obx, 5, 1, 5, 1);
  try {
    out.data = std::make_shared<const Document>(util::DecodeBase64(encoded.value_or(std::string_view())));
  } catch (const Error& e) {
    // Keeps the decoder's error and adds the field it came from.
    throw errors::Wrap(e, "mdm: error decoding base64 from OBX-5-5");
  }
  return out;
}

// The patient is checked first, so a message without a usable PID fails before its document is
// decoded.
MDMDocument FromMDMMessage(const hl7::Message& message, const hl7::authority::IdentifierAuthorities& authorities) {
  auto found = patient::FromPID(message, authorities);
  if (!found.patient) throw Error("mdm: PID segment is required");
  mdmDocument document = extractDocumentData(message);

  MDMDocument out{std::move(*found.patient), {}};
  trelvo::api::DecryptedMedicalRecordEntry& e = out.entry;
  const metadata& m = document.metadata;
  // The chunks are given the shared pointer itself, so they do not depend on the local
  // mdmDocument, which ends with this function.
  e.FileChunks = byteArrayToChunks(document.data);
  e.Xref = m.Xref;
  e.Description = m.Title;
  e.AttachmentFilename = m.Filename;
  // The pointer is set here: extractDocumentData either fills it or throws.
  e.AttachmentSize = static_cast<int64_t>(document.data->size());
  // Needs both halves, "application" and "pdf" giving "application/pdf". If one is missing the
  // file type is not set.
  if (!m.MimeType.empty() && !m.MimeSubType.empty()) e.AttachmentFiletype = m.MimeType + "/" + m.MimeSubType;
  return out;
}

}  // namespace varnel::api_adapter::mdm
