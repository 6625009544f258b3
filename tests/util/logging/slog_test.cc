#include "util/logging/slog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/log_capture.h"
#include "testing/scratch.h"
#include "util/logging/logger.h"

namespace varnel::util::logging {
namespace {

// The built-in form, before the service sets up logging.
TEST(BuiltinForm, BeforeSetUp) {
  testing::StandardErrorCapture captured;
  LogError("exit", {{"error", "open varnel.toml: no such file or directory"}});
  LogInfo("plain", {{"addr", ":2575"}, {"n", 3}, {"ok", true}, {"empty", ""}});
  LogDebug("hidden");
  StandardPrint("sentry.Init: bad dsn\n");
  // Each line with its leading "YYYY/MM/DD hh:mm:ss " checked and removed.
  EXPECT_EQ(testing::WithoutDates(captured.Text(), "dddd/dd/dd dd:dd:dd "),
            "ERROR exit error=\"open varnel.toml: no such file or directory\"\n"
            "INFO plain addr=:2575 n=3 ok=true empty=\"\"\n"
            "sentry.Init: bad dsn\n")
      << captured.Text();
}

TEST(LevelName, Table) {
  EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelName(Level::Info), "INFO");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
  EXPECT_EQ(LevelName(Level::Error), "ERROR");
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelName(static_cast<Level>(-5)), "DEBUG-1");
}

class Recording : public Handler {
 public:
  explicit Recording(std::vector<Record>* out) : out_(out) {}
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& r) override {
    out_->push_back(r);
    if (r.message == "fail") throw Error("disk full");
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return nullptr; }

 private:
  std::vector<Record>* out_;
};

TEST(Routed, StandardLoggerBecomesInfoRecords) {
  std::vector<Record> records;
  SetDefault(std::make_shared<Recording>(&records));
  struct Restore {
    ~Restore() { ResetDefault(); }
  } restore;
  StandardLogger adapter;
  adapter.Errorf("failed: {}", "boom");
  adapter.Debugf("not {}", "written");
  adapter.Info("line\n");
  LogWarn("fail");  // a failing handler does not throw into the caller
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].message, "failed: boom");
  EXPECT_EQ(records[1].message, "line");
  EXPECT_EQ(records[2].level, Level::Warn);
  Nop().Errorf("nothing {}", 1);
}

// The formatting methods hand their text over; small or large, with or
// without a final line break, the record's message is the text without it.
TEST(Routed, FormattedTextsOfAnySize) {
  std::vector<Record> records;
  SetDefault(std::make_shared<Recording>(&records));
  struct Restore {
    ~Restore() { ResetDefault(); }
  } restore;
  StandardLogger adapter;
  const std::string large(300 << 10, 'z');
  const std::string_view view = large;
  adapter.Infof("a {} b {}", 1, "two");
  adapter.Infof("doc:\n{}\n", large);
  adapter.Errorf("{}{} {}", view, view, 7);
  adapter.Infof("{}", std::string(70 << 10, '\n'));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].message, "a 1 b two");
  EXPECT_EQ(records[1].message, "doc:\n" + large);
  EXPECT_EQ(records[2].message, large + large + " 7");
  EXPECT_EQ(records[3].message, std::string((70 << 10) - 1, '\n'));
}

// Without another sink, parts go to the standard error descriptor in
// order, as one text.
TEST(StandardError, PartsInOrder) {
  testing::ScratchDir dir;
  const std::string path = dir.Path("stderr");
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  const std::string large(1 << 20, 'L');
  const std::string_view one[] = {"a"};
  const std::string_view some[] = {"", "b", "", large, "c\n"};
  const std::string_view many[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10\n"};
  WriteStandardError(one);
  WriteStandardError(some);
  WriteStandardError(many);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(testing::ReadFile(path), "ab" + large + "c\n12345678910\n");
}

}  // namespace
}  // namespace varnel::util::logging
