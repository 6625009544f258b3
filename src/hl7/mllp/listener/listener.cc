#include "hl7/mllp/listener/listener.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "hl7/ack/ack.h"
#include "hl7/dumper/dumper.h"
#include "hl7/mllp/listener/listener_internal.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "hl7base/compact.h"
#include "util/clock.h"
#include "util/logging/slog.h"
#include "util/logging/throttle.h"
#include "util/memory.h"
#include "util/quote.h"

namespace varnel::hl7::mllp::listener {

namespace logging = util::logging;

struct Listener::Shared {
  std::shared_ptr<MessageHandler> handler;
  logging::Logger* logger;
  Options options;
  const util::Clock* clock = nullptr;
  std::shared_ptr<const TLSSettings> tls;
  std::string address;
  // Serialises the handling of messages from every connection. Nothing
  // that a peer can make slow happens under it: no socket I/O, and no work
  // beyond the handling of one message.
  std::mutex mutex;
  std::shared_ptr<BufferBudget> frames;
  BufferBudget parsed{0};
  // Failed TLS handshakes: a hospital's certificate problem shows here,
  // and any peer can repeat one at will.
  std::unique_ptr<logging::Throttle> handshakes;

  // The connections, for the cap and for making room.
  std::mutex conns_mu;
  std::list<Connection*> conns;
  // Connections counted against the cap: those made to give way are not.
  size_t serving = 0;
  // Orders acceptances and complete frames: the lowest stamp is the
  // connection idle longest.
  uint64_t stamp = 0;
  // Counts connections that have left, so that whoever made room can wait
  // for the place to be free.
  uint64_t departures = 0;
  // Messages handled and answered.
  std::atomic<uint64_t> completed{0};
  std::condition_variable_any left_cv;

  mutable std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;

  explicit Shared(size_t max_parsed) : parsed(max_parsed) {}

  Standing StandingOf(const Connection& c, util::Clock::TimePoint now) const;
  // Who gives way to a newcomer.
  struct Newcomer {
    // The connection that gives way, or none.
    Connection* pick = nullptr;
    Standing standing;
    // No connection gives way because the newcomer's address holds more
    // connections than the one first in the order; it holds these.
    bool itself = false;
    size_t connections = 0;
  };
  // The connection that should give way to a newcomer of the address
  // `from` (empty when not known yet), which is counted among its
  // address's connections, whether or not it is in the list yet. Caller
  // holds conns_mu.
  Newcomer ToGiveWayForNewcomer(util::Clock::TimePoint now, std::string_view from,
                                const Connection* newcomer = nullptr);
  // Ends the connection to make room; it leaves once its task has
  // unwound. Caller holds conns_mu.
  void Evict(Connection& c);
  // Makes room in the frame budget for n bytes of the requester's frame by
  // ending a connection that should give way (see GivesWayForFrame).
  bool MakeRoomForFrame(size_t n, const FrameProgress* requester);
  // Ends a connection that should give way when what stops a newcomer is
  // not the cap but the system (no descriptor, no thread), and waits until
  // it has left. False when no connection should.
  bool MakeRoomForNewcomer(const util::Context& ctx, const std::string& new_peer, const std::string& why,
                           const Connection* newcomer = nullptr);
};

// One accepted connection as the listener keeps track of it. Fields below
// the scope are guarded by Shared::conns_mu, except the reader's progress.
struct Listener::Connection {
  explicit Connection(const util::Context& run) : scope(run) {}
  // Ends the connection's reading and writing when the run ends or room
  // is made.
  util::CancelScope scope;
  std::string peer;
  // What the peer's holdings are counted by (PeerAddress).
  std::string address;
  std::list<Connection*>::iterator pos;
  uint64_t stamp = 0;
  // A complete frame is being parsed, handled or answered.
  bool busy = false;
  // Its message was handled: its answers are being written.
  bool answering = false;
  // Made to give way.
  bool evicted = false;
  // When a message of its was last handled and answered.
  std::optional<util::Clock::TimePoint> completed;
  // Written by the connection's reader.
  FrameProgress progress;
  // Bytes of the frame budget that its unwritten answers hold; written by
  // its thread.
  std::atomic<size_t> answers{0};
};

namespace {

// Failures of a connection that an operator should hear of: limits of the
// listener, not a peer's ordinary end or bad frame.
bool IsLimit(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err != nullptr &&
         (errors::Is(*err, hl7base::detail::ErrTooManyParts) || errors::Is(*err, ErrMessageTooLarge) ||
          errors::Is(*err, ErrBufferLimit) || errors::Is(*err, ErrFrameStalled));
}

// The message's id (MSH-10) without a copy: it may be megabytes.
std::string_view IdOf(const Message& message) {
  for (const Segment& segment : message) {
    if (segment.TypeView() != "MSH") continue;
    if (segment.size() <= 10 || segment[10].empty() || segment[10][0].empty() || segment[10][0][0].empty()) return {};
    return segment[10][0][0][0].View();
  }
  return {};
}

// Blocks of a large message (its buffer, the lists of its parsed form) come
// straight from the system and go back to it when freed. Left to itself,
// the C library raises this bound after each large block it frees, up to
// 32 MiB, and keeps what lies below it in its per-thread pools, which the
// service then holds for good after a burst of large messages.
void TakeLargeBlocksFromTheSystem() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
#endif
}

}  // namespace

