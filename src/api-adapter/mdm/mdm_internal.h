// The steps of reading an incoming document message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hl7/message.h"
#include "trelvo/api/medical_record.h"

namespace varnel::api_adapter::mdm {

using Document = std::vector<std::uint8_t>;

struct metadata {
  std::string Xref;         // TXA-12.1
  std::string Title;        // TXA-25.1
  std::string Filename;     // TXA-16.1
  std::string MimeType;     // OBX-5.2
  std::string MimeSubType;  // OBX-5.3
};

struct mdmDocument {
  mdm::metadata metadata;
  std::shared_ptr<const Document> data;  // never null
};

// Pieces of kChunkSize bytes from the start, the last one with the rest,
// positions from 1; no bytes give no chunks. The chunks are views that
// share the document.
std::vector<trelvo::api::FileChunk> byteArrayToChunks(const std::shared_ptr<const Document>& document);

metadata documentMetadata(const hl7::Message& message);

mdmDocument extractDocumentData(const hl7::Message& message);

// The media type of a file type as RFC 2045 reads it: the part before ";",
// trimmed and lower-cased, when it is a token or token/token; else empty.
std::string MediaType(std::string_view filetype);

}  // namespace varnel::api_adapter::mdm
