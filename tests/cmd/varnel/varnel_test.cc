/*
 * Checks the command-line entry point from two sides. In-process tests call Main with a Program
 * whose exit, output, clock and runner factory are replaced, so a test sees the exit codes, the
 * loaded configuration and the working directory without ending the process. The other tests start
 * the built binary in a scratch folder and judge its status and output. Both sides can point
 * SENTRY_DSN at a local server that records the error reports. Environment, current directory and
 * reporting client are shared by the whole process, so the fixtures reset what they use around
 * their tests.
 */
#include "cmd/varnel/varnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/http_server.h"
#include "testing/log_capture.h"
#include "testing/platform_double.h"
#include "testing/process.h"
#include "testing/scratch.h"
#include "testing/wait.h"
#include "util/sentry/sentry.h"
#include "util/version.h"

namespace varnel::cmd::varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::varnel::testing::Process;
using ::varnel::testing::ScratchDir;
using ::varnel::testing::StandardErrorCapture;
using ::varnel::testing::TestServer;
using ::varnel::testing::WaitUntil;

// One line of the logger's built-in form: local date and time, level,
// message, attributes.
const std::string kExitLine = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR exit error=)";

// Wrapped in the "running service" case, where the prefix and this text together are logged as
// "runner shutdown: task failed".
const Error ErrRunFailed{errors::kSentinel, "task failed"};

// A reporting endpoint that records the envelopes it is sent; a held one
// never answers.
class ReportSink {
 public:
  // The route is registered before Start, so the first request already finds it. The handler runs
  // on the server's side while the test reads, hence the mutex.
  explicit ReportSink(bool hold = false) {
    server_.Routes().Post(R"(/.*)", [this, hold](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block releases the lock before Hold. If the lock were kept, Bodies() would
        // block for as long as a held request stays unanswered.
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
      }
      if (hold) server_.Hold();
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }
  // The process-wide client goes first: the server would wait for its
  // kept-alive connection.
  ~ReportSink() { util::sentry::Init({}); }
  std::string Dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(server_.Port()) + "/7"; }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The text of the outermost error of each event.
  std::vector<std::string> Errors() const {
    // An envelope here is two header lines followed by the event as JSON. For "a\nb\n{}" the
    // newlines are at 1 and 3, so parsing starts at 4 with "{}". A body of another shape makes the
    // parse or the look-up throw.
    std::vector<std::string> out;
    for (const auto& body : Bodies()) {
      const size_t second = body.find('\n', body.find('\n') + 1);
      auto event = nlohmann::json::parse(body.substr(second + 1));
      // The outermost error is the last entry of "values", so back() picks the full wrapped text
      // and not an inner cause.
      out.push_back(event["exception"]["values"].back()["value"]);
    }
    return out;
  }

 private:
  // Members are destroyed in reverse order: server_ goes first, while the mutex and the vector
  // that its handler uses still exist. Keep server_ last.
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  TestServer server_;
};

// Fails in one of two places: startError is thrown out of RunAsync itself, as a failed start-up,
// while runError is thrown later inside the spawned task and reaches Main through the group. With
// both null the task ends at once and Main returns 0.
class FakeRunner final : public servicewrapper::AsyncRunner {
 public:
  ErrorPtr startError, runError;
  std::shared_ptr<util::TaskGroup> RunAsync(const util::Context&) override {
    if (startError) throw *startError;
    auto group = std::make_shared<util::TaskGroup>();
    // The error pointer is copied into the task, so the task does not depend on the runner object
    // still being there.
    group->Spawn([err = runError](const util::Context&) {
      if (err) throw *err;
    });
    return group;
  }
};