std::string PeerAddress(std::string_view peer) {
  if (peer.starts_with('[')) {
    const std::string host(peer.substr(1, peer.find(']') - 1));
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return host;
    std::memset(&a.s6_addr[8], 0, 8);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
  }
  return std::string(peer.substr(0, peer.rfind(':')));
}

Rank RankOf(const Standing& s) {
  if (s.recent_message) return Rank::kWorking;
  if (s.frame_under_way) return Rank::kReceiving;
  if (s.ever_completed) return Rank::kLongAgo;
  return Rank::kNothingYet;
}

std::string_view RankName(Rank rank) {
  switch (rank) {
    case Rank::kNothingYet:
      return "no message completed";
    case Rank::kLongAgo:
      return "no recent message";
    case Rank::kReceiving:
      return "receiving a frame";
    case Rank::kWorking:
      return "recent message";
  }
  return "";
}

bool GivesWayBefore(const Standing& a, const Standing& b) {
  if (a.address_connections != b.address_connections) return a.address_connections > b.address_connections;
  const Rank ra = RankOf(a), rb = RankOf(b);
  if (ra != rb) return ra < rb;
  // Among frames under way, the one that has done the least.
  if (ra == Rank::kReceiving && a.received != b.received) return a.received < b.received;
  return a.stamp < b.stamp;
}

bool NewcomerGivesWay(size_t newcomer_connections, const Standing& first) {
  return newcomer_connections > first.address_connections;
}

bool DoneLeast(const Standing& s) { return s.slow || s.answers > 0; }

bool GivesWayForFrame(const Standing& c, const Standing& requester, size_t n) {
  if (c.held + c.answers == 0) return false;
  if (DoneLeast(c)) return true;
  if (c.address != requester.address && c.address_held != requester.address_held + n) {
    return c.address_held > requester.address_held + n;
  }
  if (c.recent_message != requester.recent_message) return requester.recent_message;
  return c.held > requester.held + n;
}

bool GivesWayForFrameBefore(const Standing& a, const Standing& b) {
  if (DoneLeast(a) != DoneLeast(b)) return DoneLeast(a);
  if (a.address_held != b.address_held) return a.address_held > b.address_held;
  if (DoneLeast(a) && a.held + a.answers != b.held + b.answers) return a.held + a.answers > b.held + b.answers;
  if (a.recent_message != b.recent_message) return !a.recent_message;
  if (a.held != b.held) return a.held > b.held;
  return a.stamp < b.stamp;
}

Standing Listener::Shared::StandingOf(const Connection& c, util::Clock::TimePoint now) const {
  Standing s;
  s.ever_completed = c.completed.has_value();
  s.recent_message = c.completed && now - *c.completed < options.working_link_for;
  s.frame_under_way = c.progress.under_way.load();
  s.received = c.progress.received.load();
  s.held = c.progress.held.load();
  const int64_t paced_at = c.progress.paced_at.load();
  s.slow = s.frame_under_way && paced_at != kWaitingForRoom &&
           now - util::Clock::TimePoint(
                     std::chrono::duration_cast<util::Clock::Duration>(std::chrono::nanoseconds(paced_at))) >
               options.frame_pace_limit;
  s.answers = c.answering ? c.answers.load() : 0;
  s.stamp = c.stamp;
  s.address = c.address;
  return s;
}

