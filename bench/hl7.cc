// Parse (with character-set decoding) and encode of typical messages:
// a ~1 KB ADT A08, an SIU S12 with several resource segments, and an MDM
// T02 carrying a 4 MB base64 document; and the log form of the ADT and the
// MDM (what the service writes for every incoming message), built whole
// and handed on in pieces, also for an ORU whose OBX-5 is 16 MiB of the
// byte 0x01 (four bytes each in the log form), and that ORU's whole
// record in the text and JSON forms; and the log form of an ADT whose
// PID-5 is 8 MiB of a plain byte alternating with one that is escaped (a
// field separator, a control byte), and the JSON record of one whose
// PID-5 is 8 MiB of mostly plain text. Reports bytes/s, messages/s and heap
// allocations per message (and, for the log form, the bytes they take).
//
// `bench_hl7 --write_inputs=DIR` writes the measured messages to DIR
// (adt.hl7, siu.hl7, mdm.hl7) instead, so that another parser can be run
// on the same bytes (bench/peers/parse_compare.sh).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "hl7/charset/charset.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "util/logging/handlers.h"

namespace {

std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> allocated_bytes{0};

}  // namespace

// Counting replacements of the global allocation functions; kept out of
// line so that the compiler does not pair the malloc with a delete itself.
[[gnu::noinline]] void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace varnel::hl7;

std::string Latin1(const std::string& utf8) { return charset::Encode(charset::Iso8859_1, utf8); }

std::string ADT() {
  return Latin1(
      "MSH|^~\\&|HIS|KLINIKUM^1.2.276.0.76.3.1.1^ISO|TRELVO|PRAXIS|20240305101500+0100||ADT^A08^"
      "ADT_A01|MSG0000012345|P|2.5|||AL|NE|DE|8859/1\r"
      "EVN|A08|20240305101500+0100|||USER01^Schmidt^Eva\r"
      "PID|1||4711^^^KLINIKUM^PI~A123456789^^^AOK^NI~X9876^^^TRELVO^PI||Müller^Jürgen^Karl^^Dr.^^L||"
      "19650412|M|||Hauptstraße 5^^Köln^^50667^DE^H~Nebenweg 2a^^Bonn^^53111^DE^M||"
      "0221 123456^PRN^PH~^NET^Internet^j.mueller@example.org~0170 9876543^PRN^CP||de|M|RK|||||||"
      "Köln\r"
      "PD1|||Hausarztpraxis Dr. Weber^^12345\r"
      "NK1|1|Müller^Anna|SPO^Ehefrau|Hauptstraße 5^^Köln^^50667^DE|0221 123457\r"
      "PV1|1|I|STA1^101^2^KLINIKUM^^^^^Station 1||||1234^Arzt^Anna^^^Dr.|5678^Weber^Thomas|||"
      "||||||||V0001234^^^KLINIKUM^VN|||||||||||||||||||||||||20240301080000+0100|"
      "20240310120000+0100\r"
      "PV2|||^Kontrolle nach Operation||||||20240310\r"
      "IN1|1|AOK01^AOK Rheinland|104212505|AOK Rheinland Hamburg|Postfach 1^^Düsseldorf^^40001|||"
      "||||||||Müller^Jürgen|SEL|19650412\r"
      "OBX|1|ST|8302-2^Körpergröße^LN||182|cm|||||F\r"
      "OBX|2|ST|3141-9^Körpergewicht^LN||84|kg|||||F");
}

std::string SIU() {
  std::string m =
      "MSH|^~\\&|TRELVO|PRAXIS|HIS|KLINIKUM|20240305120000+0100||SIU^S12^SIU_S12|A1B2C3D4E5|P|2.5|"
      "||||DE|UNICODE UTF-8\r"
      "SCH|EV123456^TRELVO|FILL987^HIS||||ROUTINE^Routine-Termin|||30|min^Minuten|"
      "^^30^20240310090000+0100^20240310093000+0100|||||1234^Arzt^Anna||||1234^Arzt^Anna|||||"
      "BOOKED\r"
      "NTE|1||Patient bittet um Rückruf am Vortag\r"
      "PID|1||P42^^^TRELVO^PI~4711^^^KLINIKUM^PI||José^María^^^^^L||19800101|F|||Calle 1^^Madrid\r"
      "PV1|1|O|AMB1^^^KLINIKUM\r"
      "RGS|1|A\r"
      "AIS|1|A|CONSULT^Beratung^TRELVO|20240310090000+0100|||30|min\r";
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    m += "AIG|" + n + "|A|R" + n + "^Gerät " + n + "^TRELVO|DEVICE^Gerät|||20240310090000+0100|||30|min\r";
    m += "AIL|" + n + "|A|ROOM" + n + "^^^KLINIKUM^^^^^Raum " + n + "|ROOM^Raum|||20240310090000+0100|||30|min\r";
    m += "AIP|" + n + "|A|" + n + "234^Arzt^Anna^^^Dr.|PHYS^Ärztin|||20240310090000+0100|||30|min\r";
  }
  m.pop_back();
  return m;
}

