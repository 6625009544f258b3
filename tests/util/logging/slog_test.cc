#include "util/logging/slog.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "util/logging/logger.h"

namespace varnel::util::logging {
namespace {

std::string* g_captured = nullptr;
void Capture(std::string_view text) { g_captured->append(text); }

class Captured : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured = &out_;
    SetStandardErrorSink(&Capture);
  }
  void TearDown() override {
    SetStandardErrorSink(nullptr);
    g_captured = nullptr;
  }
  std::string out_;
};

// Each line with its leading "YYYY/MM/DD hh:mm:ss " checked and removed.
std::string WithoutDates(const std::string& text) { return testing::WithoutDates(text, "dddd/dd/dd dd:dd:dd "); }

// Only the built-in form is tested here; once SetDefault runs the process is
// routed for good, so that test comes last in its own fixture below.
TEST_F(Captured, BuiltinFormBeforeSetUp) {
  LogError("exit", {{"error", "open varnel.toml: no such file or directory"}});
  LogInfo("plain", {{"addr", ":2575"}, {"n", 3}, {"ok", true}, {"empty", ""}});
  LogDebug("hidden");
  StandardPrint("sentry.Init: bad dsn\n");
  EXPECT_EQ(WithoutDates(out_),
            "ERROR exit error=\"open varnel.toml: no such file or directory\"\n"
            "INFO plain addr=:2575 n=3 ok=true empty=\"\"\n"
            "sentry.Init: bad dsn\n")
      << out_;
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

TEST(ZRouted, StandardLoggerBecomesInfoRecords) {
  std::vector<Record> records;
  SetDefault(std::make_shared<Recording>(&records));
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