Listener::Shared::Newcomer Listener::Shared::ToGiveWayForNewcomer(util::Clock::TimePoint now, std::string_view from,
                                                                  const Connection* newcomer) {
  std::unordered_map<std::string_view, size_t> connections;
  for (const Connection* c : conns) {
    if (!c->evicted) ++connections[c->address];
  }
  if (!from.empty() && newcomer == nullptr) ++connections[from];
  Newcomer out;
  for (Connection* c : conns) {
    if (c == newcomer || c->busy || c->evicted) continue;
    Standing s = StandingOf(*c, now);
    s.address_connections = connections[c->address];
    if (out.pick == nullptr || GivesWayBefore(s, out.standing)) {
      out.pick = c;
      out.standing = s;
    }
  }
  if (out.pick != nullptr && !from.empty()) {
    out.connections = connections[from];
    if (NewcomerGivesWay(out.connections, out.standing)) {
      out.pick = nullptr;
      out.itself = true;
    }
  }
  return out;
}

void Listener::Shared::Evict(Connection& c) {
  c.evicted = true;
  --serving;
  c.scope.Cancel();
}

bool Listener::Shared::MakeRoomForFrame(size_t n, const FrameProgress* requester) {
  std::string peer, for_peer;
  size_t held = 0, address_held = 0;
  bool answers = false, trickles = false;
  {
    std::lock_guard lock(conns_mu);
    const util::Clock::TimePoint now = clock->Steady();
    Connection* self = nullptr;
    for (Connection* c : conns) {
      if (&c->progress == requester) self = c;
    }
    // One leaving makes no room for others.
    if (self == nullptr || self->evicted) return false;
    std::unordered_map<std::string_view, size_t> held_by_address;
    for (const Connection* c : conns) {
      // The bytes of one told to give way are on their way back: the
      // requester waits for it to leave rather than ending another. Its
      // reader stops counting them a moment before it gives them back, so
      // what it holds is no sign; its departure wakes the requester.
      if (c->evicted) return true;
      held_by_address[c->address] += c->progress.held.load() + c->answers.load();
    }
    Standing mine = StandingOf(*self, now);
    mine.address_held = held_by_address[self->address];
    Connection* pick = nullptr;
    Standing best;
    for (Connection* c : conns) {
      // A message being handled never gives way; its answers, once it has
      // been handled, may.
      if (c == self || (c->busy && !c->answering)) continue;
      Standing s = StandingOf(*c, now);
      s.address_held = held_by_address[c->address];
      if (!GivesWayForFrame(s, mine, n)) continue;
      if (pick == nullptr || GivesWayForFrameBefore(s, best)) {
        pick = c;
        best = s;
      }
    }
    if (pick == nullptr) return false;
    Evict(*pick);
    peer = pick->peer;
    for_peer = self->peer;
    held = best.held + best.answers;
    address_held = best.address_held;
    answers = best.answers > 0;
    trickles = best.slow;
  }
  std::vector<logging::Attr> attrs{{"peer", peer},
                                   {"held", static_cast<uint64_t>(held)},
                                   {"addressHeld", static_cast<uint64_t>(address_held)},
                                   {"forPeer", for_peer},
                                   {"maxBuffered", static_cast<uint64_t>(options.max_buffered)}};
  if (answers) {
    logging::LogWarn("closed a connection with unwritten answers to make room for a frame", std::move(attrs));
  } else {
    attrs.emplace_back("trickles", trickles);
    logging::LogWarn("closed the connection holding the most of an unfinished frame to make room for another",
                     std::move(attrs));
  }
  return true;
}

bool Listener::Shared::MakeRoomForNewcomer(const util::Context& ctx, const std::string& new_peer,
                                           const std::string& why, const Connection* newcomer) {
  std::string peer;
  Standing standing;
  uint64_t seen;
  {
    std::lock_guard lock(conns_mu);
    const Newcomer room =
        ToGiveWayForNewcomer(clock->Steady(), newcomer != nullptr ? newcomer->address : std::string_view(), newcomer);
    if (room.pick == nullptr) return false;
    standing = room.standing;
    seen = departures;
    Evict(*room.pick);
    peer = room.pick->peer;
  }
  logging::LogWarn("closed a connection to make room for a new one",
                   {{"peer", peer},
                    {"newPeer", new_peer},
                    {"standing", std::string(RankName(RankOf(standing)))},
                    {"addressConnections", static_cast<uint64_t>(standing.address_connections)},
                    {"err", why}});
  // Its descriptor and thread are free once it has left; nothing it may be
  // waiting for outlasts the stop of its context.
  std::unique_lock lock(conns_mu);
  util::WaitFor(ctx, left_cv, lock, [&] { return departures != seen; });
  return !ctx.Stopped();
}

