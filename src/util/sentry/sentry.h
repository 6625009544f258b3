// Error reporting over the Sentry protocol: each captured error becomes one
// event, posted as an envelope to the project that the DSN names, from a
// sender thread of the client's own; Flush waits a bounded time for what
// is still queued.
//
// An event carries only what identifies the failure: the release, the
// environment, the error chain (innermost cause first, each with its type
// and text) and, when asked for, the stack frames of the place of capture.
// Query strings are cut from every URL in the texts, since the REST errors
// name URLs whose query values can identify patients. No host name, user,
// request or other context leaves the process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/errors.h"

namespace varnel::util::sentry {

// The parts of a DSN, "https://PUBLIC[:SECRET]@HOST[:PORT][/PATH]/PROJECT".
struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string publicKey;
  std::string secretKey;  // empty in current DSNs
  std::string host;
  std::optional<std::string> port;
  std::string path;  // before the project id, without the final "/"
  std::string projectID;

  // Where envelopes are posted.
  std::string EnvelopeURL() const;
};

// Throws "invalid DSN: <reason>"; the reason never repeats the DSN, whose
// keys are credentials of the reporting project.
Dsn ParseDsn(std::string_view text);

struct ClientOptions {
  // Empty: the client is switched off and sends nothing.
  std::string Dsn;
  // Writes what the client does ("[sentry] ...") to standard error.
  bool Debug = false;
  // Attaches the stack frames of the place of capture to each event.
  bool AttachStacktrace = false;
  std::string Release;
  std::string Environment;

  // The clock of Flush's time limit (nullptr: the system's); the time
  // limit of one envelope's transfer (zero: 30 seconds); the events kept
  // while earlier ones are being sent (zero: 30), more are dropped.
  const util::Clock* clock = nullptr;
  std::chrono::milliseconds sendTimeout{0};
  size_t maxQueued = 0;
};

class Client {
 public:
  // Throws the DSN's error.
  explicit Client(ClientOptions options);
  // Stops the sender thread; a transfer under way is abandoned.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Enabled() const;

  // Queues one event for the error and returns its id (32 hexadecimal
  // digits); returns the empty text when the client is switched off or the
  // queue is full.
  std::string CaptureException(const Error& err);

  // Waits until every queued event has been sent (or given up), at most
  // for the timeout on the client's clock. Returns whether nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client (the current hub's). Before Init, and after an
// Init with an empty DSN, captures are dropped and Flush returns at once.
// Init throws the client's error and keeps the previous client then.
void Init(ClientOptions options);
std::string CaptureException(const Error& err);
bool Flush(std::chrono::milliseconds timeout);

}  // namespace varnel::util::sentry
