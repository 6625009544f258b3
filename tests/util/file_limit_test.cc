/*
 * Checks how connection caps are fitted to the open-file limit, and how that limit is raised,
 * counted and reported. The fitting tests are pure arithmetic on given numbers. The others work on
 * the real process: one changes its descriptor limit and puts it back through a guard object, and
 * one opens a pipe to see the count move.
 */
#include "util/file_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace varnel::util {
namespace file_limit_test {

TEST(FitCapsTest, CapsShareWhatTheLimitLeavesBesideTheReserve) {
  // Shares are rounded down. One short leaves 2011 - 500 = 1511 for 1512 wanted, and 1000 * 1511 /
  // 1512 = 999.3 becomes 999. A default below the floor is taken off first: with 600 - 500 = 100
  // left and 8 set aside, the other cap gets 92.
  const struct Case {
    const char* name;
    uint64_t limit;
    uint64_t reserved;
    std::vector<size_t> wanted;
    std::vector<size_t> caps;
    bool lowered;
  } cases[] = {
      {"ample: the defaults stay", 20000, 500, {1000, 512}, {1000, 512}, false},
      {"exactly enough", 2012, 500, {1000, 512}, {1000, 512}, false},
      {"one short: each gives way in proportion", 2011, 500, {1000, 512}, {999, 511}, true},
      {"half the room", 1256, 500, {1000, 512}, {500, 256}, true},
      {"three servers", 3000, 500, {1000, 1000, 512}, {995, 995, 509}, true},
      {"a share below the floor is raised to it", 512, 481, {1000, 1000, 512}, {16, 16, 16}, true},
      {"a reserve past the limit leaves the floors", 256, 884, {512}, {16}, true},
      {"a default below the floor stays", 600, 500, {1000, 8}, {92, 8}, true},
      {"no bound", kUnlimited, 500, {1000, 512}, {1000, 512}, false},
      {"no servers", 10, 100, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FittedCaps fit = FitCaps(c.limit, c.reserved, c.wanted);
    EXPECT_EQ(fit.caps, c.caps);
    EXPECT_EQ(fit.lowered, c.lowered);
    EXPECT_EQ(fit.reserved, c.reserved);
    // The need is built from the wanted caps, not the fitted ones, so it tells what limit would
    // have been enough.
    EXPECT_EQ(fit.needed, c.reserved + std::accumulate(c.wanted.begin(), c.wanted.end(), uint64_t{0}));
    // Where the floors fit, the lowered caps leave the reserve free.
    uint64_t floors = 0;
    // A default below the floor counts with its own value, as it is not raised to the floor.
    for (size_t w : c.wanted) floors += std::min(w, kMinConnectionCap);
    // With a limit of 512 and a reserve of 481, three floors of 16 make 529 and cannot fit. There
    // the floors win over the reserve, so the bound is not checked.
    if (fit.lowered && c.reserved + floors <= c.limit) {
      EXPECT_LE(c.reserved + std::accumulate(fit.caps.begin(), fit.caps.end(), uint64_t{0}), c.limit);
    }
  }
}

TEST(FitCapsTest, TheAdvisedLimitIsTheNeedRoundedUpToWholeKibibytes) {
  const struct {
    uint64_t needed, advised;
  } cases[] = {{1, 1024}, {1024, 1024}, {1025, 2048}, {2012, 2048}, {kUnlimited, kUnlimited}};
  for (const auto& c : cases) EXPECT_EQ(AdvisedFileLimit(c.needed), c.advised) << c.needed;
}

// Restores the descriptor limit that a test changed.
class SavedFileLimit {
 public:
  // Must be built before the test changes the limit. If reading fails, ok_ stays false and the
  // destructor does not write the zeroed saved_ back as a limit.
  SavedFileLimit() { ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0; }
  ~SavedFileLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would set the limit a second time when it is destroyed.
  SavedFileLimit(const SavedFileLimit&) = delete;
  SavedFileLimit& operator=(const SavedFileLimit&) = delete;
  const rlimit& Saved() const { return saved_; }
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(RaiseFileLimitTest, TheSoftLimitRisesToTheHardOneAndBothAreLogged) {
  SavedFileLimit saved;
  ASSERT_TRUE(saved.Ok());
  const rlim_t hard = saved.Saved().rlim_max;
  if (hard == RLIM_INFINITY || hard < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  // The hard limit stays as it is, since a process without privileges could not raise it again
  // after lowering it.
  const rlimit lowered{hard / 2, hard};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // Has to exist before the call below, whose log record it collects.
  testing::LogCapture capture;
  const FileLimit limit = RaiseFileLimit();

  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, hard);
  EXPECT_EQ(now.rlim_max, hard);
  EXPECT_EQ(limit.soft, hard);
  EXPECT_EQ(limit.hard, hard);
  // The result and the record both keep the halved value from before the raise, next to the new
  // one.
  EXPECT_EQ(limit.soft_at_start, hard / 2);
  const auto records = capture.Named("open-file limit");
  ASSERT_EQ(records.size(), 1u) << capture.AllText();
  EXPECT_EQ(records[0].level, logging::Level::Info);
  EXPECT_EQ(testing::AttrText(records[0], "soft"), std::to_string(hard));
  EXPECT_EQ(testing::AttrText(records[0], "hard"), std::to_string(hard));
  EXPECT_EQ(testing::AttrText(records[0], "softAtStart"), std::to_string(hard / 2));
  EXPECT_EQ(testing::FindAttr(records[0], "error"), nullptr);
}

TEST(OpenDescriptorsTest, CountsWhatTheProcessHolds) {
  const uint64_t before = OpenDescriptors();
  // Standard input, output and error are expected to be open.
  EXPECT_GE(before, 3u);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(OpenDescriptors(), before + 2);
  ::close(fds[0]);
  ::close(fds[1]);
  // Back to the first number: a count that left a descriptor of its own open would come out higher
  // here.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(WarnLoweredCapsTest, NamesTheLimitTheCapsAndWhatToSet) {
  testing::LogCapture capture;
  // 1000 - 481 = 519 are left for 1512 wanted: 1000 * 519 / 1512 gives 343 and 512 * 519 / 1512
  // gives 175. The need of 481 + 1512 = 1993 rounds up to the advised 2048.
  const FittedCaps fit = FitCaps(1000, 481, std::vector<size_t>{1000, 512});
  WarnLoweredCaps(1000, fit, {{"mllpMaxConnections", fit.caps[0]}, {"webhookMaxConnections", fit.caps[1]}});
  const auto records = capture.Named("open-file limit too low for the default connection caps: lowered them");
  ASSERT_EQ(records.size(), 1u) << capture.AllText();
  EXPECT_EQ(records[0].level, logging::Level::Warn);
  const auto text = capture.AllText();
  EXPECT_NE(text.find(" limit=1000 reserved=481 mllpMaxConnections=343 webhookMaxConnections=175 LimitNOFILE=2048"),
            std::string::npos)
      << text;
}

}  // namespace file_limit_test
}  // namespace varnel::util
