// Acknowledged MLLP round trips per second over loopback: senders against a
// listener whose handler answers "AA", with a message of about 1 KB. One
// connection sending one message after the other, and 8 connections at once
// (the listener handles the messages of all its connections one at a time);
// and one connection to kelmar's handler, which also prints every message
// (to a temporary file here).
// And the frame reader alone on a 64 MiB document from memory, read the way
// the listener reads it (its buffer becomes the message).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "cmd/kelmar/kelmar.h"
#include "hl7/mllp/listener/listener.h"
#include "hl7/mllp/mllp.h"
#include "hl7/mllp/sender/sender.h"
#include "hl7/parser/parser.h"
#include "util/logging/slog.h"

namespace {

using namespace varnel;
using namespace varnel::hl7;

// Log records of every exchange are built but not written anywhere.
class Discard final : public util::logging::Handler {
 public:
  bool Enabled(util::logging::Level) const override { return false; }
  void Handle(const util::logging::Record&) override {}
  std::shared_ptr<Handler> WithAttrs(std::vector<util::logging::Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return nullptr; }
};

struct Server {
  explicit Server(mllp::listener::MessageHandlerFunc::Func handler) {
    util::logging::SetDefault(std::make_shared<Discard>());
    listener = mllp::listener::New("127.0.0.1:0", nullptr,
                                   std::make_shared<mllp::listener::MessageHandlerFunc>(std::move(handler)));
    address = listener->Listen(group.Ctx(), group);
  }
  std::stop_source run;
  util::TaskGroup group{util::Context(run.get_token())};
  std::unique_ptr<mllp::listener::Listener> listener;
  std::string address;
};

Server& TheServer() {
  static Server server(
      [ack = parser::ParseMessage("MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|A|P|2.5\rMSA|AA")](
          const util::Context&, mllp::listener::MessageWriter& w, Message m) {
        // Built the way an acknowledgement builder does: a header and MSA
        // with the received message's id.
        Message answer = ack;
        answer.At("MSA").At(2).SetString(m.MessageID());
        w.WriteMessage(answer);
      });
  return server;
}

Server& KelmarServer() {
  static std::FILE* out = std::tmpfile();
  static Server server([](const util::Context&, mllp::listener::MessageWriter& w, Message m) {
    cmd::kelmar::HandleMessage("", out, w, std::move(m));
  });
  return server;
}

Message OneKilobyteMessage() {
  std::string text =
      "MSH|^~\\&|SND|SFAC|RCV|RFAC|20240101120000||ADT^A08^ADT_A01|MSG00001|P|2.5||||||8859/1\r"
      "EVN|A08|20240101120000\r"
      "PID|1||123456^^^HOSP^MR~987654^^^NAT^NI||Mustermann^Max^^^Dr.||19700101|M|||Hauptstr. 1^^Berlin^^10115^DE\r"
      "PV1|1|I|STA1^101^1^HOSP||||1234^Arzt^Anna|||||||||||V123456\r"
      "NTE|1||";
  text += std::string(1024 - text.size(), 'n');
  return parser::ParseMessage(text);
}

void RoundTrip(benchmark::State& state, Server& (*server_of)()) {
  Server& server = server_of();
  auto sender = mllp::sender::MakeOutgoingHL7Connection(server.address, writer::DefaultEncoder, nullptr);
  Message message = OneKilobyteMessage();
  for (auto _ : state) {
    Message reply = sender->SendMessage({}, message);
    if (reply.GetString("MSA", 1, 1, 1, 1) != "AA") state.SkipWithError("no AA");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 1024);
}

// Hands out a fixed input as fast as the reader asks for it.
class MemoryStream final : public mllp::Stream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}
  size_t Read(char* data, size_t size, const util::Context&) override {
    const size_t n = std::min(size, input_.size());
    input_.copy(data, n);
    input_.remove_prefix(n);
    return n;
  }
  void Write(std::string_view, const util::Context&) override {}

 private:
  std::string_view input_;
};

void LargeFrame(benchmark::State& state) {
  const size_t size = size_t{64} << 20;
  std::string document(size, 'd');
  for (size_t i = 4093; i < size; i += 4093) document[i] = '\r';
  document.back() = 'z';
  const std::string wire = "\x0b" + document + "\r\x1c\r";
  auto budget = std::make_shared<mllp::BufferBudget>(size_t{1} << 30);
  mllp::Configuration config = mllp::DefaultConfiguration();
  config.budget = budget;
  for (auto _ : state) {
    MemoryStream stream(wire);
    mllp::Reader reader(config, stream);
    size_t charge = 0;
    std::string message = reader.ReadMessageBytes({}, charge);
    budget->Give(charge);
    if (message.size() != size || message.front() != 'd' || message.back() != 'z') state.SkipWithError("wrong message");
    benchmark::DoNotOptimize(message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

BENCHMARK(LargeFrame)->Name("Reader/64MiB_frame")->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_CAPTURE(RoundTrip, answer, &TheServer)->Name("RoundTrip/1KB/one_connection")->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(RoundTrip, answer, &TheServer)
    ->Name("RoundTrip/1KB/connections")
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(RoundTrip, kelmar, &KelmarServer)
    ->Name("RoundTrip/1KB/one_connection_kelmar")
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