std::string MDM() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string payload(4 << 20, 'A');
  uint32_t x = 12345;
  for (char& c : payload) {
    x = x * 1103515245 + 12345;
    c = alphabet[(x >> 16) & 63];
  }
  return "MSH|^~\\&|TRELVO|PRAXIS|HIS|KLINIKUM|20240305130000+0100||MDM^T02^MDM_T02|DOC7|P|2.5|"
         "||||DE|UNICODE UTF-8\r"
         "EVN|T02|20240305130000+0100\r"
         "PID|1||4711^^^KLINIKUM^PI||Müller^Jürgen\r"
         "PV1|1|O\r"
         "TXA|1|CN|AP|20240305130000+0100||||||||DOC7^TRELVO||||||AU\r"
         "OBX|1|ED|PDF^Befund||^application^pdf^Base64^" +
         payload + "||||||F";
}

void Report(benchmark::State& state, size_t bytes, uint64_t allocs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

void Parse(benchmark::State& state, const std::string& bytes) {
  uint64_t before = allocations.load();
  for (auto _ : state) {
    Message m = parser::ParseMessage(bytes);
    benchmark::DoNotOptimize(m);
  }
  Report(state, bytes.size(), allocations.load() - before);
}

void Encode(benchmark::State& state, const std::string& bytes) {
  const Message m = parser::ParseMessage(bytes);
  const writer::Encoder encoder{writer::DefaultDelimiters, charset::Load(m.GetString("MSH", 18, 1, 1, 1))};
  size_t size = encoder.Encode(m).size();
  uint64_t before = allocations.load();
  for (auto _ : state) {
    std::string out = encoder.Encode(m);
    benchmark::DoNotOptimize(out);
  }
  Report(state, size, allocations.load() - before);
}

// The log form of the message, made by `write` (which gives its size) in
// every iteration, with the allocations and the bytes they take.
template <class Write>
void MeasureLogForm(benchmark::State& state, const Message& m, Write write) {
  size_t size = 0;
  const uint64_t before = allocations.load();
  const uint64_t bytes_before = allocated_bytes.load();
  for (auto _ : state) size = write(m);
  Report(state, size, allocations.load() - before);
  state.counters["alloc_bytes/msg"] = benchmark::Counter(static_cast<double>(allocated_bytes.load() - bytes_before) /
                                                         static_cast<double>(state.iterations()));
}

template <class Write>
void MeasureLogForm(benchmark::State& state, const std::string& bytes, Write write) {
  MeasureLogForm(state, parser::ParseMessage(bytes), write);
}

// As the log form was made: a line prefix, then the log value appended to
// it.
template <class Input>
void LogForm(benchmark::State& state, const Input& input) {
  MeasureLogForm(state, input, [](const Message& m) {
    std::string line = "Incoming HL7 message. Type: XXX, Message:\n";
    writer::MessageLogger(m).AppendLogValue(line);
    benchmark::DoNotOptimize(line);
    return line.size();
  });
}

// An ORU whose one value is 16 MiB of a control byte.
std::string ControlBytes() {
  return "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ORU^R01|CTRL1|P|2.5\r"
         "OBX|1|ST|X||" +
         std::string(16 << 20, '\x01');
}

// The ADT with PID-5 set to 4 Mi times the pair of bytes.
Message WithName(std::string_view pair) {
  Message m = parser::ParseMessage(ADT());
  std::string name;
  name.reserve(size_t{8} << 20);
  while (name.size() < (size_t{8} << 20)) name.append(pair);
  m.At("PID").At(5).SetString(std::move(name));
  return m;
}

// Counts the pieces' bytes.
class CountPieces final : public varnel::util::logging::PieceSink {
 public:
  void Append(std::string_view piece) override { size += piece.size(); }
  size_t size = 0;
};

// The log form as the service writes it: handed on piece by piece.
template <class Input>
void LogFormPieces(benchmark::State& state, const Input& input) {
  MeasureLogForm(state, input, [](const Message& m) {
    CountPieces pieces;
    writer::MessageLogger(m).WriteTo(pieces);
    return pieces.size;
  });
}

// Takes records piece by piece and drops them.
class DropWriter final : public varnel::util::logging::Writer {
 public:
  void Write(std::string_view record) override { size = record.size(); }
  void WriteFrom(const varnel::util::logging::LargeText& record) override {
    CountPieces pieces;
    record.WriteTo(pieces);
    size = pieces.size;
  }
  size_t size = 0;
};

// The record of an incoming message in the text or JSON form.
void LogRecord(benchmark::State& state, const Message& m, bool json) {
  namespace logging = varnel::util::logging;
  const auto writer = std::make_shared<DropWriter>();
  const auto handler = logging::handlerForJSON(writer, json);
  const auto value = std::make_shared<const writer::MessageLogger>(m);
  for (auto _ : state) {
    logging::Record record{
        std::chrono::system_clock::now(), logging::Level::Info, "Incoming HL7 message. Type: ORU, Message:", {}, value};
    handler->Handle(record);
  }
  Report(state, writer->size, 0);
}

// A record with one long text attribute, and the bytes allocated for it.
void LogRecordAttr(benchmark::State& state, const std::string& text, bool json) {
  namespace logging = varnel::util::logging;
  const auto writer = std::make_shared<DropWriter>();
  const auto handler = logging::handlerForJSON(writer, json);
  const uint64_t bytes_before = allocated_bytes.load();
  for (auto _ : state) {
    logging::Record record{std::chrono::system_clock::now(), logging::Level::Info, "Received", {{"text", text}}};
    handler->Handle(record);
  }
  Report(state, writer->size, 0);
  state.counters["alloc_bytes/msg"] = benchmark::Counter(static_cast<double>(allocated_bytes.load() - bytes_before) /
                                                         static_cast<double>(state.iterations()));
}

const std::string kADT = ADT();
const std::string kSIU = SIU();
const std::string kMDM = MDM();
const std::string kControlBytes = ControlBytes();
const Message kControlBytesMessage = parser::ParseMessage(kControlBytes);
const Message kNameFieldSeparators = WithName("a|");
const Message kNameControlBytes = WithName("a\x01");
// 8 MiB of text with a line break in every 64 bytes.
const std::string kLongText = [] {
  std::string text;
  while (text.size() < (size_t{8} << 20)) text += std::string(63, 'x') + '\n';
  return text;
}();

void BM_ParseADT_A08(benchmark::State& s) { Parse(s, kADT); }
void BM_EncodeADT_A08(benchmark::State& s) { Encode(s, kADT); }
void BM_ParseSIU_S12(benchmark::State& s) { Parse(s, kSIU); }
void BM_EncodeSIU_S12(benchmark::State& s) { Encode(s, kSIU); }
void BM_ParseMDM_T02_4MB(benchmark::State& s) { Parse(s, kMDM); }
void BM_EncodeMDM_T02_4MB(benchmark::State& s) { Encode(s, kMDM); }
void BM_LogFormADT_A08(benchmark::State& s) { LogForm(s, kADT); }
void BM_LogFormMDM_T02_4MB(benchmark::State& s) { LogForm(s, kMDM); }
void BM_LogFormPiecesADT_A08(benchmark::State& s) { LogFormPieces(s, kADT); }
void BM_LogFormPiecesMDM_T02_4MB(benchmark::State& s) { LogFormPieces(s, kMDM); }
void BM_LogFormPiecesControlBytes_16MB(benchmark::State& s) { LogFormPieces(s, kControlBytes); }
void BM_LogRecordTextControlBytes_16MB(benchmark::State& s) { LogRecord(s, kControlBytesMessage, false); }
void BM_LogRecordJSONControlBytes_16MB(benchmark::State& s) { LogRecord(s, kControlBytesMessage, true); }
void BM_LogFormNameFieldSeparators_8MB(benchmark::State& s) { LogForm(s, kNameFieldSeparators); }
void BM_LogFormNameControlBytes_8MB(benchmark::State& s) { LogForm(s, kNameControlBytes); }
void BM_LogFormPiecesNameFieldSeparators_8MB(benchmark::State& s) { LogFormPieces(s, kNameFieldSeparators); }
void BM_LogFormPiecesNameControlBytes_8MB(benchmark::State& s) { LogFormPieces(s, kNameControlBytes); }
void BM_LogRecordJSONLongAttr_8MB(benchmark::State& s) { LogRecordAttr(s, kLongText, true); }

BENCHMARK(BM_ParseADT_A08);
BENCHMARK(BM_EncodeADT_A08);
BENCHMARK(BM_ParseSIU_S12);
BENCHMARK(BM_EncodeSIU_S12);
BENCHMARK(BM_ParseMDM_T02_4MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMDM_T02_4MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFormADT_A08);
BENCHMARK(BM_LogFormMDM_T02_4MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFormPiecesADT_A08);
BENCHMARK(BM_LogFormPiecesMDM_T02_4MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFormPiecesControlBytes_16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogRecordTextControlBytes_16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogRecordJSONControlBytes_16MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFormNameFieldSeparators_8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFormNameControlBytes_8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFormPiecesNameFieldSeparators_8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogFormPiecesNameControlBytes_8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogRecordJSONLongAttr_8MB)->Unit(benchmark::kMillisecond);

bool WriteInputs(const std::string& dir) {
  for (const auto& [name, bytes] : {std::pair{"adt.hl7", &kADT}, {"siu.hl7", &kSIU}, {"mdm.hl7", &kMDM}}) {
    const std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      return false;
    }
    const bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
    if (std::fclose(f) != 0 || !ok) {
      std::perror(path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kWriteInputs = "--write_inputs=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kWriteInputs)) return WriteInputs(std::string(arg.substr(kWriteInputs.size()))) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