// The connection's side of a handler's answers. Under the listener's lock
// an answer is only encoded and kept; Flush writes what was kept, framed
// and within the write limits, once the lock is free. A failed write
// leaves a partial frame behind, so the connection is shut down and ends.
//
// What the answers hold counts in the frame budget until they are written,
// beyond a small allowance per connection. The handled frame's bytes count
// too until the handler returns: the message holds them while its answer
// is encoded. Under the lock nothing waits for room: an answer that finds
// none is not kept (nor are later ones of the message, which would go out
// of order), and the connection ends once the lock is free, as it does
// when its answer cannot be written.
class Listener::ConnWriter final : public MessageWriter {
 public:
  ConnWriter(MessageByteWriter& out, Conn& conn, Connection& self, BufferBudget& budget, const util::Context& ctx,
             std::chrono::nanoseconds write_timeout, std::chrono::nanoseconds stalled_write_timeout)
      : out_(out), conn_(conn), self_(self), budget_(budget), ctx_(ctx), write_timeout_(write_timeout) {
    // Answers still queued unread: a peer that does not read any more gets
    // only a short time to take the next one.
    conn_.SetWriteProgressLimit(stalled_write_timeout, true);
  }
  ~ConnWriter() {
    Handled();
    Written();
  }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // A complete frame holding `charge` bytes of the budget, settling, is
  // handled next.
  void Begin(size_t charge) { frame_ = charge; }
  // Its handling has ended: its bytes go back.
  void Handled() {
    if (frame_ == 0) return;
    budget_.GiveSettled(frame_);
    frame_ = 0;
  }

  void WriteMessage(const Message& message) override {
    if (refused_) return;
    pending_.emplace_back();
    Keep keep(*this, pending_.back());
    try {
      writer::DefaultEncoder.EncodeTo(message, keep);
    } catch (const NoRoom&) {
      for (const std::string& block : pending_.back()) unwritten_ -= block.size();
      pending_.pop_back();
      refused_ = true;
      Charge(unwritten_);
    }
  }

  void AfterWritten(std::function<void()> then) override {
    if (!after_) {
      after_ = std::move(then);
      return;
    }
    after_ = [first = std::move(after_), next = std::move(then)] {
      first();
      next();
    };
  }

