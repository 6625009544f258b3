// A writer killed at any moment leaves a state file that reads: the file
// is only ever replaced whole.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/scratch.h"
#include "testing/wait.h"
#include "util/errors.h"
#include "util/persistence/json_file.h"
#include "util/persistence/state.h"

extern char** environ;

namespace varnel::util::persistence {
namespace {

constexpr const char* kChildEnv = "VARNEL_STATE_CRASH_CHILD";
constexpr const char* kToken = "tok\"en<&>\n";

// The child: moves the calendar index up by one, over and over, until it
// is killed (or gives up after a while, should the parent be gone).
[[noreturn]] void RewriteUntilKilled(const std::string& path) {
  try {
    State state = NewJSONFileState(path);
    ScopedState acc = state.ScopedBy("acc");
    std::string start = acc.WithEventAuditIndex().index;
    uint64_t n = start.empty() ? 0 : std::stoull(start);
    acc.SetAccessToken(kToken);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      ++n;
      acc.WithEventAuditIndex().update(std::to_string(n), true);
      acc.SetAccessToken(kToken);
      acc.WithEventAuditIndex().update(std::to_string(n), false);
    }
  } catch (...) {
    std::_Exit(3);
  }
  std::_Exit(4);
}

// Runs before main in the re-executed test program.
[[maybe_unused]] const bool kIsChild = [] {
  if (const char* path = std::getenv(kChildEnv)) RewriteUntilKilled(path);
  return false;
}();

pid_t SpawnWriter(const std::string& path) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  env_texts.push_back(std::string(kChildEnv) + "=" + path);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string arg = "--gtest_list_tests";
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// The calendar index in the file; fails the test when the file does not
// read.
std::optional<uint64_t> ReadIndex(const std::string& path) {
  auto text = testing::ReadFile(path);
  if (!text) return std::nullopt;
  StateData data;
  try {
    data = DecodeStateFile(*text, path);
  } catch (const Error& e) {
    ADD_FAILURE() << e.Text() << "\nfile: " << *text;
    return std::nullopt;
  }
  auto acc = data.find("acc");
  if (acc == data.end()) return 0;
  EXPECT_EQ(acc->second.at("access_token"), kToken);
  auto audit = acc->second.find("audit");
  return audit == acc->second.end() ? 0 : std::stoull(audit->second);
}

// Ends a writer that a failed assertion left running.
struct WriterGuard {
  pid_t pid = -1;
  ~WriterGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(StateFileCrash, KilledWriterLeavesAReadableFileThatNeverGoesBack) {
  testing::ScratchDir dir;
  std::string path = dir.Path("varnel-state.json");
  std::mt19937 rng(std::random_device{}());
  uint64_t seen = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    WriterGuard writer{SpawnWriter(path)};
    pid_t pid = writer.pid;
    ASSERT_GT(pid, 0);
    // Wait until this writer has moved the index on (reading the file all
    // the while, as a concurrent reader would), then kill it at a random
    // moment.
    uint64_t target = seen + 3;
    (void)testing::WaitUntil([&] {
      if (auto index = ReadIndex(path)) {
        EXPECT_GE(*index, seen);
        seen = std::max(seen, *index);
      }
      return seen >= target;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    writer.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself: " << status;
    ASSERT_GE(seen, target) << "writer made no progress";

    auto index = ReadIndex(path);
    ASSERT_TRUE(index.has_value());
    EXPECT_GE(*index, seen);
    seen = *index;
    // The file also opens as the service would open it after a restart,
    // and the open removes what the killed write left beside it.
    State state = NewJSONFileState(path);
    EXPECT_EQ(state.ScopedBy("acc").WithEventAuditIndex().index, std::to_string(seen));
    EXPECT_THAT(dir.Names(), ::testing::ElementsAre("varnel-state.json"));
  }
}

}  // namespace
}  // namespace varnel::util::persistence
