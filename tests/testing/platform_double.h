// The platform test double (tests/platform/platform_double.py, see its
// README.md) as a child process, with typed helpers for its control
// interface under /_test/: seeding, the request log, decrypted uploads and
// records, scripted failures and the problems it noted.
//
//   PlatformDouble platform;                    // started, port read
//   platform.Seed(Json::parse(R"({...})"));
//   auto api = NewWithRetries(platform.BaseURL(), ...);
//   ...
//   auto pings = platform.Requests({.path = "/ping$"});
//   EXPECT_THAT(platform.Problems(), IsEmpty());
//
// The fixture PlatformDoubleTest runs one double per test suite and resets
// it before every test. The control interface is spoken with a small HTTP
// client of its own, so it shares no code with the REST client under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.h"
#include "util/json/json.h"

namespace varnel::testing {

using Json = util::json::Json;

struct PlatformDoubleOptions {
  std::vector<std::string> seed_files{};  // --seed, applied before serving
  std::string base_path{};                // --base-path; empty: "/"
  bool verbose = false;                   // --verbose: every request on standard error
};

// One entry of the request log.
struct LoggedRequest {
  int64_t seq = 0;
  std::string method;
  std::string path;  // as sent, percent-encoded
  std::string raw_query;
  std::map<std::string, std::vector<std::string>> query;  // form-decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // cut at the log's body limit unless asked in full
  Json json;                        // the body as JSON; null when it is none
  std::optional<int> status;        // absent until answered, and for "drop"/"cut"
  std::string account;              // the signed-in user, when known
  std::optional<int64_t> scripted;  // the id of the failure that answered

  // The first value of the header; names without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  // "POST /login.json".
  std::string Line() const;
};

// Which log entries to read; with wait_count the answer comes as soon as
// that many match, or after the timeout.
struct RequestFilter {
  std::string method{};
  std::string path{};  // a regular expression searched in the path
  std::string account{};
  int64_t since = 0;  // only entries after this seq
  bool answered = false;
  bool full = false;  // bodies uncut
  size_t wait_count = 0;
  std::chrono::milliseconds timeout{5000};
};

struct UploadFilter {
  std::string kind{};  // "registration", "ping", "sharing_key", "patients", ...
  std::string account{};
  std::string practice{};
  size_t wait_count = 0;
  std::chrono::milliseconds timeout{5000};
};

// A scripted failure: the next `times` requests that match (method, a
// regular expression searched in the path, one searched in the raw query)
// get this answer instead of the real one.
struct Failure {
  std::string method;
  std::string path;
  std::string query;
  int times = 1;
  std::optional<int> status;
  std::string mode;  // "" (a status), "drop", "cut" or "nonjson"
  Json errors;       // the "errors" of a 400/422 body (a list, or with full_message an object)
  std::optional<std::string> full_message;
  Json body;                             // a JSON body of its own (null: none)
  std::optional<std::string> body_text;  // or a body text
  int delay_ms = 0;
  bool apply = false;  // carry the request out, then answer as scripted

  // That status with the double's default body.
  static Failure Status(std::string method, std::string path, int status, int times = 1);
  // That status (200 unless given) with this JSON body.
  static Failure Answer(std::string method, std::string path, Json body, int status = 200);
  Json ToJson() const;
};

class PlatformDouble {
 public:
  explicit PlatformDouble(const PlatformDoubleOptions& options = {});
  ~PlatformDouble();
  PlatformDouble(const PlatformDouble&) = delete;
  PlatformDouble& operator=(const PlatformDouble&) = delete;

  int Port() const { return port_; }
  // The base URL a client is given: "http://127.0.0.1:PORT/" and the base
  // path.
  std::string BaseURL() const;

  // Seeds (see the README's seed format); returns the summary with the ids
  // of every ref.
  Json Seed(const Json& seed);
  // Empties everything (store, logs, failures, problems, config), then
  // applies the seed unless it is null.
  Json Reset(const Json& seed = nullptr);
  Json SetConfig(const Json& config);

  std::vector<LoggedRequest> Requests(const RequestFilter& filter = {});
  void ClearRequests();
  std::vector<Json> Uploads(const UploadFilter& filter);
  std::vector<Json> Uploads(std::string kind) { return Uploads(UploadFilter{.kind = std::move(kind)}); }
  void ClearUploads();
  // The practice's records of a kind, decrypted ("patients", "keys", ...);
  // an empty practice: the first.
  Json Records(std::string_view kind, std::string_view practice = "");

  // Returns the failure's id (LoggedRequest::scripted).
  int64_t AddFailure(const Failure& failure);
  Json Failures();
  void ClearFailures();

  std::vector<std::string> Problems();
  void ClearProblems();

  Json Accounts();
  // Forgets the sessions of one user (empty: of all): the next request
  // gets 401.
  void ExpireSessions(std::string_view user = "");

  // Any control request ("GET", "requests?path=x"); throws an Error unless
  // the answer is 200.
  Json Control(std::string_view method, std::string_view path, const Json& body = nullptr);

  // Ends the double (also done when the object goes); returns its exit
  // status.
  int Stop();
  // What it wrote to standard error (with --verbose, every request).
  std::string Err() { return process_->Err(); }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string base_path_;
};

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~, for query values.
std::string QueryEscape(std::string_view text);

// A fixture with one double per test suite (started on first use), reset
// before every test; after every test the double must have noted no
// problems unless the test sets expect_problems_.
class PlatformDoubleTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static PlatformDouble& Platform();
  bool expect_problems_ = false;

 private:
  static std::unique_ptr<PlatformDouble> platform_;
};

}  // namespace varnel::testing
