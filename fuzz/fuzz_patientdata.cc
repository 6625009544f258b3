// Decrypted patient attributes: any input either fails cleanly or reads to
// attributes and other keys whose written form reads back with the same
// other keys, and whose written form is stable from the second round on,
// so repeated decryption and encryption changes nothing more.
//
// Other keys that differ from an attribute's key only in case are left out
// of the check: they stand beside the attribute when written, and once the
// attribute is empty (and so not written) the next read takes them for it,
// which is how attribute keys are matched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "trelvo/api/patient.h"
#include "util/ascii.h"
#include "util/errors.h"

namespace {

using namespace varnel::trelvo::api;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_patientdata: %s\n", what);
  std::abort();
}

bool FoldsToAnAttribute(const OtherDecryptedFields& other) {
  static constexpr std::string_view kKeys[] = {
      "last_name",        "first_name",        "title", "born_on", "street", "city",  "zip",      "gender", "comment",
      "insurance_number", "insurance_company", "phone", "mobile",  "fax",    "email", "homepage", "country"};
  for (const auto& [key, value] : other) {
    for (auto k : kKeys) {
      if (varnel::util::EqualFold(key, k)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PatientData attributes;
  OtherDecryptedFields other;
  try {
    UnmarshalDecryptedDataToPatientData(text, attributes, other);
  } catch (const varnel::Error&) {
    return 0;
  }
  const std::string written = MarshalDecryptedData(attributes, other);
  if (FoldsToAnAttribute(other)) return 0;
  auto round = [&](const std::string& in, OtherDecryptedFields& rest) {
    PatientData again;
    try {
      UnmarshalDecryptedDataToPatientData(in, again, rest);
    } catch (const varnel::Error&) {
      Check(false, "written attributes do not read back");
    }
    return MarshalDecryptedData(again, rest);
  };
  OtherDecryptedFields second, third;
  const std::string rewritten = round(written, second);
  Check(second == other, "other keys changed");
  Check(round(rewritten, third) == rewritten, "written form changed after the first round");
  Check(third == other, "other keys changed");
  return 0;
}
