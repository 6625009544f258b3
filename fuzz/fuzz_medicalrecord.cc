// Decrypted medical-record texts: entry data, file metadata and form XML.
// Any input either fails with an Error or reads to values whose written
// form reads back to the same values; chunk texts split into pieces that
// join back to the text without its outer separators.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trelvo/api/form_internal.h"
#include "trelvo/api/medical_record_internal.h"
#include "trelvo/chunkedfile/chunkedfile_internal.h"
#include "util/errors.h"
#include "util/json/json.h"

namespace {

using namespace varnel::trelvo;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_medicalrecord: %s\n", what);
  std::abort();
}

template <class T, class Read>
void RoundTrip(std::string_view text, Read read) {
  T first;
  try {
    first = read(text);
  } catch (const varnel::Error&) {
    return;
  }
  T again;
  try {
    again = read(varnel::util::json::Encode(first));
  } catch (const varnel::Error&) {
    Check(false, "written values do not read back");
  }
  Check(again == first, "written values read back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<api::MedicalRecordEntryData>(text, api::ReadMedicalRecordEntryData);
  RoundTrip<api::EncryptedFileMetaData>(text, api::ReadEncryptedFileMetaData);
  try {
    api::ReadFormValues(text);
  } catch (const varnel::Error& e) {
    Check(e.Text() == "api/form: error decoding form data xml", "unexpected form error text");
  }
  std::string joined;
  for (std::string_view piece : chunkedfile::SplitChunkText(text)) {
    Check(piece.find(';') == std::string_view::npos, "a chunk piece holds a separator");
    if (!joined.empty()) joined += ';';
    joined += piece;
  }
  std::string_view inner = text;
  while (!inner.empty() && inner.front() == ';') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == ';') inner.remove_suffix(1);
  Check(joined == inner, "chunk pieces do not join back to the chunk text");
  return 0;
}