// Runs Main in this process with a fake runner; the tests run in a scratch
// folder of their own and start without the program's variables set.
class VarnelMain : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SENTRY_DSN", "SENTRY_DEBUG", "VARNEL_CONFIG"}) ::unsetenv(name);
    // Remembered before the change of folder, because TearDown must bring the process back to
    // where it was for the next test.
    cwd_ = fs::current_path();
    fs::current_path(scratch_.Dir());
    program_.dsnDefault.clear();  // a build with a DSN of its own reports nothing from here
    // Recording the code in place of ending the process lets Main return, so a test can compare
    // its return value with the codes passed here.
    program_.exit = [this](int code) { exits_.push_back(code); };
    program_.out = &out_;
    // Called by Main once the configuration is loaded. The current directory is taken at that
    // moment, which shows whether the working directory had already been changed, and the two
    // error members are read here, so a test must set them before it calls Main.
    program_.newRunner = [this](std::string_view version, std::shared_ptr<const config::Config> cfg) {
      made_.push_back({std::string(version), fs::current_path().string(), User(*cfg)});
      auto runner = std::make_shared<FakeRunner>();
      runner->startError = start_error_;
      runner->runError = run_error_;
      return runner;
    };
  }
  void TearDown() override {
    fs::current_path(cwd_);
    for (const char* name : {"SENTRY_DSN", "SENTRY_DEBUG", "VARNEL_CONFIG"}) ::unsetenv(name);
    util::sentry::Init({});
  }

  static std::string User(const config::Config& cfg) {
    // The [trelvo] table that WriteConfig writes is read back as the connection named "default"
    // with one account. The at() calls throw if the loader gave anything less.
    return cfg.mllpConnections.at("default").accounts.at(0).username;
  }
  // A configuration whose one account's user name tells the files apart.
  std::string WriteConfig(const std::string& name, const std::string& user) {
    fs::create_directories(fs::path(scratch_.Path(name)).parent_path());
    return scratch_.Write(name, "[trelvo]\nusername = \"" + user + "\"\npassword = \"pw\"\n");
  }

  struct Made {
    std::string version, dir, user;
  };

  // The hooks set in SetUp reach these members through the fixture pointer, so a test may clear or
  // change them between two calls of Main.
  ScratchDir scratch_;
  fs::path cwd_;
  Program program_;
  std::ostringstream out_;
  std::vector<int> exits_;
  std::vector<Made> made_;
  ErrorPtr start_error_, run_error_;
};

