#include "testing/platform_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/errors.h"
#include "util/quote.h"

namespace varnel::testing {

namespace {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Takes the error number as an argument, so errno is read at the call, before formatting or
// closing the socket can change it.
[[noreturn]] void Fail(std::string_view what, int err) {
  throw Error(fmt::format("platform double: {}: {}", what, errors::ErrnoText(err)));
}

// One HTTP/1.1 exchange on a connection of its own ("Connection: close",
// so the answer ends where the connection does).
HttpAnswer Exchange(int port, std::string_view method, std::string_view target, const std::string& body,
                    std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket", errno);
  // Closes the socket on each way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Splits the limit into whole seconds and microseconds: 1500 ms gives 1 s and 500000 us. It
  // bounds each single send or receive, not the exchange as a whole, and zero would mean no limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect", errno);

  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, target, port, body.size(), body);
  // send may take just a part of the request, so the loop goes on from the first unsent byte.
  // MSG_NOSIGNAL makes a closed connection an error here instead of a SIGPIPE that would end the
  // test process.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("send", errno);
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[16384];
  // Reads until the peer closes; when the limit passes, recv returns -1 and the exchange ends in
  // Fail.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("receive", errno);
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }

  size_t head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || head_end == std::string::npos) {
    throw Error("platform double: no HTTP answer to " + std::string(method) + " " + std::string(target) + ": " +
                util::Quote(answer.substr(0, 200)));
  }
  HttpAnswer out;
  // In "HTTP/1.1 200 OK" the first blank is at index 8, so atoi starts at 9 and stops after 200. A
  // status that is no number becomes 0, which Control refuses.
  out.status = std::atoi(answer.c_str() + answer.find(' ') + 1);
  out.body = answer.substr(head_end + 4);
  // A Content-Length that the body falls short of means a cut connection.
  std::string head = answer.substr(0, head_end + 2);
  // Steps from one line break to the next, beginning after the status line; head keeps the break
  // behind its last header, so that line has an end too. "content-length:" is 15 characters long,
  // and strtoul skips the blank after it. With a length of 10, a body of 7 bytes throws and one of
  // 12 is cut to 10.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = std::string_view(head).substr(at + 2);
    line = line.substr(0, line.find("\r\n"));
    if (line.size() > 15 && util::EqualFold(line.substr(0, 15), "content-length:")) {
      size_t length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
      if (out.body.size() < length) throw Error("platform double: answer cut short");
      out.body.resize(length);
    }
  }
  return out;
}

// An absent, null or non-string value gives "", so callers need not check the entry first.
std::string Text(const Json& j, std::string_view key) {
  auto it = j.find(std::string(key));
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Missing fields keep their defaults: a null or absent status or scripted id leaves the optional
// empty, which differs from 0. Query values and headers are stricter, as get throws when they are
// not lists of strings and strings.
LoggedRequest ToLoggedRequest(const Json& e) {
  LoggedRequest r;
  r.seq = e.value("seq", int64_t{0});
  r.method = Text(e, "method");
  r.path = Text(e, "path");
  r.raw_query = Text(e, "raw_query");
  if (auto q = e.find("query"); q != e.end() && q->is_object()) {
    for (const auto& [name, values] : q->items()) r.query[name] = values.get<std::vector<std::string>>();
  }
  if (auto h = e.find("headers"); h != e.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) r.headers.emplace_back(name, value.get<std::string>());
  }
  r.body = Text(e, "body");
  if (auto j = e.find("json"); j != e.end()) r.json = *j;
  if (auto s = e.find("status"); s != e.end() && s->is_number_integer()) r.status = s->get<int>();
  r.account = Text(e, "account");
  if (auto s = e.find("scripted"); s != e.end() && s->is_number_integer()) r.scripted = s->get<int64_t>();
  return r;
}

// "?a=1&b=2" of the non-empty pairs.
std::string QueryOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // With an empty method and the path "/ping$" the result is "?path=%2Fping%24"; with no value
  // left it is "". Names are written as given, so they must need no escaping.
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (value.empty()) continue;
    out += (out.empty() ? "?" : "&") + name + "=" + QueryEscape(value);
  }
  return out;
}

