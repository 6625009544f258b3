#include "util/logging/slog.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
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

}  // namespace
}  // namespace varnel::util::logging