  // Writes the answers kept so far, in order, then runs what was to follow
  // them. False when a write failed or an answer found no room.
  bool Flush() {
    std::vector<Answer> answers = std::move(pending_);
    pending_.clear();
    bool written = true;
    for (const Answer& answer : answers) {
      try {
        out_.WriteMessagePieces(
            answer, write_timeout_.count() > 0
                        ? ctx_.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(write_timeout_))
                        : ctx_);
      } catch (...) {
        conn_.Shutdown();
        failure_ = std::current_exception();
        written = false;
        break;
      }
    }
    if (written && refused_) {
      conn_.Shutdown();
      failure_ = std::make_exception_ptr(errors::OfKind(
          ErrBufferLimit,
          fmt::format("mllp: frames and answers of all connections would hold more than {} bytes", budget_.Limit())));
      written = false;
    }
    refused_ = false;
    answers.clear();
    Written();
    if (after_) std::exchange(after_, nullptr)();
    return written;
  }
  const std::string& Peer() const { return self_.peer; }
  // Whether the kept answers hold bytes of the budget.
  bool Holding() const { return charged_ > 0; }

  // The answer to the message (its id cut as util::Shorten cuts it) did not
  // reach the peer: it went away, stopped reading, or there was no room for
  // the answer. The message itself was handled.
  void ReportFailure(std::string_view message_id) const {
    // At the end of the run every connection ends; nothing to report.
    if (ctx_.Stopped()) return;
    std::string why = "unknown error";
    try {
      std::rethrow_exception(failure_);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    logging::LogError("closing connection: the answer could not be written",
                      {{"peer", self_.peer}, {"messageId", std::string(message_id)}, {"err", why}});
  }

 private:
  // What a connection's unwritten answers may hold outside the budget: an
  // acknowledgement never touches it.
  static constexpr size_t kAllowance = 4096;

  struct NoRoom {};

  // An encoded answer in blocks: one that grew as a single string would
  // hold up to twice its size, and copy itself as it grew.
  using Answer = std::vector<std::string>;
  static constexpr size_t kBlock = size_t{1} << 20;

  // Appends an answer's pieces as they are encoded, each once the budget
  // covers it.
  class Keep final : public util::logging::PieceSink {
   public:
    Keep(ConnWriter& writer, Answer& answer) : writer_(writer), answer_(answer) {}
    void Append(std::string_view piece) override {
      if (!writer_.Charge(writer_.unwritten_ + piece.size())) throw NoRoom{};
      // The first block grows as a short answer needs; later ones are
      // sized once.
      if (answer_.empty() || answer_.back().size() + piece.size() > kBlock) {
        const bool first = answer_.empty();
        answer_.emplace_back();
        if (!first) answer_.back().reserve(std::max(piece.size(), kBlock));
      }
      answer_.back().append(piece);
      writer_.unwritten_ += piece.size();
    }

   private:
    ConnWriter& writer_;
    Answer& answer_;
  };

  // Makes the budget cover `unwritten` bytes of answers beyond the
  // allowance without waiting, or gives back what it covers beyond them.
  bool Charge(size_t unwritten) {
    const size_t need = unwritten > kAllowance ? unwritten - kAllowance : 0;
    if (need < charged_) {
      budget_.Give(charged_ - need);
    } else if (need > charged_ && !budget_.Take(need - charged_)) {
      return false;
    }
    charged_ = need;
    self_.answers = charged_;
    return true;
  }

  // The answers are gone: their bytes go back.
  void Written() {
    unwritten_ = 0;
    if (charged_ == 0) return;
    self_.answers = 0;
    budget_.Give(charged_);
    charged_ = 0;
  }

  MessageByteWriter& out_;
  Conn& conn_;
  Connection& self_;
  BufferBudget& budget_;
  const util::Context& ctx_;
  std::chrono::nanoseconds write_timeout_;
  std::vector<Answer> pending_;
  std::function<void()> after_;
  // The handled frame's settling bytes, the bytes of the kept answers, and
  // what the budget covers of them.
  size_t frame_ = 0;
  size_t unwritten_ = 0;
  size_t charged_ = 0;
  // An answer of this frame found no room.
  bool refused_ = false;
  std::exception_ptr failure_;
};

Listener::Listener(std::string listen_address, logging::Logger* logger, std::shared_ptr<MessageHandler> handler,
                   Options options)
    : listen_address_(std::move(listen_address)),
      logger_(&logging::OrNop(logger)),
      shared_(std::make_shared<Shared>(options.max_parsed)) {
  shared_->handler = std::move(handler);
  shared_->logger = logger_;
  if (!options.spawn) {
    options.spawn = [](util::TaskGroup& group, util::TaskGroup::Task task) { group.Spawn(std::move(task)); };
  }
  shared_->clock = options.clock != nullptr ? options.clock : &util::System();
  shared_->handshakes = std::make_unique<logging::Throttle>(*shared_->clock);
  shared_->frames = std::make_shared<BufferBudget>(options.max_buffered);
  // The budget lives in Shared, which the readers' tasks keep alive.
  shared_->frames->SetMakeRoom(
      [s = shared_.get()](size_t n, const FrameProgress* requester) { return s->MakeRoomForFrame(n, requester); });
  if (!options.pause) {
    options.pause = [](const util::Context& ctx, std::chrono::nanoseconds d) {
      util::SleepFor(ctx, std::chrono::duration_cast<util::Context::Duration>(d));
    };
  }
  shared_->options = std::move(options);
}

Listener::~Listener() {
  if (scope_) scope_->Cancel();
  if (accept_.joinable()) accept_.join();
}

std::unique_ptr<Listener> New(std::string listen_address, logging::Logger* logger,
                              std::shared_ptr<MessageHandler> handler, Options options) {
  return std::make_unique<Listener>(std::move(listen_address), logger, std::move(handler), std::move(options));
}