// The text starts with "&", so the caller has to put a "?" in front. Without a count the timeout
// is left out as well.
std::string WaitQuery(size_t wait_count, std::chrono::milliseconds timeout) {
  return wait_count > 0 ? fmt::format("&wait_count={}&timeout_ms={}", wait_count, timeout.count()) : "";
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  // The bytes must be unsigned: 0xC3 has to print as %C3, and a signed char would be negative
  // there. A blank becomes %20, not "+".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> LoggedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (util::EqualFold(key, name)) return value;
  }
  return std::nullopt;
}

std::string LoggedRequest::Line() const { return method + " " + path; }

Failure Failure::Status(std::string method, std::string path, int status, int times) {
  Failure f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  f.times = times;
  return f;
}

// times keeps its default of 1, so the answer is used once unless the caller raises it.
Failure Failure::Answer(std::string method, std::string path, Json body, int status) {
  Failure f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  return f;
}

// Leaves out what is unset, so that the double applies its own defaults; path and times are
// written in any case. A null body counts as unset, so a body that is the JSON text null has to go
// through body_text.
Json Failure::ToJson() const {
  Json j = Json::object();
  if (!method.empty()) j["method"] = method;
  j["path"] = path;
  if (!query.empty()) j["query"] = query;
  j["times"] = times;
  if (status) j["status"] = *status;
  if (!mode.empty()) j["mode"] = mode;
  if (!errors.is_null()) j["errors"] = errors;
  if (full_message) j["full_message"] = *full_message;
  if (!body.is_null()) j["body"] = body;
  if (body_text) j["body_text"] = *body_text;
  if (delay_ms > 0) j["delay_ms"] = delay_ms;
  if (apply) j["apply"] = true;
  return j;
}

PlatformDouble::PlatformDouble(const PlatformDoubleOptions& options) {
  // Ends with its standard input too, so a test that dies without cleaning
  // up leaves no double behind.
  std::vector<std::string> args{VARNEL_PLATFORM_DOUBLE, "--exit-with-stdin"};
  for (const auto& seed : options.seed_files) {
    args.push_back("--seed");
    args.push_back(seed);
  }
  if (!options.base_path.empty()) {
    args.push_back("--base-path");
    args.push_back(options.base_path);
  }
  if (options.verbose) args.push_back("--verbose");
  // BaseURL joins this directly to the port, so it needs a slash at both ends: "api" becomes
  // "/api/". The child gets the option as the caller wrote it.
  base_path_ = options.base_path.empty() ? "/" : options.base_path;
  if (!base_path_.starts_with("/")) base_path_ = "/" + base_path_;
  if (!base_path_.ends_with("/")) base_path_ += "/";
  // The port line must be read before any request can be sent. If the wait or the number
  // conversion throws, process_ is already a complete member, so its destructor ends the child.
  process_ = std::make_unique<Process>(kPython, args, "", std::vector<std::string>{}, /*stdin_pipe=*/true);
  std::string port = process_->WaitForLine("port ", std::chrono::seconds(30));
  port_ = std::stoi(port);
}

PlatformDouble::~PlatformDouble() { Stop(); }

// May be called again, as the destructor does after an explicit Stop: the process keeps its exit
// status and returns it once more.
int PlatformDouble::Stop() { return process_->Stop(); }

std::string PlatformDouble::BaseURL() const { return fmt::format("http://127.0.0.1:{}{}", port_, base_path_); }

Json PlatformDouble::Control(std::string_view method, std::string_view path, const Json& body) {
  // Waits that the double itself bounds get their time plus a margin.
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  std::string text = body.is_null() ? std::string() : body.dump();
  // The path is given without a leading slash and does not include the base path. The 60 seconds
  // are fixed, so a filter's timeout has to stay below them or the socket gives up first.
  HttpAnswer answer = Exchange(port_, method, "/_test/" + std::string(path), text, limit);
  if (answer.status != 200) {
    throw Error(fmt::format("platform double: {} /_test/{}: {} {}", method, path, answer.status, answer.body));
  }
  return answer.body.empty() ? Json() : Json::parse(answer.body);
}

Json PlatformDouble::Seed(const Json& seed) { return Control("POST", "seed", seed); }