// A flag wins over VARNEL_CONFIG, which wins over varnel.toml. A relative file name is looked up
// after the change to the working directory: "-c other.toml --workingDirectory sub" reads
// sub/other.toml, whatever the order of the flags.
TEST_F(VarnelMain, ConfigurationFromFlagEnvironmentOrDefault) {
  WriteConfig("varnel.toml", "default-file");
  WriteConfig("env.toml", "env");
  WriteConfig("flag.toml", "flag");
  WriteConfig("sub/other.toml", "sub-other");
  WriteConfig("sub/varnel.toml", "sub-default");
  struct Case {
    std::vector<std::string> args;
    const char* env;  // VARNEL_CONFIG
    // An empty user marks the case that must fail to open its file; dir is the part expected after
    // the scratch folder's path.
    std::string user, dir;
  } cases[] = {
      {{"run"}, nullptr, "default-file", ""},
      {{"run"}, "env.toml", "env", ""},
      {{"run", "-c", "flag.toml"}, "env.toml", "flag", ""},
      {{"run", "--config", "flag.toml"}, "env.toml", "flag", ""},
      {{"run", "-config", "flag.toml"}, nullptr, "flag", ""},
      {{"run", "-config=flag.toml"}, nullptr, "flag", ""},
      {{"run", "--config=flag.toml"}, nullptr, "flag", ""},
      {{"run", "-c=flag.toml"}, nullptr, "flag", ""},
      {{"run", "-c", "other.toml", "--workingDirectory", "sub"}, nullptr, "sub-other", "/sub"},
      {{"run", "-workingDirectory", "sub", "-config", "other.toml"}, nullptr, "sub-other", "/sub"},
      {{"run", "-workingDirectory=sub"}, "env.toml", "", "/sub"},  // env.toml is not in sub
      {{"run", "--workingDirectory", "sub"}, nullptr, "sub-default", "/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // An earlier case may have left the process in sub, where the relative names of the next case
    // would not be found.
    fs::current_path(scratch_.Dir());
    made_.clear();
    exits_.clear();
    if (c.env != nullptr) {
      ::setenv("VARNEL_CONFIG", c.env, 1);
    } else {
      ::unsetenv("VARNEL_CONFIG");
    }
    StandardErrorCapture err;
    const int code = Main(c.args, program_);
    if (c.user.empty()) {
      EXPECT_EQ(code, 1);
      EXPECT_THAT(err.Text(), HasSubstr("open env.toml: No such file or directory"));
      // The folder change stays in force even though reading the file failed. The expected path
      // goes through canonical because the current directory is reported with symbolic links
      // resolved, which a temporary folder may contain.
      EXPECT_EQ(fs::current_path().string(), fs::canonical(scratch_.Dir()).string() + c.dir);
      continue;
    }
    EXPECT_EQ(code, 0) << err.Text();
    // Must stop the test when it fails, since the following lines index made_[0].
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(made_[0].user, c.user);
    EXPECT_EQ(made_[0].version, kVersion);
    EXPECT_EQ(made_[0].dir, fs::canonical(scratch_.Dir()).string() + c.dir);
    // Success is told by the return value alone; the exit hook belongs to the failure path.
    EXPECT_TRUE(exits_.empty());
  }
}

// Whatever stage fails, the outcome has the same shape: return value 1, one call of the exit hook
// with 1, one line on standard error and one report with the same text.
TEST_F(VarnelMain, EveryFailureTakesTheExitPathWithOneRecordAndOneReport) {
  ReportSink sink;
  ::setenv("SENTRY_DSN", sink.Dsn().c_str(), 1);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool config;
    ErrorPtr start, run;
    // Includes the quotes that the log line puts around the text. It is also used as a regular
    // expression, so a new case must escape characters that are special there.
    std::string error;  // as logged
    bool runnerMade;
  } cases[] = {
      {"missing configuration",
       {"run"},
       false,
       nullptr,
       nullptr,
       "\"reading configuration: open varnel.toml: No such file or directory\"",
       false},
      {"working directory",
       {"run", "-workingDirectory", "nowhere"},
       true,
       nullptr,
       nullptr,
       "\"chdir nowhere: No such file or directory\"",
       false},
      {"start-up",
       {"run"},
       true,
       std::make_shared<Error>("accounts: error authenticating account u: Unauthorized"),
       nullptr,
       "\"accounts: error authenticating account u: Unauthorized\"",
       true},
      {"running service",
       {"run"},
       true,
       nullptr,
       std::make_shared<Error>(errors::Wrap(ErrRunFailed, "runner shutdown")),
       "\"runner shutdown: task failed\"",
       true},
      {"usage",
       {"run", "-bogus"},
       true,
       nullptr,
       nullptr,
       "\"The following argument was not expected: -bogus\"",
       false},
  };
  // The sink lives through the whole loop and keeps its bodies, so the expected number grows by
  // one with each case.
  size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file from the previous case has to go first, or "missing configuration" would depend on
    // its place in the table. Removing a file that does not exist is no error.
    fs::remove(scratch_.Path("varnel.toml"));
    if (c.config) WriteConfig("varnel.toml", "u");
    made_.clear();
    exits_.clear();
    start_error_ = c.start;
    run_error_ = c.run;
    StandardErrorCapture err;
    EXPECT_EQ(Main(c.args, program_), 1);
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_EQ(made_.size(), c.runnerMade ? 1u : 0u);
    // The pattern has to match the whole text, so a second record after the first would fail the
    // case.
    EXPECT_THAT(err.Text(), MatchesRegex(kExitLine + c.error + "\n"));
    // The report was sent before the process would have ended.
    auto sent = sink.Errors();
    ASSERT_EQ(sent.size(), ++reports);
    // Cuts the first and the last character, the quotes: a text of 4 characters such as "ab" in
    // quotes gives substr(1, 2), which is ab. The report carries the bare text.
    std::string unquoted = c.error.substr(1, c.error.size() - 2);
    EXPECT_EQ(sent.back(), unquoted);
  }
}

TEST_F(VarnelMain, ReportsGoToTheBuiltInDsnUnlessSentryDsnIsSetEvenWhenEmpty) {
  ReportSink sink;
  program_.dsnDefault = sink.Dsn();
  // No configuration file has been written, so start-up fails and there is something to report.
  EXPECT_EQ(Main({"run"}, program_), 1);
  EXPECT_EQ(sink.Bodies().size(), 1u);

  ::setenv("SENTRY_DSN", "", 1);
  StandardErrorCapture err;
  EXPECT_EQ(Main({"run"}, program_), 1);
  // Still the one report of the first run: a variable that is set but empty turns reporting off
  // and does not fall back to the built-in DSN.
  EXPECT_EQ(sink.Bodies().size(), 1u);
  EXPECT_THAT(err.Text(), MatchesRegex(kExitLine + ".*\n"));  // start-up went on to the configuration
}

