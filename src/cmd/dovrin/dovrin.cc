/*
 * Sends the messages of the named files one after another over a single MLLP connection and prints
 * each message and its reply. File text passes through NormalizeLineEnds, then SplitMessages, and
 * each part is parsed, printed, sent and answered before the next one starts. The first failure in
 * dialling, reading, parsing or sending ends the run with status 1, and messages sent before it
 * stay sent.
 */
#include "cmd/dovrin/dovrin.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "cmd/toolflags/flags.h"
#include "hl7/mllp/channel/channel.h"
#include "hl7/mllp/conn.h"
#include "hl7/mllp/mllp.h"
#include "hl7/mllp/tls.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/file.h"
#include "util/logging/slog.h"
#include "util/version.h"

namespace varnel::cmd::dovrin {

namespace mllp = hl7::mllp;

// Turns "a\r\nb\nc" into "a\rb\rc"; a lone carriage return stays. An empty line in either style
// thus becomes "\r\r", the separator SplitMessages looks for.
std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\r';
      ++i;
    } else if (text[i] == '\n') {
      out += '\r';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Cuts at each pair from the left: "a\r\rb" gives "a" and "b", and text without a pair comes back
// as one part. Of three returns in a row, the third starts the next part.
std::vector<std::string> SplitMessages(std::string_view normalized) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = normalized.find("\r\r", start);
    if (end == std::string_view::npos) {
      parts.emplace_back(normalized.substr(start));
      return parts;
    }
    parts.emplace_back(normalized.substr(start, end - start));
    start = end + 2;
  }
}

namespace {

// Carriage returns would overwrite the line on a terminal, so they become line feeds for printing
// only.
std::string LinesOf(std::string text) {
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  return text;
}

void Print(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

}  // namespace

int Main(const std::vector<std::string>& args, std::FILE* out, const Settings& settings) {
  std::string address, caRoots, clientCert, clientKey;
  bool version = false, useTLS = false, tlsAllowInsecure = false;
  toolflags::FlagSet flags("dovrin");
  flags.String("address", &address, "localhost:2021", "where to send HL7 messages");
  flags.Bool("version", &version, false, "print version and exit");
  flags.Bool("tls", &useTLS, false, "use TLS");
  flags.String("caRoots", &caRoots, "server.pem", "certificate roots to trust in X509 PEM format");
  flags.Bool("tlsAllowInsecure", &tlsAllowInsecure, false, "allow insecure TLS connections");
  flags.String("clientCert", &clientCert, "client.pem", "client certificate in X509 PEM format");
  flags.String("clientKey", &clientKey, "client.key", "client key in X509 PEM format");
  std::vector<std::string> files;
  if (auto status = flags.ParseMain(args, &files)) return *status;

  if (version) {
    Print(out, fmt::format("dovrin {}\n", kVersion));
    std::fflush(out);
    return 0;
  }

  try {
    // Declared before framed and channel, which use it, so that it is destroyed after them. The
    // channel's callback holds only a raw pointer to it.
    std::unique_ptr<mllp::Conn> conn;
    if (useTLS) {
      mllp::TLSOptions options;
      // Clients keep the library's lowest protocol version.
      options.min_tls12 = false;
      options.insecure_skip_verify = tlsAllowInsecure;
      if (!caRoots.empty()) options.ca_roots_file = caRoots;
      if (!clientCert.empty()) {
        options.cert_file = clientCert;
        options.key_file = clientKey;
      }
      auto tls = mllp::TLSSettings::Make(options);
      try {
        conn = mllp::Dial(address, tls.get(), settings.dial_timeout, util::Context::Background());
      } catch (const Error& e) {
        // The address is added to the text, and the original error is kept as the cause.
        throw errors::WithCause(fmt::format("mTLS MLLP connection to {} failed: {}", address, e.Text()), e);
      }
    } else {
      try {
        conn = mllp::Dial(address, nullptr, settings.dial_timeout, util::Context::Background());
      } catch (const Error& e) {
        throw errors::WithCause(fmt::format("MLLP connection to {} failed: {}", address, e.Text()), e);
      }
    }
    conn->SetWriteProgressLimit(settings.send_progress_timeout);
    mllp::ReadWriter framed(mllp::DefaultConfiguration(), *conn);
    auto channel =
        mllp::channel::NewOutgoingChannel(framed, settings.reply_timeout, [c = conn.get()] { c->Shutdown(); });

    for (const std::string& file : files) {
      std::string text = NormalizeLineEnds(util::ReadFile(file));
      for (const std::string& part : SplitMessages(text)) {
        // Parsing comes before sending, so a part that cannot be parsed never reaches the peer.
        hl7::Message message = hl7::parser::ParseMessage(part);
        Print(out, LinesOf(hl7::writer::DefaultEncoder.Encode(message)) + "\n\n");
        // Flushed before the wait, so the message is visible even when no reply comes.
        std::fflush(out);
        // The file's own bytes go out, not the re-encoded text.
        std::string reply = channel->WriteMessageWaitForReply(util::Context::Background(), part);
        Print(out, LinesOf(std::move(reply)) + "\n");
        std::fflush(out);
      }
    }
  } catch (const std::exception& e) {
    util::logging::StandardPrint(e.what());
    return 1;
  }
  return 0;
}

}  // namespace varnel::cmd::dovrin