// The seed travels under its own key, so that a reset without one is an empty object. The result
// is the seeding summary if the answer has one, otherwise the whole answer.
Json PlatformDouble::Reset(const Json& seed) {
  Json body = Json::object();
  if (!seed.is_null()) body["seed"] = seed;
  Json answer = Control("POST", "reset", body);
  return answer.contains("seeded") ? answer["seeded"] : answer;
}

Json PlatformDouble::SetConfig(const Json& config) { return Control("POST", "config", config); }

std::vector<LoggedRequest> PlatformDouble::Requests(const RequestFilter& filter) {
  std::string query = QueryOf({{"method", filter.method},
                               {"path", filter.path},
                               {"account", filter.account},
                               {"since", filter.since > 0 ? std::to_string(filter.since) : ""},
                               {"answered", filter.answered ? "1" : ""},
                               {"full", filter.full ? "1" : ""}});
  // WaitQuery needs a "?" before its "&", hence the bare "?" when no filter is set: a count of 2
  // then gives "?&wait_count=2&timeout_ms=5000".
  query = (query.empty() ? "?" : query) + WaitQuery(filter.wait_count, filter.timeout);
  Json answer = Control("GET", "requests" + query);
  std::vector<LoggedRequest> out;
  for (const auto& e : answer["requests"]) out.push_back(ToLoggedRequest(e));
  return out;
}

void PlatformDouble::ClearRequests() { Control("DELETE", "requests"); }

std::vector<Json> PlatformDouble::Uploads(const UploadFilter& filter) {
  std::string query = QueryOf({{"kind", filter.kind}, {"account", filter.account}, {"practice", filter.practice}});
  query = (query.empty() ? "?" : query) + WaitQuery(filter.wait_count, filter.timeout);
  Json answer = Control("GET", "uploads" + query);
  return answer["uploads"].get<std::vector<Json>>();
}

void PlatformDouble::ClearUploads() { Control("DELETE", "uploads"); }

// The kind serves both as the last part of the path and as the key of the list in the answer; it
// is not escaped.
Json PlatformDouble::Records(std::string_view kind, std::string_view practice) {
  Json answer = Control("GET", "records/" + std::string(kind) + QueryOf({{"practice", std::string(practice)}}));
  return answer[std::string(kind)];
}

int64_t PlatformDouble::AddFailure(const Failure& failure) {
  // One failure is posted, so its id is read from the first entry of the answer.
  Json answer = Control("POST", "failures", failure.ToJson());
  return answer["failures"][0]["id"].get<int64_t>();
}

Json PlatformDouble::Failures() { return Control("GET", "failures")["failures"]; }

void PlatformDouble::ClearFailures() { Control("DELETE", "failures"); }

std::vector<std::string> PlatformDouble::Problems() {
  return Control("GET", "problems")["problems"].get<std::vector<std::string>>();
}

void PlatformDouble::ClearProblems() { Control("DELETE", "problems"); }

Json PlatformDouble::Accounts() { return Control("GET", "accounts")["accounts"]; }

void PlatformDouble::ExpireSessions(std::string_view user) {
  // Without the "user" key the request applies to all users.
  Json body = Json::object();
  if (!user.empty()) body["user"] = std::string(user);
  Control("POST", "sessions/expire", body);
}

std::unique_ptr<PlatformDouble> PlatformDoubleTest::platform_;

// Starts the double on first use, so a suite that never gets here starts none. There is no lock;
// call it from the test's own thread.
PlatformDouble& PlatformDoubleTest::Platform() {
  if (!platform_) platform_ = std::make_unique<PlatformDouble>();
  return *platform_;
}

// platform_ is shared by all fixtures derived from this one; dropping it here makes the next suite
// start a new process.
void PlatformDoubleTest::TearDownTestSuite() { platform_.reset(); }

// A derived fixture that overrides this must call it before seeding, since the reset empties the
// double.
void PlatformDoubleTest::SetUp() { Platform().Reset(); }

void PlatformDoubleTest::TearDown() {
  // Has to run before the next SetUp, whose reset clears the problems. An override that does not
  // call this one loses the check.
  if (!expect_problems_) {
    EXPECT_EQ(Platform().Problems(), std::vector<std::string>{}) << "the double noted problems";
  }
}

}  // namespace varnel::testing