std::string Listener::Listen(const util::Context& ctx, util::TaskGroup& group, std::shared_ptr<const TLSSettings> tls) {
  if (accept_.joinable()) throw Error("mllp: listener is already listening");
  TakeLargeBlocksFromTheSystem();
  auto socket = std::make_unique<ListenSocket>(listen_address_);
  shared_->address = socket->Address();
  shared_->tls = std::move(tls);
  const TLSSettings* t = shared_->tls.get();
  logging::LogInfo("listening for incoming MLLP HL7 connections",
                   {{"addr", shared_->address},
                    {"useTLS", t != nullptr},
                    {"requireClientCertificate", t != nullptr && t->RequireClientCertificate()}});
  if (t != nullptr && t->RequireClientCertificate() && !t->HasCARoots()) {
    logging::LogWarn("client certificates are verified against the system's trusted roots: no ca_roots_file given",
                     {{"addr", shared_->address}});
  }
  scope_ = std::make_unique<util::CancelScope>(ctx);
  accept_ =
      std::jthread([this, s = std::move(socket), ctx, g = &group]() mutable { AcceptLoop(std::move(s), ctx, g); });
  return shared_->address;
}

void Listener::AcceptLoop(std::unique_ptr<ListenSocket> socket, util::Context run, util::TaskGroup* group) {
  std::shared_ptr<Shared> shared = shared_;
  const util::Context& own = scope_->Ctx();
  auto raise_done = [&] {
    std::lock_guard lock(shared->done_mu);
    shared->done = true;
    shared->done_cv.notify_all();
  };
  try {
    // The closer: the end of the run (or of this listener) wakes accept.
    ListenSocket* sock = socket.get();
    std::stop_callback closer(own.StopToken(), [sock] { sock->Shutdown(); });
    // Room is made for one newcomer at a time: when the descriptor that a
    // connection gave back went elsewhere, the accept pauses instead of
    // ending one connection after the other.
    bool made_room = false;
    for (;;) {
      int fd = socket->Accept();
      if (fd >= 0) made_room = false;
      if (fd < 0) {
        int err = errno;
        AcceptError kind = own.Stopped() ? AcceptError::Fatal : ClassifyAcceptError(err);
        if (kind == AcceptError::Retry) continue;
        if (kind == AcceptError::Pause) {
          // No descriptor for a newcomer that waits: one of the
          // connections that should give way to it makes room, as at the
          // cap. With nobody waiting, none to give way, or short of
          // memory, connections that end will free some.
          if ((err == EMFILE || err == ENFILE) && !made_room && socket->Pending() &&
              shared->MakeRoomForNewcomer(own, "?", fmt::format("accept: {}", errors::ErrnoText(err)))) {
            made_room = true;
            continue;
          }
          shared->options.pause(own, shared->options.accept_retry_pause);
          continue;
        }
        std::string why = own.Stopped() ? "use of closed network connection" : errors::ErrnoText(err);
        logger_->Errorf("accept: {}", fmt::format("accept tcp {}: {}", shared->address, why));
        logger_->Infof("stopped listening on {}", shared->address);
        break;
      }
      Admit(fd, run, *group);
    }
  } catch (const std::exception& e) {
    logger_->Errorf("accept: {}", e.what());
    logger_->Infof("stopped listening on {}", shared->address);
  }
  socket.reset();
  raise_done();
}

