#include "cmd/kelmar/kelmar.h"

#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "cmd/toolflags/flags.h"
#include "hl7/ack/ack.h"
#include "hl7/charset/charset.h"
#include "hl7/mllp/tls.h"
#include "hl7/writer/writer.h"
#include "util/errors.h"
#include "util/file_limit.h"
#include "util/logging/logger.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "util/taskgroup.h"

namespace varnel::cmd::kelmar {

namespace listener = hl7::mllp::listener;

size_t IdentifierHash::operator()(const Identifier& id) const noexcept {
  size_t h = std::hash<std::string>{}(id.System);
  return h ^ (std::hash<std::string>{}(id.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

patientIdentifierMap ReadPatientIdentifiers(std::istream& in) {
  patientIdentifierMap map;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLineLength) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<Identifier> group;
    size_t start = 0;
    for (;;) {
      size_t end = line.find(' ', start);
      std::string_view part = std::string_view(line).substr(start, end == std::string::npos ? end : end - start);
      if (size_t comma = part.find(','); comma != std::string_view::npos) {
        std::string_view value = part.substr(comma + 1);
        value = value.substr(0, value.find(','));
        group.push_back(Identifier{std::string(part.substr(0, comma)), std::string(value)});
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (const Identifier& id : group) map[id] = group;
  }
  return map;
}

patientIdentifierMap LoadPatientIdentifiers(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return ReadPatientIdentifiers(in);
}

std::optional<hl7::Segment> AnswerQuery(const hl7::Message& message, const std::string& patientIdentifiers) {
  auto qpd = message.SegmentByType("QPD");
  if (!qpd.found()) return std::nullopt;
  patientIdentifierMap map = LoadPatientIdentifiers(patientIdentifiers);
  std::optional<hl7::Field> field = qpd->Get(3);
  if (!field) return std::nullopt;
  std::optional<hl7::Repetition> repetition = field->Get(1);
  if (!repetition) return std::nullopt;
  std::optional<Identifier> id =
      hl7::patient::IdentifierFromPidRepetition(*repetition, std::vector<std::string>{"", "PI"}, {});
  if (!id) return std::nullopt;
  auto it = map.find(*id);
  if (it == map.end()) return std::nullopt;
  hl7::Segment pid;
  pid.At(0).SetString("PID");
  hl7::Field& ids = pid.At(3);
  for (const Identifier& member : it->second) ids.Append(member.ToPidComponent({}));
  return pid;
}

void Print(const hl7::Message& message, std::FILE* out) {
  struct ToFile final : util::logging::PieceSink {
    std::FILE* out;
    explicit ToFile(std::FILE* f) : out(f) {}
    void Append(std::string_view piece) override { std::fwrite(piece.data(), 1, piece.size(), out); }
  } to_file(out);
  hl7::writer::Encoder encoder;
  encoder.delimiters.Segment = '\n';
  encoder.encoding = hl7::charset::UTF8;
  // Messages of other connections may be printed at the same time (after
  // their answers): one message's pieces go out together.
  struct Locked {
    std::FILE* out;
    explicit Locked(std::FILE* f) : out(f) { ::flockfile(out); }
    ~Locked() { ::funlockfile(out); }
  } locked(out);
  encoder.EncodeTo(message, to_file);
  std::fwrite("\n\n", 1, 2, out);
}

void HandleMessage(const std::string& patientIdentifiers, std::FILE* out, listener::MessageWriter& writer,
                   hl7::Message message) {
  hl7::Message answer;
  try {
    answer = hl7::ack::From(message).ApplicationAccept();
    if (!patientIdentifiers.empty()) {
      if (auto pid = AnswerQuery(message, patientIdentifiers)) answer.emplace_back(std::move(*pid));
    }
  } catch (...) {
    Print(message, out);
    std::fflush(out);
    throw;
  }
  try {
    writer.WriteMessage(answer);
  } catch (const std::exception&) {
    // The peer went away; its connection ends when the next read fails.
  }
  // The answer goes out once the handler has returned. A small message is
  // printed after it, so that printing is not part of the peer's round trip
  // (and the peer's next message is on its way meanwhile); a large one is
  // printed now, as it must not outlive its handling (what a listener holds
  // of it is counted only until then), and only flushed after the answer.
  if (hl7::detail::ParsedBytes(message) <= kPrintedAfterTheAnswer) {
    writer.AfterWritten([out, m = std::move(message)] {
      Print(m, out);
      std::fflush(out);
    });
    return;
  }
  Print(message, out);
  writer.AfterWritten([out] { std::fflush(out); });
}

namespace {

// The listener's records go to standard error as the process's log lines
// (as varnel's go to its log): an operator sees why a connection was
// closed. The accept loop's error is kept, so that the program can say why
// it stopped listening.
class ListenerLog final : public util::logging::Logger {
 public:
  void Debug(std::string_view text) override { out_.Debug(text); }
  void Info(std::string_view text) override { out_.Info(text); }
  void Error(std::string_view text) override {
    Keep(text);
    out_.Error(text);
  }
  void ErrorOwned(std::string text) override {
    Keep(text);
    out_.ErrorOwned(std::move(text));
  }
  void InfoOwned(std::string text) override { out_.InfoOwned(std::move(text)); }
  void InfoLarge(std::string head, const util::logging::LargeText& rest) override {
    out_.InfoLarge(std::move(head), rest);
  }
  std::string Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Keep(std::string_view text) {
    if (!text.starts_with("accept: ")) return;
    std::lock_guard lock(mu_);
    last_ = text;
  }

  util::logging::StandardLogger out_;
  mutable std::mutex mu_;
  std::string last_;
};

// The identifier file read for a query, or a CA certificate looked up
// during a handshake.
constexpr uint64_t kFileDescriptors = 1;

int Fail(std::string_view text) {
  util::logging::StandardPrint(text);
  return 1;
}

}  // namespace

size_t FitConnectionCap(uint64_t limit, uint64_t openAtStart) {
  const uint64_t reserved =
      std::max<uint64_t>(openAtStart, 3) + util::kDescriptorsPerServer + kFileDescriptors + util::kDescriptorMargin;
  const size_t wanted = listener::Options{}.max_connections;
  const util::FittedCaps fit = util::FitCaps(limit, reserved, std::span(&wanted, 1));
  if (fit.lowered) util::WarnLoweredCaps(limit, fit, {{"mllpMaxConnections", fit.caps[0]}});
  return fit.caps[0];
}

int Main(const std::vector<std::string>& args) {
  std::string address, publicKey, privateKey, caRoots, patientIdentifiers;
  bool useTLS = false, requireClientCert = true;
  toolflags::FlagSet flags("kelmar");
  flags.String("address", &address, ":2020", "address to listen on");
  flags.Bool("tls", &useTLS, false, "use TLS");
  flags.String("publicKey", &publicKey, "server.pem", "public key in x509 PEM format");
  flags.String("privateKey", &privateKey, "server.key", "private key in x509 PEM format");
  flags.Bool("requireClientCert", &requireClientCert, true, "require client certificate");
  flags.String("caRoots", &caRoots, "client.pem", "client CA roots in x509 PEM format");
  flags.String("patientIdentifiers", &patientIdentifiers, "",
               "file containing groups of patient identifiers. Each row must contain a group of 'system,value' "
               "pairs separated by spaces.");
  if (auto status = flags.ParseMain(args, nullptr)) return *status;

  std::shared_ptr<const hl7::mllp::TLSSettings> tls;
  if (useTLS) {
    hl7::mllp::TLSOptions options;
    options.cert_file = publicKey;
    options.key_file = privateKey;
    options.min_tls12 = true;
    if (requireClientCert) {
      options.require_client_certificate = true;
      if (!caRoots.empty()) options.ca_roots_file = caRoots;
    }
    try {
      tls = hl7::mllp::TLSSettings::Make(options);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }

  // Connections alone must not take every descriptor: kelmar raises its
  // limit and keeps its cap below it.
  const util::FileLimit files = util::RaiseFileLimit();
  listener::Options options;
  options.max_connections = FitConnectionCap(files.soft, util::OpenDescriptors());

  util::TaskGroup group;
  auto handler = std::make_shared<listener::MessageHandlerFunc>(
      [&patientIdentifiers](const util::Context&, listener::MessageWriter& writer, hl7::Message message) {
        HandleMessage(patientIdentifiers, stdout, writer, std::move(message));
      });
  ListenerLog logger;
  listener::Listener server(address, &logger, handler, options);
  std::string bound;
  try {
    bound = server.Listen(group.Ctx(), group, tls);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  std::string line = "listening on " + util::Quote(bound) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  // Accepting ends only when a connection task failed (which stopped the
  // group) or when the listening socket failed; either way the tool can no
  // longer do its job.
  server.Wait();
  group.Stop();
  if (ErrorPtr err = group.Wait()) return Fail(err->Text());
  return Fail(logger.Last());
}

}  // namespace varnel::cmd::kelmar
