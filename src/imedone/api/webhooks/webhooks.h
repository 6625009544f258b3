// The small HTTP server that iMedOne calls when it creates, moves or
// cancels an appointment: three exact paths, each answered with status 200
// and an OperationOutcome that says whether the call's callback succeeded.
//
// Beyond what iMedOne needs, the server guards what it exposes: it can be
// limited to the peers it expects (others are disconnected before a byte of
// theirs is read), request bodies are capped at 1 MiB (413), times that are
// missing or make no sense are refused before any callback runs, and every
// request leaves one access log record (path, peer, status, outcome, time
// taken; never a body).
//
// It also holds up against callers that are slow, broken or hostile. One
// event loop reads and writes every connection and no caller can hold it
// up. Requests are framed strictly: a length or transfer coding that two
// readers could read differently is answered 400 (or 501) and the
// connection closed, and paths match exactly, byte for byte. A connection
// keeps at most 32 KiB of a request's head, and a chunked body's framing
// may take as much beside its data; bodies in progress share a bounded
// memory, in which one address may take a quarter and the last quarter goes
// only to addresses with little in progress, and a body that finds no room
// makes a stalled one of an address holding more give way, or is not read
// until room comes back. Connections are shared out alike: a newcomer that
// finds every place taken comes in place of one that has done least (idle
// before working, from the address holding most), and is disconnected at
// once only when none may give way. A connection is dropped when its request has not arrived
// 30 seconds after it opened or after its last reply, and released as soon
// as its caller closes while a request is still incomplete; a complete
// request is answered even after its caller has stopped sending. When the process runs out of descriptors while
// callers wait, the server stops accepting for a moment and serves on. The
// callbacks run on threads of their own, so a slow platform holds up
// nothing but the requests that wait for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imedone/api/webhooks/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/ipnet.h"
#include "util/logging/logger.h"

namespace varnel::imedone::api::webhooks {

// What a webhook call does. Each callback runs under a context that ends
// when the caller resets its connection or the server is closed (a caller
// that only stops sending once its request is complete is answered), gets
// the decoded body and throws on failure; the reply tells only whether it
// threw (the error is logged, never sent).
struct Callbacks {
  std::function<void(const util::Context&, const CreateAppointmentWebhookRequest&)> OnAppointmentCreate;
  std::function<void(const util::Context&, const UpdateAppointmentWebhookRequest&)> OnAppointmentUpdate;
  std::function<void(const util::Context&, const CancelAppointmentWebhookRequest&)> OnAppointmentCancel;
};

// A request as the server framed it, read whole.
struct FramedRequest {
  std::string_view method;
  std::string_view path;   // percent-decoded, the query cut off
  std::string_view body;   // for the three paths only; others are dropped as they come
  uint64_t body_size = 0;  // whatever the path
};

struct ServeOptions {
  // The peers allowed to call (addresses or CIDR ranges). Absent: every
  // peer, with a warning at start when the server listens beyond loopback;
  // an empty list admits nobody.
  std::optional<std::vector<util::IPPrefix>> allowed_peers;
  // Measures how long requests take, for the access log, and when a
  // caller has taken too long to send its request (nullptr: the system's
  // clock).
  const util::Clock* clock = nullptr;
  // Connections served at the same time, in all and from one address
  // (absent: a quarter of the total). The last quarter of the total goes
  // only to addresses that hold fewer than a sixteenth of the per-address
  // limit, so that a few addresses cannot take every connection. Further
  // ones from an address at its limit are disconnected at once; others come
  // in place of a connection that gives way, if any may.
  unsigned max_connections = 512;
  std::optional<unsigned> max_connections_per_address;
  // Bytes of request bodies in progress on all connections (at least one
  // largest body, 1 MiB); one address may take a quarter, and the last
  // quarter only an address with at most two bodies' worth in progress.
  size_t max_body_memory = size_t{64} << 20;
  // Sees every request that the server has read whole, before it is
  // answered, on the server's own thread: for a check of the framing from
  // outside (the fuzzer's).
  std::function<void(const FramedRequest&)> on_framed;
};

// A running server; closed when the context given to Serve ends or when
// this object goes, whichever comes first.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:8080" or "[::]:8080".
  const std::string& Address() const;

  // Stops accepting, ends the callbacks' contexts, waits until the
  // callbacks have returned and their replies have gone out (for at most
  // two seconds), then closes every connection.
  void Close();

 private:
  friend std::unique_ptr<Server> Serve(const util::Context&, Callbacks, std::string_view, util::logging::Logger&,
                                       ServeOptions);
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens on the address ("host:port"; ":port" for every address, port 0
// for a free one) and serves, in the background, until the context ends:
//
//   /CreatePatientAppointment  OnAppointmentCreate
//   /UpdatePatientAppointment  OnAppointmentUpdate
//   /CancelPatientAppointment  OnAppointmentCancel
//
// for any method, with its body read whatever the method; other paths, a
// trailing slash or another letter case get 404. Requests pipelined on one
// connection are answered in turn.
// Throws when the address cannot be bound or a callback is missing. The
// logger is not consulted: the access records and warnings go to the
// process-wide structured logger.
std::unique_ptr<Server> Serve(const util::Context& ctx, Callbacks callbacks, std::string_view listenAddress,
                              util::logging::Logger& logger, ServeOptions options = {});

}  // namespace varnel::imedone::api::webhooks