// Takes an accepted connection in, making room at the cap, and starts its
// task.
void Listener::Admit(int fd, const util::Context& run, util::TaskGroup& group) {
  std::shared_ptr<Shared> shared = shared_;
  auto self = std::make_shared<Connection>(run);
  self->peer = RemoteAddressOf(fd);
  self->address = PeerAddress(self->peer);
  std::string gave_way;
  Standing standing;
  {
    std::lock_guard lock(shared->conns_mu);
    if (shared->serving >= shared->options.max_connections) {
      // Idle connections must not lock newcomers out, nor a newcomer cut
      // the hospital's working link: a connection of the address holding
      // most gives way first, and of those one that never completed a
      // message.
      const Shared::Newcomer room = shared->ToGiveWayForNewcomer(shared->clock->Steady(), self->address);
      if (room.itself) {
        ::close(fd);
        logging::LogWarn("closed a new connection: its address holds more connections than those that could make room",
                         {{"newPeer", self->peer},
                          {"addressConnections", static_cast<uint64_t>(room.connections)},
                          {"maxConnections", static_cast<int64_t>(shared->options.max_connections)}});
        return;
      }
      if (room.pick == nullptr) {
        ::close(fd);
        logger_->Errorf("closed a new connection: {} connections are open, the most this listener serves",
                        shared->options.max_connections);
        return;
      }
      standing = room.standing;
      shared->Evict(*room.pick);
      gave_way = room.pick->peer;
    }
    ++shared->serving;
    self->stamp = ++shared->stamp;
    self->pos = shared->conns.insert(shared->conns.end(), self.get());
  }
  if (!gave_way.empty()) {
    logging::LogWarn("closed the connection idle longest to make room for a new one",
                     {{"peer", gave_way},
                      {"newPeer", self->peer},
                      {"standing", std::string(RankName(RankOf(standing)))},
                      {"addressConnections", static_cast<uint64_t>(standing.address_connections)},
                      {"maxConnections", static_cast<int64_t>(shared->options.max_connections)}});
  }
  // Leaves the list once the descriptor is closed, so that whoever made
  // room for a newcomer finds the descriptor free.
  auto leave = [shared](Connection& c) {
    {
      std::lock_guard lock(shared->conns_mu);
      shared->conns.erase(c.pos);
      if (!c.evicted) --shared->serving;
      ++shared->departures;
      shared->left_cv.notify_all();
    }
    // A reader that found it in the list, told to give way, waits for it to
    // be gone.
    shared->frames->Wake();
  };
  auto task = [shared, self, fd, leave](const util::Context&) {
    struct Leave {
      const decltype(leave)& f;
      Connection& c;
      ~Leave() { f(c); }
    } left{leave, *self};
    ServeConnection(*shared, *self, fd);
  };
  // No thread for the connection (a process or address-space limit): a
  // connection that should give way makes room, once; failing that, only
  // this connection ends.
  for (int attempt = 0;; ++attempt) {
    try {
      shared->options.spawn(group, task);
      return;
    } catch (const std::exception& e) {
      if (attempt == 0 && shared->MakeRoomForNewcomer(scope_->Ctx(), self->peer, e.what(), self.get())) {
        // The thread of the one that left is joined by the next start.
        shared->options.pause(scope_->Ctx(), shared->options.accept_retry_pause);
        continue;
      }
      leave(*self);
      ::close(fd);
      logger_->Errorf("closed a new connection: {}", e.what());
      shared->options.pause(scope_->Ctx(), shared->options.accept_retry_pause);
      return;
    }
  }
}

void Listener::ServeConnection(Shared& shared, Connection& self, int fd) {
  const util::Context& ctx = self.scope.Ctx();
  logging::Logger& logger = *shared.logger;
  logger.Info("new connection");
  struct Closing {
    logging::Logger& logger;
    ~Closing() { logger.Info("closing connection"); }
  } closing{logger};

  std::unique_ptr<Conn> conn;
  try {
    conn = ServerConn(fd, shared.tls.get());
  } catch (const std::exception&) {
    return;
  }
  if (conn->IsTLS()) {
    try {
      conn->Handshake(
          ctx.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(shared.options.handshake_timeout)));
    } catch (const std::exception& e) {
      // At the end of the run, or when room was made, there is nothing to
      // report.
      if (!ctx.Stopped()) {
        const std::string reason = util::Shorten(e.what());
        shared.handshakes->Log("TLS handshake failed", reason, {{"peer", self.peer}, {"reason", reason}});
      }
      return;
    }
  }
  Configuration config = DefaultConfiguration();
  config.max_message_size = shared.options.max_message_size;
  config.budget = shared.frames;
  config.progress = &self.progress;
  config.frame_stall_timeout = shared.options.frame_stall_timeout;
  config.clock = shared.clock;
  ReadWriter framed(config, *conn);
  dumper::Dumper dump(framed, "incoming", shared.logger);
  ConnWriter writer(dump, *conn, self, *shared.frames, ctx, shared.options.write_timeout,
                    shared.options.stalled_write_timeout);
  for (;;) {
    std::string bytes;
    size_t charge = 0;
    try {
      bytes = framed.GetReader().ReadMessageBytes(ctx, charge);
    } catch (const std::exception& e) {
      // The end of the stream, a bad frame or a failed handshake: the
      // connection ends unanswered.
      if (IsLimit(e)) logger.Errorf("closing connection: {}", e.what());
      return;
    }
    dump.Dump("incoming HL7 message", bytes);
    const size_t size = bytes.size();
    bool more;
    {
      // The frame's bytes stay counted until its handling ends; others may
      // wait for them meanwhile.
      shared.frames->Settle(charge);
      writer.Begin(charge);
      struct Handled {
        ConnWriter& writer;
        ~Handled() { writer.Handled(); }
      } handled{writer};
      more = ServeFrame(shared, self, writer, bytes);
    }
    // A frame this large leaves memory behind worth giving back.
    if (size >= util::kWorthGivingBack) util::GiveMemoryBack();
    if (!more) return;
  }
}

