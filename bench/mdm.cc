// Documents in MDM T02 messages: the base64 step alone both ways, and the
// whole way of a 5 MiB document, out (entry to HL7 text) and in (HL7 text
// to entry with its upload chunks). Bytes/s count document bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api-adapter/mdm/mdm.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "util/base64.h"

namespace {

using namespace varnel;
using api_adapter::mdm::kChunkSize;

// Fills n bytes from a shift-and-xor generator with a fixed seed, so every run measures the same
// data. The state must start non-zero: from zero, each shift and xor would give zero again and the
// document would be all zero bytes.
std::vector<std::uint8_t> Document(size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Takes bits 32 to 39 of the 64-bit state and drops the rest.
    b = static_cast<std::uint8_t>(x >> 32);
  }
  return out;
}

// Built on the first call and then shared by reference, so the benchmarks work on the same bytes.
// Its length follows kChunkSize, which is why the byte counts below use size() instead of a
// literal.
const std::vector<std::uint8_t>& FiveMiB() {
  static const std::vector<std::uint8_t> doc = Document(kChunkSize);
  return doc;
}

hl7::authority::IdentifierAuthorities Authorities() {
  return {.ExternalPatientAuthoritySystems = {},
          .TrelvoPatientIdAuthority = {"", "app.trelvo.com", "DNS"},
          .TrelvoAppointmentAuthority = {"TRELVO-APPT", "", ""},
          .ExternalAppointmentAuthority = {{"IMED", "", ""}, hl7::xrefPrefix::XrefPrefix::New("P")}};
}

trelvo::api::DecryptedPatient Patient() {
  trelvo::api::DecryptedPatient p;
  p.ID = "4711";
  p.Xref = "K-77";
  p.LastName = "Muster";
  p.FirstName = "Erika";
  p.BornOn = "1980-01-01";
  return p;
}

trelvo::api::DecryptedMedicalRecordEntry Entry() {
  trelvo::api::DecryptedMedicalRecordEntry e;
  e.ID = "e-1";
  e.Xref = "X-1";
  e.AttachmentFilename = "scan.pdf";
  e.AttachmentFiletype = "application/pdf";
  e.Description = "Scan";
  // Runs whenever the file data is asked for and makes a new reader over the shared document each
  // time, so one entry can serve every iteration.
  e.GetDecryptedFileData = [](const util::Context&) -> std::optional<trelvo::api::FileReader> {
    return trelvo::api::FileReader(FiveMiB());
  };
  return e;
}

hl7::msh::Configuration Factory() {
  hl7::msh::Configuration c;
  // A constant id keeps the generated messages alike from one iteration to the next.
  c.MessageIDGenerator = [] { return "MSG-1"; };
  c.Version = "2.5";
  return c;
}

void BM_Base64Encode(benchmark::State& state) {
  const auto& doc = FiveMiB();
  for (auto _ : state) benchmark::DoNotOptimize(util::EncodeBase64(doc));
  // Counts the raw bytes, not the base64 text, which is a third longer; encoding and decoding
  // rates can thus be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = util::EncodeBase64(FiveMiB());
  for (auto _ : state) benchmark::DoNotOptimize(util::DecodeBase64(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FiveMiB().size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

// The same text as lines of 76 characters, as mail-style encoders write it.
void BM_Base64DecodeLines(benchmark::State& state) {
  const std::string flat = util::EncodeBase64(FiveMiB());
  std::string text;
  // 76 characters are 19 whole base64 groups, so no line break splits a group. append stops at the
  // end of flat: for 5 MiB, 6990508 characters give 91980 full lines and a last one of 28.
  for (size_t i = 0; i < flat.size(); i += 76) text.append(flat, i, 76).append("\r\n");
  for (auto _ : state) benchmark::DoNotOptimize(util::DecodeBase64(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FiveMiB().size()));
}
BENCHMARK(BM_Base64DecodeLines)->Unit(benchmark::kMillisecond);

void BM_MDMT02Out(benchmark::State& state) {
  const auto patient = Patient();
  const auto entry = Entry();
  const auto factory = Factory();
  const auto authorities = Authorities();
  for (auto _ : state) {
    // Building the message and encoding it are both timed; the inputs are made once before the
    // loop.
    const hl7::Message m =
        api_adapter::mdm::ToMDMT02Message(util::Context(), factory, &patient, entry, nullptr, authorities);
    benchmark::DoNotOptimize(hl7::writer::DefaultEncoder.Encode(m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FiveMiB().size()));
}
BENCHMARK(BM_MDMT02Out)->Unit(benchmark::kMillisecond);

void BM_MDMT02In(benchmark::State& state) {
  const auto patient = Patient();
  // The input comes from the outgoing path, made once and untimed, so a change there also changes
  // what is measured here.
  const std::string text = hl7::writer::DefaultEncoder.Encode(
      api_adapter::mdm::ToMDMT02Message(util::Context(), Factory(), &patient, Entry(), nullptr, Authorities()));
  const auto authorities = Authorities();
  for (auto _ : state) {
    // Parsing belongs to the measured way in, so it is repeated in every iteration.
    const hl7::Message m = hl7::parser::ParseMessage(text);
    benchmark::DoNotOptimize(api_adapter::mdm::FromMDMMessage(m, authorities));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FiveMiB().size()));
}
BENCHMARK(BM_MDMT02In)->Unit(benchmark::kMillisecond);

}  // namespace