TEST_F(VarnelMain, TheExitPathWaitsOneSecondForAnEndpointThatNeverAnswers) {
  ReportSink sink(/*hold=*/true);
  ::setenv("SENTRY_DSN", sink.Dsn().c_str(), 1);
  util::ManualClock clock;
  program_.clock = &clock;
  // Main runs on a second thread because it blocks on the manual clock until this thread advances
  // it. The future is declared after sink and clock, so its destructor, which waits for that
  // thread, runs before either of them is gone.
  auto code = std::async(std::launch::async, [&] { return Main({"run"}, program_); });
  // Time may move only after Main has begun its wait; an earlier advance would not count towards
  // it.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(999ms);
  // At 999 ms the wait is still on; the next millisecond completes the second and releases it.
  EXPECT_EQ(clock.Sleepers(), 1u);
  EXPECT_TRUE(exits_.empty());
  clock.Advance(1ms);
  // get() also joins the work of the other thread, so exits_ is complete when it is read next.
  EXPECT_EQ(code.get(), 1);
  EXPECT_EQ(exits_, std::vector<int>{1});
  // The server records the request on its own thread, possibly later than Main gives up, so the
  // count is polled.
  EXPECT_TRUE(WaitUntil([&] { return sink.Bodies().size() == 1; }));
}

// Help and version texts go to the program's output with code 0, an unknown command goes to
// standard error with code 3. The first word decides: "start run" fails on "start" and never gets
// to run.
TEST_F(VarnelMain, HelpVersionAndUnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;  // out: a part of it
  } cases[] = {
      {{}, 0, "Usage: varnel [OPTIONS] [SUBCOMMAND]", ""},
      {{"-h"}, 0, "HL7 interface for trelvo.com", ""},
      {{"-help"}, 0, "run                         runs the varnel", ""},
      {{"--help"}, 0, "show help", ""},
      {{"-h", "nothing"}, 0, "show help", ""},
      {{"run", "-help"}, 0, "Reads the configuration from FILE", ""},
      {{"-v"}, 0, std::string("trelvo Varnel version ") + kVersion + "\n", ""},
      {{"-version"}, 0, "trelvo Varnel version", ""},
      {{"--version"}, 0, "trelvo Varnel version", ""},
      {{"start"}, 3, "", "No help topic for 'start'\n"},
      {{"start", "run"}, 3, "", "No help topic for 'start'\n"},
      {{"help"}, 3, "", "No help topic for 'help'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The stream is shared by the cases; without this a later case could match text printed by an
    // earlier one.
    out_.str("");
    StandardErrorCapture err;
    EXPECT_EQ(Main(c.args, program_), c.code);
    EXPECT_THAT(out_.str(), HasSubstr(c.out));
    // HasSubstr with an empty string matches any text, so silence on the output needs a comparison
    // of its own.
    if (c.code == 3) {
      EXPECT_EQ(out_.str(), "");
    }
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(made_.empty());
  }
}

// The built program, as an operator starts it.
class VarnelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"SENTRY_DSN", "SENTRY_DEBUG", "VARNEL_CONFIG"}) ::unsetenv(name);
  }
  ::varnel::testing::ProcessResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Process p(VARNEL_PATH, args, scratch_.Dir(), env);
    ::varnel::testing::ProcessResult r;
    // Waiting comes first, so the output read afterwards is that of the ended process. The limit
    // keeps a hanging program from blocking the test run.
    r.status = p.Wait(20s);
    r.out = p.Out();
    r.err = p.Err();
    return r;
  }
  ScratchDir scratch_;
};

TEST_F(VarnelProgram, MissingConfigurationEndsWithOneExitLineAndNoFiles) {
  // An empty but set SENTRY_DSN overrides a DSN built into the binary, so this run reports
  // nowhere.
  auto r = Run({"run"}, {"SENTRY_DSN="});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              MatchesRegex(kExitLine + "\"reading configuration: open varnel.toml: No such file or directory\"\n"));
  EXPECT_EQ(r.out, "");
  // The scratch folder is the program's working directory; a failed start must not leave a file in
  // it.
  EXPECT_TRUE(scratch_.Names().empty());
}