bool Listener::ServeFrame(Shared& shared, Connection& self, ConnWriter& writer, std::string& bytes) {
  namespace hd = hl7base::detail;
  const util::Context& ctx = self.scope.Ctx();
  {
    std::lock_guard lock(shared.conns_mu);
    // Room was made with this connection while its frame came in.
    if (self.evicted) return false;
    self.busy = true;
  }
  struct Idle {
    Shared& shared;
    Connection& self;
    bool completed = false;
    ~Idle() {
      std::lock_guard lock(shared.conns_mu);
      self.busy = false;
      self.answering = false;
      self.stamp = ++shared.stamp;
      if (!completed) return;
      self.completed = shared.clock->Steady();
      ++shared.completed;
    }
  } idle{shared, self};

  Message message;
  for (;;) {
    const uint64_t seen = shared.parsed.Releases();
    try {
      message = parser::ParseMessage(bytes, shared.parsed);
      break;
    } catch (const Error& e) {
      if (errors::IsExactly(e, hl7base::ErrBudgetSpent)) {
        // Parsed messages of other connections hold the memory: this one
        // waits until one of them is handled.
        bool released;
        try {
          released = shared.parsed.WaitForRelease(seen, ctx);
        } catch (const std::exception&) {
          return false;  // the run ends
        }
        if (released) continue;
        shared.logger->Errorf("closing connection: {}", e.Text());
        return false;
      }
      if (errors::Is(e, hd::ErrTooManyParts) || errors::Is(e, hl7base::ErrOverBudget)) {
        idle.completed = Refuse(shared, writer, bytes, e);
        return idle.completed;
      }
      // A message that does not parse: the connection ends unanswered.
      return false;
    } catch (const std::exception&) {
      return false;
    }
  }

  const std::string id = util::Shorten(IdOf(message));
  std::exception_ptr failed;
  {
    std::lock_guard lock(shared.mutex);
    try {
      shared.handler->HandleMessage(ctx, writer, std::move(message));
    } catch (...) {
      failed = std::current_exception();
    }
  }
  // The message is gone with the handling: only its answers stay counted,
  // and the connection may give way for room while they are written.
  writer.Handled();
  if (writer.Holding()) {
    std::lock_guard lock(shared.conns_mu);
    self.answering = true;
  }
  // The answers go out once the lock is free: a peer that reads slowly, or
  // not at all, holds up only its own connection. The handler's own error
  // follows its answer, and ends the run even when the answer could not be
  // written.
  const bool written = writer.Flush();
  if (failed) std::rethrow_exception(failed);
  if (!written) {
    writer.ReportFailure(id);
    return false;
  }
  idle.completed = true;
  return true;
}

bool Listener::Refuse(Shared& shared, ConnWriter& writer, std::string& bytes, const Error& err) {
  std::string id;
  {
    // The header alone, parsed by itself; a header that is itself too
    // large leaves nobody to answer.
    Message header;
    try {
      header = parser::ParseMessage(std::string_view(bytes).substr(0, bytes.find('\r')));
    } catch (const std::exception& e) {
      shared.logger->Errorf("closing connection: {}", err.Text());
      return false;
    }
    std::string().swap(bytes);
    id = util::Shorten(header.MessageID());
    logging::LogError("refused a message: its parsed form is too large",
                      {{"peer", writer.Peer()}, {"messageId", id}, {"err", err.Text()}});
    const Error reason(err.Text());
    writer.WriteMessage(ack::From(header).ReplyWithCode("AR", &reason));
  }
  writer.Handled();
  if (writer.Flush()) return true;
  writer.ReportFailure(id);
  return false;
}

void Listener::Wait() {
  std::unique_lock lock(shared_->done_mu);
  shared_->done_cv.wait(lock, [this] { return shared_->done; });
}

size_t Listener::Buffered() const { return shared_->frames->Used(); }

size_t Listener::Parsed() const { return shared_->parsed.Used(); }

uint64_t Listener::Completed() const { return shared_->completed.load(); }

bool Listener::Done() const {
  std::lock_guard lock(shared_->done_mu);
  return shared_->done;
}

}  // namespace varnel::hl7::mllp::listener