TEST_F(VarnelProgram, CommandLineExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts of each
  } cases[] = {
      {{}, 0, "Usage: varnel [OPTIONS] [SUBCOMMAND]", ""},
      {{"-version"}, 0, std::string("trelvo Varnel version ") + kVersion + "\n", ""},
      {{"nope"}, 3, "", "No help topic for 'nope'\n"},
      {{"run", "-workingDirectory", "absent"}, 1, "", "ERROR exit error=\"chdir absent: No such file or directory\"\n"},
      {{"run", "--nope"}, 1, "", "ERROR exit error=\"The following argument was not expected: --nope\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args, {"SENTRY_DSN="});
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, HasSubstr(c.out));
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // An empty expected part would match anything, so the cases without an error text are checked
    // for complete silence here.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// The folder holds no configuration either, yet the message is about the DSN: it is parsed first,
// and a bad one ends the program before the configuration is read. The line has neither the level
// nor the "exit error=" of the usual exit line.
TEST_F(VarnelProgram, MalformedDsnEndsAtOnce) {
  auto r = Run({"run"}, {"SENTRY_DSN=https://somekey@errors.example.org/project"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} sentry.Init: invalid DSN: "
                                  "project id \"project\" is not a number\n"));
  // The message names the project id only; the key part of the DSN must not reach the output.
  EXPECT_THAT(r.err, Not(HasSubstr("somekey")));
}

TEST_F(VarnelProgram, DebugOutputOnlyForSentryDebugExactlyTrue) {
  ReportSink sink;
  for (const char* value : {"true", "TRUE", "1", ""}) {
    SCOPED_TRACE(value);
    // Each run fails on the missing configuration, which produces the event that the debug line
    // tells of.
    auto r = Run({"run"}, {"SENTRY_DSN=" + sink.Dsn(), std::string("SENTRY_DEBUG=") + value});
    EXPECT_EQ(r.status, 1);
    // Compared as a std::string because == on two char pointers would compare addresses.
    if (std::string(value) == "true") {
      EXPECT_THAT(r.err, ContainsRegex("\\[sentry\\] event [0-9a-f]{32} sent\n"));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("[sentry]")));
    }
  }
  // One report per run, debug output or not.
  EXPECT_EQ(sink.Bodies().size(), 4u);
}

TEST_F(VarnelProgram, AnEndpointThatNeverAnswersDelaysTheEndByAboutASecond) {
  ReportSink sink(/*hold=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto r = Run({"run"}, {"SENTRY_DSN=" + sink.Dsn()});
  EXPECT_EQ(r.status, 1);
  // The real clock runs here, so the bound is wide: the wait of one second plus process start has
  // to fit in, on a slow machine too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(r.err, MatchesRegex(kExitLine + ".*\n"));
  EXPECT_EQ(sink.Bodies().size(), 1u);
}

// The service's runner is part of the program: a refused sign-in ends
// start-up on the exit path with the account's error.
TEST_F(VarnelProgram, RunnerSignsInAndEndsOnAStartUpError) {
  ::varnel::testing::PlatformDouble platform;
  // The account exists with another password than the configuration gives, so sign-in is refused
  // for the password and not for an unknown user.
  platform.Seed(nlohmann::json::parse(R"({"practices": [{"id": "4711"}],
                                          "accounts": [{"user": "alice", "password": "right"}]})"));
  scratch_.Write("varnel.toml",
                 "[trelvo]\nendpoint = \"" + platform.BaseURL() + "\"\nusername = \"alice\"\npassword = \"wrong\"\n");
  auto r = Run({"run"}, {"SENTRY_DSN="});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("starting Varnel " + std::string(kVersion)));
  // Unlike in kExitLine, the error stands without quotes here. BaseURL() ends in a slash, as
  // "login.json" follows it directly.
  EXPECT_THAT(r.err, HasSubstr(" exit error=accounts: error authenticating account alice: permanent error: POST " +
                               platform.BaseURL() + "login.json: Unauthorized\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("wrong")));
}

}  // namespace
}  // namespace varnel::cmd::varnel
