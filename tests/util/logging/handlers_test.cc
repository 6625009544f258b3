/*
 * Follows log records from the handlers that format them to the writers that store them, in
 * memory, in rotating files, in a pipe or on standard error. Handler tests build records with
 * fixed times and compare whole lines, which works because their fixture pins the local zone.
 * Rotation tests share a scratch directory and a manual clock, so a backup's name is known in
 * advance and its time moves on when a test advances the clock. Logger tests build on that
 * fixture, capture standard error and reset the default logger after each test.
 */
#include "util/logging/handlers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/pinned_zone.h"
#include "testing/scratch.h"
#include "util/errors.h"
#include "util/logging/logger.h"
#include "util/logging/rotating.h"
#include "util/logging/setup.h"
#include "util/logging/slogmulti/fanout.h"

namespace varnel::util::logging {
namespace {

namespace fs = std::filesystem;

// Joins the records into one string and counts the calls, so a test can tell a line written at
// once from one written in pieces.
class CaptureWriter final : public Writer {
 public:
  void Write(std::string_view record) override {
    out += record;
    ++writes;
  }
  std::string out;
  int writes = 0;
};

// The sum is made in nanoseconds and then cut to the system clock's own tick, which may be
// coarser. The milliseconds used in these tests survive that.
std::chrono::system_clock::time_point At(const Time& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.Unix()) + std::chrono::nanoseconds(t.Nanosecond())));
}

// 2025-01-31T08:15:00.123Z, which is 09:15 in central European winter time.
const Time kWinter = Time::FromCivil(2025, 1, 31, 8, 15, 0, 123'000'000, Zone::UTC());

// Records without a time are built directly with an empty time point instead, which the handlers
// take as a reason to leave the time out.
Record MakeRecord(Level level, std::string message, std::vector<Attr> attrs = {}, Time t = kWinter) {
  return Record{At(t), level, std::move(message), std::move(attrs)};
}

class HandlerTest : public testing::PinnedZoneTest {
 protected:
  std::string Text(const Record& r, std::shared_ptr<Handler> h = nullptr) {
    auto w = std::make_shared<CaptureWriter>();
    if (!h) h = std::make_shared<TextHandler>(w);
    h->Handle(r);
    // The handler must hand over its line in a single call; several calls would let lines of
    // concurrent writers mix.
    EXPECT_EQ(w->writes, 1);
    return w->out;
  }
};

TEST_F(HandlerTest, TextLines) {
  // Unnamed levels print as a named one and the distance: 2 is INF+2, 13 is ERR+5 as Error is 8,
  // and -5 is DBG-1 as Debug is -4. An attribute with neither key nor value is dropped, but a key
  // with an empty value stays as "empty=". The July row crosses midnight because summer time adds
  // two hours to 22:00:59 UTC.
  struct Case {
    Record record;
    std::string want;
  } cases[] = {
      {MakeRecord(Level::Info, "starting", {{"addr", ":2575"}}), "2025-01-31 09:15:00 INF starting addr=:2575\n"},
      {MakeRecord(Level::Debug, "d", {}, Time::FromCivil(2025, 7, 1, 22, 0, 59, 0, Zone::UTC())),
       "2025-07-02 00:00:59 DBG d\n"},
      {MakeRecord(Level::Warn, "w"), "2025-01-31 09:15:00 WRN w\n"},
      {MakeRecord(Level::Error, "exit", {{"error", Error("a b=c")}}), "2025-01-31 09:15:00 ERR exit error=a b=c\n"},
      {MakeRecord(static_cast<Level>(2), "x"), "2025-01-31 09:15:00 INF+2 x\n"},
      {MakeRecord(static_cast<Level>(-5), "x"), "2025-01-31 09:15:00 DBG-1 x\n"},
      {MakeRecord(static_cast<Level>(13), "x"), "2025-01-31 09:15:00 ERR+5 x\n"},
      {Record{{}, Level::Info, "no time", {{"n", 3}}}, "INF no time n=3\n"},
      {MakeRecord(Level::Info, "m  \"q\"", {{"", ""}, {"empty", ""}, {"ok", true}, {"u", uint64_t{7}}}),
       "2025-01-31 09:15:00 INF m  \"q\" empty= ok=true u=7\n"},
      {MakeRecord(Level::Info, "req", {{"request", Group{{"method", "GET"}, {"inner", Group{{"a", 1}}}}}}),
       "2025-01-31 09:15:00 INF req request.method=GET request.inner.a=1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.record), c.want);
}

TEST_F(HandlerTest, TextAttributesAndGroups) {
  auto w = std::make_shared<CaptureWriter>();
  std::shared_ptr<Handler> base = std::make_shared<TextHandler>(w);
  // Each call returns a new handler. An attribute gets the groups opened before it was added, so
  // account has no prefix while id and the record's k have conn. An empty group name adds nothing.
  auto h = base->WithAttrs({{"account", "ward1"}})->WithGroup("conn")->WithAttrs({{"id", 4}})->WithGroup("");
  h->Handle(MakeRecord(Level::Info, "m", {{"k", "v"}}));
  // The handler's attributes first, then the record's, each with its groups.
  EXPECT_EQ(w->out, "2025-01-31 09:15:00 INF m account=ward1 conn.id=4 conn.k=v\n");
  w->out.clear();
  // The base must not have picked up anything from the handlers derived from it.
  base->Handle(MakeRecord(Level::Info, "m"));
  EXPECT_EQ(w->out, "2025-01-31 09:15:00 INF m\n");
}

TEST_F(HandlerTest, JSONLines) {
  // A handler passed in must come with the writer it was built on, because the result is read from
  // w. That writer accumulates, hence the clearing between the calls below.
  auto json = [](const Record& r, std::shared_ptr<Handler> h = nullptr, std::shared_ptr<CaptureWriter> w = nullptr) {
    if (!w) w = std::make_shared<CaptureWriter>();
    if (!h) h = std::make_shared<JSONHandler>(w);
    h->Handle(r);
    return w->out;
  };
  EXPECT_EQ(
      json(MakeRecord(Level::Info, "starting", {{"addr", ":2575"}})),
      "{\"time\":\"2025-01-31T09:15:00.123+01:00\",\"level\":\"INFO\",\"msg\":\"starting\",\"addr\":\":2575\"}\n");
  // A time without a fraction is written without one, and the offset follows the season: +02:00 in
  // July, +01:00 in January.
  EXPECT_EQ(json(MakeRecord(Level::Debug, "d", {}, Time::FromCivil(2025, 7, 1, 10, 0, 0, 0, Zone::UTC()))),
            "{\"time\":\"2025-07-01T12:00:00+02:00\",\"level\":\"DEBUG\",\"msg\":\"d\"}\n");
  // 2^63 is one more than a signed 64-bit integer holds, so it shows that unsigned values are not
  // printed through a signed type.
  EXPECT_EQ(json(MakeRecord(Level::Warn, "w", {{"n", -3}, {"f", 1.5}, {"b", false}, {"u", uint64_t{1} << 63}})),
            "{\"time\":\"2025-01-31T09:15:00.123+01:00\",\"level\":\"WARN\",\"msg\":\"w\",\"n\":-3,\"f\":1.5,"
            "\"b\":false,\"u\":9223372036854775808}\n");
  // With an empty time point the "time" member is missing altogether. The nameless empty attribute
  // and the empty group leave no trace either.
  EXPECT_EQ(json(Record{{}, static_cast<Level>(10), "e", {{"req", Group{{"m", "GET"}}}, {"", ""}, {"none", Group{}}}}),
            "{\"level\":\"ERROR+2\",\"msg\":\"e\",\"req\":{\"m\":\"GET\"}}\n");
  // Invalid UTF-8 becomes replacement characters; control characters are
  // escaped; valid non-ASCII text stays as it is.
  EXPECT_EQ(
      json(Record{{}, Level::Info, "bad\xff\xc3", {{"k\"\n", "M\xc3\xbcller\x01\t\\"}}}),
      "{\"level\":\"INFO\",\"msg\":\"bad\xef\xbf\xbd\xef\xbf\xbd\",\"k\\\"\\n\":\"M\xc3\xbcller\\u0001\\t\\\\\"}\n");

  auto w = std::make_shared<CaptureWriter>();
  std::shared_ptr<Handler> base = std::make_shared<JSONHandler>(w);
  // A group may be called msg without clashing with the record's own member, since it sits inside
  // conn.
  auto grouped = base->WithAttrs({{"account", "ward1"}})->WithGroup("conn")->WithAttrs({{"id", 4}})->WithGroup("msg");
  EXPECT_EQ(json(Record{{}, Level::Info, "m", {{"k", "v"}}}, grouped, w),
            "{\"level\":\"INFO\",\"msg\":\"m\",\"account\":\"ward1\",\"conn\":{\"id\":4,\"msg\":{\"k\":\"v\"}}}\n");
  w->out.clear();
  // Groups that hold nothing are left out.
  EXPECT_EQ(json(Record{{}, Level::Info, "m", {}}, base->WithGroup("a")->WithGroup("b"), w),
            "{\"level\":\"INFO\",\"msg\":\"m\"}\n");
  w->out.clear();
  // Group a stays because it holds x; b, opened inside it and left empty, is dropped.
  EXPECT_EQ(json(Record{{}, Level::Info, "m", {}}, base->WithGroup("a")->WithAttrs({{"x", 1}})->WithGroup("b"), w),
            "{\"level\":\"INFO\",\"msg\":\"m\",\"a\":{\"x\":1}}\n");
}

// Records each record as the parts it was handed in.
class PartsWriter final : public Writer {
 public:
  // A record written whole counts as one part, so the number of parts tells which way the handler
  // chose.
  void Write(std::string_view record) override { records.push_back({std::string(record)}); }
  void WriteParts(std::span<const std::string_view> parts) override {
    records.emplace_back(parts.begin(), parts.end());
  }
  std::vector<std::vector<std::string>> records;
};

// A large message goes to the writer beside the rest of its line instead
// of inside a copy of it; the record written is the same.
TEST_F(HandlerTest, LargeMessagesAreHandedOverInParts) {
  // The message is 100 KiB and 8 bytes long. The table also has one of exactly 64 KiB, which must
  // still go out in one part, so the switch to three parts lies above that size.
  const std::string large = "MSH|" + std::string(100 << 10, 'x') + "|end";
  struct Case {
    std::string message;
    size_t parts;
  } cases[] = {{"small", 1}, {std::string(64 << 10, 'y'), 1}, {large, 3}};
  for (const auto& c : cases) {
    auto w = std::make_shared<PartsWriter>();
    TextHandler(w).WithAttrs({{"account", "a"}})->Handle(MakeRecord(Level::Info, c.message, {{"k", "v"}}));
    ASSERT_EQ(w->records.size(), 1u);
    EXPECT_EQ(w->records[0].size(), c.parts);
    // Joined without separators, the parts must give the complete line, so spaces and the final
    // newline have to be inside them.
    std::string joined;
    for (const auto& part : w->records[0]) joined += part;
    EXPECT_EQ(joined, "2025-01-31 09:15:00 INF " + c.message + " account=a k=v\n");
  }
}

// Whatever a peer put into a record (a message shown a segment a line, a
// reply logged as it came, a value), no line of it can pass for a record of
// the service's own: every line after a record's first starts with a tab.
TEST_F(HandlerTest, LinesAfterARecordsFirstAreIndented) {
  // This has the shape of a genuine text line, date and level included, so without the tab a
  // reader could not tell it from one.
  const std::string forged = "2026-12-18 00:00:00 ERR exit error=FORGED";
  // The tab goes in when more text follows a break, attributes included: a message ending in a
  // newline puts its attributes on an indented line, with the separating space after the tab. The
  // line end that closes the record gets no tab after it.
  struct Case {
    Record record;
    std::string want;
  } cases[] = {
      {MakeRecord(Level::Info, "Incoming HL7 message. Type: ADT, Message:\nMSH|^~\\&|A\n" + forged),
       "2025-01-31 09:15:00 INF Incoming HL7 message. Type: ADT, Message:\n\tMSH|^~\\&|A\n\t" + forged + "\n"},
      // A reply as it came: segments end in carriage returns, which some
      // readers take for line breaks too; a run of breaks gets one tab.
      {MakeRecord(Level::Info, "received reply", {{"reply", "MSH|^~\\&|B\r" + forged + "\r\n\r\nMSA|AA\r"}}),
       "2025-01-31 09:15:00 INF received reply reply=MSH|^~\\&|B\r\t" + forged + "\r\n\r\n\tMSA|AA\r\n"},
      {MakeRecord(Level::Info, "m\n", {{"k", "v"}}), "2025-01-31 09:15:00 INF m\n\t k=v\n"},
  };
  // (Written piece by piece, a large text gives the same: LargeTextTest.)
  for (const auto& c : cases) EXPECT_EQ(Text(c.record), c.want);
  // The JSON form escapes every line break.
  auto w = std::make_shared<CaptureWriter>();
  // The one newline left is the one that ends the record.
  JSONHandler(w).Handle(cases[0].record);
  EXPECT_EQ(std::count(w->out.begin(), w->out.end(), '\n'), 1);
}

// Enabled from Warn upwards, and throws on each record it gets. Handlers derived from it fail with
// the same text, so the failure survives WithAttrs and WithGroup on a fanout.
class FailingHandler final : public Handler {
 public:
  explicit FailingHandler(std::string text) : text_(std::move(text)) {}
  bool Enabled(Level level) const override { return level >= Level::Warn; }
  void Handle(const Record&) override { throw Error(text_); }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<FailingHandler>(text_);
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return std::make_shared<FailingHandler>(text_); }

 private:
  std::string text_;
};

TEST_F(HandlerTest, FanoutHandsEveryHandlerTheRecord) {
  auto a = std::make_shared<CaptureWriter>();
  auto b = std::make_shared<CaptureWriter>();
  auto fan = slogmulti::Fanout({std::make_shared<TextHandler>(a), std::make_shared<FailingHandler>("disk full"),
                                std::make_shared<JSONHandler>(b), std::make_shared<FailingHandler>("gone")});
  // One willing handler is enough: the text handler takes Debug although the failing ones start at
  // Warn.
  EXPECT_TRUE(fan->Enabled(Level::Debug));
  EXPECT_FALSE(slogmulti::Fanout({std::make_shared<FailingHandler>("x")})->Enabled(Level::Info));

  auto h = fan->WithAttrs({{"account", "a1"}})->WithGroup("g");
  // Warn is needed here to reach the failing handlers. Their errors are collected and thrown as
  // one, a line each, in the order of the handlers.
  EXPECT_EQ(testing::ErrorText([&] { h->Handle(MakeRecord(Level::Warn, "m", {{"k", 1}})); }), "disk full\ngone");
  // The handlers after a failing one still wrote.
  EXPECT_EQ(a->out, "2025-01-31 09:15:00 WRN m account=a1 g.k=1\n");
  EXPECT_EQ(b->out,
            "{\"time\":\"2025-01-31T09:15:00.123+01:00\",\"level\":\"WARN\",\"msg\":\"m\",\"account\":\"a1\",\"g\":{"
            "\"k\":1}}\n");
  // Handlers not enabled for a level are not asked.
  a->out.clear();
  EXPECT_NO_THROW(fan->Handle(MakeRecord(Level::Info, "quiet")));
  EXPECT_EQ(a->out, "2025-01-31 09:15:00 INF quiet\n");
}

class RotatingTest : public testing::PinnedZoneTest {
 protected:
  void SetUp() override { clock_.Set(kWinter); }

  // Lists regular files alone, relative to the scratch directory, so directories and pipes do not
  // show up. Sorting is needed because directory iteration has no defined order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Content(const std::string& name) const {
    // The placeholder keeps a missing file distinct from an empty one in a comparison.
    return testing::ReadFile(dir_ + "/" + name).value_or("<missing>");
  }
  static unsigned Mode(const std::string& path) { return testing::ModeOf(path) & 0777; }

  // Has to be declared before dir_: members are initialised in the order of declaration, and dir_
  // is read from this one.
  testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.Dir();
  ManualClock clock_;
};

TEST_F(RotatingTest, RotatesBySizeAndKeepsTheNewestBackups) {
  // The arguments after the path are the number of backups to keep, the clock that names them and
  // the largest file size in bytes.
  RotatingFileWriter w(dir_ + "/logs/app.log", 2, clock_, 10);
  w.Write("aaaa\n");  // creates the directory and the file
  EXPECT_EQ(Mode(dir_ + "/logs/app.log"), 0600u);
  EXPECT_TRUE(fs::is_directory(dir_ + "/logs"));
  EXPECT_EQ(Mode(dir_ + "/logs") & 0022u, 0u);
  w.Write("bbbb\n");  // 10 bytes: still fits
  EXPECT_EQ(Files(), std::vector<std::string>{"logs/app.log"});

  // Five more bytes would make 15, so the full file is set aside first and this record starts a
  // new one.
  w.Write("cccc\n");  // rotates
  clock_.Advance(std::chrono::seconds(61));
  w.Write("dddd\n");
  w.Write("eeee\n");  // rotates
  clock_.Advance(std::chrono::hours(1));
  w.Write("ffffffffff");  // rotates
  // Backups are named by the time of their rotation, in UTC and not in the pinned zone. Three
  // rotations took place, at 08:15:00, 08:16:01 and 09:16:01; with two backups allowed, the first,
  // holding aaaa and bbbb, is gone.
  EXPECT_EQ(Files(), (std::vector<std::string>{"logs/app-2025-01-31T08-16-01.123.log",
                                               "logs/app-2025-01-31T09-16-01.123.log", "logs/app.log"}));
  EXPECT_EQ(Content("logs/app-2025-01-31T08-16-01.123.log"), "cccc\ndddd\n");
  EXPECT_EQ(Content("logs/app-2025-01-31T09-16-01.123.log"), "eeee\n");
  EXPECT_EQ(Content("logs/app.log"), "ffffffffff");
  EXPECT_EQ(Mode(dir_ + "/logs/app.log"), 0600u);

  // A record that could not fit even an empty file is refused, and the current file keeps its
  // content.
  EXPECT_EQ(testing::ErrorText([&] { w.Write("12345678901"); }), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(Content("logs/app.log"), "ffffffffff");
}

// A record handed over in parts counts with its whole size and is written
// whole, the parts in order.
TEST_F(RotatingTest, RecordsInParts) {
  RotatingFileWriter w(dir_ + "/app.log", 0, clock_, 10);
  const std::string_view first[] = {"aa", "", "bb\n"};
  const std::string_view second[] = {"c", "d", "e", "f\n"};
  w.WriteParts(first);
  w.WriteParts(second);  // 10 bytes: still fits
  EXPECT_EQ(Files(), std::vector<std::string>{"app.log"});
  EXPECT_EQ(Content("app.log"), "aabb\ncdef\n");
  const std::string_view nine[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  w.WriteParts(nine);  // rotates
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_EQ(Content("app.log"), "123456789");
  // Neither part is over the limit of 10 alone; the sum of 6 and 5 is.
  const std::string_view tooLarge[] = {"123456", "78901"};
  EXPECT_EQ(testing::ErrorText([&] { w.WriteParts(tooLarge); }), "write length 11 exceeds maximum file size 10");
}

TEST_F(RotatingTest, BackupCounts) {
  // Six records of 4 bytes with a limit of 4 make five rotations, the first write having nothing
  // to set aside. A count of 0 keeps all five backups.
  struct Case {
    int64_t backups;
    size_t kept;
  } cases[] = {{3, 3}, {0, 5}, {1, 1}};
  for (const auto& c : cases) {
    // Clears the files of the previous case; the clock is not set back and runs on from case to
    // case.
    fs::remove_all(dir_ + "/x");
    // Another file of the directory that only looks alike is never touched.
    fs::create_directories(dir_ + "/x");
    testing::WriteFile(dir_ + "/x/app-old.log", "keep");
    RotatingFileWriter w(dir_ + "/x/app.log", c.backups, clock_, 4);
    for (int i = 0; i < 6; ++i) {
      w.Write("1234");
      clock_.Advance(std::chrono::milliseconds(1500));
    }
    auto files = Files();
    // Rotated files are told from app-old.log by the year of the manual clock in their names.
    size_t rotated =
        std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.rfind("x/app-2025", 0) == 0; });
    EXPECT_EQ(rotated, c.kept) << c.backups;
    EXPECT_TRUE(fs::exists(dir_ + "/x/app-old.log"));
    // This is the first case, so its times start at kWinter: rotations come at 1.5, 3, 4.5, 6 and
    // 7.5 seconds, and the oldest backup carries the 1.5. In a later case the clock would already
    // be further on.
    if (c.backups == 3) {
      // The fourth rotation removed the oldest.
      EXPECT_FALSE(fs::exists(dir_ + "/x/" + w.BackupName(kWinter.Add(std::chrono::milliseconds(1500)))));
    }
  }
}

TEST_F(RotatingTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  // The clock stands still, so the three rotations ask for the same name. Each takes the next free
  // millisecond, .123, .124 and .125, since reusing a name would overwrite a backup. Without an
  // extension the time goes at the end of the name.
  RotatingFileWriter w(dir_ + "/app", 0, clock_, 4);
  for (int i = 0; i < 4; ++i) w.Write(std::string(4, static_cast<char>('a' + i)));
  EXPECT_EQ(Files(), (std::vector<std::string>{"app", "app-2025-01-31T08-15-00.123", "app-2025-01-31T08-15-00.124",
                                               "app-2025-01-31T08-15-00.125"}));
  EXPECT_EQ(Content("app-2025-01-31T08-15-00.123"), "aaaa");
  EXPECT_EQ(Content("app-2025-01-31T08-15-00.125"), "cccc");
  EXPECT_EQ(Content("app"), "dddd");
}

TEST_F(RotatingTest, ContinuesAnExistingFileAndStartsTheNextOneOwnerOnly) {
  std::string path = dir_ + "/app.log";
  testing::WriteFile(path, "old\n", 0644);
  {
    // The bytes already in the file count: 4 old and 4 new ones just reach the limit of 8.
    RotatingFileWriter w(path, 3, clock_, 8);
    w.Write("new\n");
    EXPECT_EQ(Content("app.log"), "old\nnew\n");
    EXPECT_EQ(Mode(path), 0644u);  // continued as it is (the start warns about it)
    w.Write("x\n");                // rotates; the new file receives patient data too
  }
  EXPECT_EQ(Content("app-2025-01-31T08-15-00.123.log"), "old\nnew\n");
  // The new file does not inherit the 0644 of the one it replaces.
  EXPECT_EQ(Mode(path), 0600u);
  // An existing file that the first record would overflow is set aside.
  clock_.Advance(std::chrono::seconds(1));
  // A new writer finds 2 bytes on disk, and 7 more would make 9, so it rotates before its first
  // write.
  RotatingFileWriter again(path, 3, clock_, 8);
  again.Write("1234567");
  EXPECT_EQ(Content("app-2025-01-31T08-15-01.123.log"), "x\n");
  EXPECT_EQ(Content("app.log"), "1234567");
}

TEST_F(RotatingTest, ConcurrentWritersNeverSplitARecord) {
  // With 0 backups nothing is removed, so the records can be counted in full afterwards. A record
  // is 24 bytes, so 41 fit a file and the 800 records force many rotations while the threads
  // compete.
  RotatingFileWriter w(dir_ + "/app.log", 0, clock_, 1000);
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  {
    // The threads are joined at the end of this block, so the files are complete before they are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kRecords; ++i) w.Write(fmt::format("writer {} record {:03} end\n", t, i));
      });
    }
  }
  // Every record whole, in one file, and each writer's records in order
  // (the rotated files' names sort before app.log and by time).
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const auto& name : Files()) {
    std::string content = Content(name);
    EXPECT_LE(content.size(), 1000u) << name;
    size_t at = 0;
    while (at < content.size()) {
      size_t end = content.find('\n', at);
      ASSERT_NE(end, std::string::npos) << name;
      std::string line = content.substr(at, end - at);
      int t = -1, i = -1;
      // A count of 2 says nothing about the text after the second number, so the line is also
      // rebuilt from both numbers and compared.
      ASSERT_EQ(std::sscanf(line.c_str(), "writer %d record %d end", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(line, fmt::format("writer {} record {:03} end", t, i));
      // Holds the number expected next from each writer, across file borders; a lost, repeated or
      // swapped record shows up here.
      EXPECT_EQ(i, next[t]++) << line;
      ++total;
      at = end + 1;
    }
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

TEST_F(RotatingTest, APipeIsWrittenWithoutRotation) {
  std::string path = dir_ + "/collector.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  {
    // Nobody reads it yet: the record fails at once rather than blocking.
    testing::StandardErrorCapture captured;
    RotatingFileWriter w(path, 1, clock_, 4);
    // Opening a pipe for writing without blocking fails with this error while no reader has it
    // open.
    EXPECT_EQ(testing::ErrorText([&] { w.Write("lost"); }), "open " + path + ": No such device or address");
  }
  // Non-blocking, so that neither this open waits for a writer nor the read below for data.
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  {
    RotatingFileWriter w(path, 1, clock_, 4);
    // Twelve bytes against a limit of 4: a regular file would have rotated twice.
    for (int i = 0; i < 3; ++i) w.Write("123" + std::to_string(i));
  }
  std::string got(64, '\0');
  ssize_t n = ::read(reader, got.data(), got.size());
  ::close(reader);
  ASSERT_EQ(n, 12);
  EXPECT_EQ(got.substr(0, 12), "123012311232");
  // Still the pipe, and nothing was set aside beside it.
  EXPECT_TRUE(fs::is_fifo(path));
  EXPECT_TRUE(Files().empty());
}

class MakeLoggerTest : public RotatingTest {
 protected:
  // MakeLogger also sets the logger behind LogInfo and its siblings, which would otherwise outlast
  // the test and its scratch directory.
  void TearDown() override { ResetDefault(); }
  // Every line with its leading local "YYYY-MM-DD hh:mm:ss " checked and
  // removed.
  static std::string WithoutDates(const std::string& text) {
    // A line without such a date comes back marked UNDATED, which the test of the unwritable file
    // relies on.
    return testing::WithoutDates(text, "dddd-dd-dd dd:dd:dd ");
  }
  testing::StandardErrorCapture stderr_capture_;
};

TEST_F(MakeLoggerTest, TextToStandardErrorOnly) {
  // An empty path means no log file, as the check at the end confirms.
  auto logger = MakeLogger("", std::nullopt, false);
  LogInfo("starting", {{"addr", ":2575"}});
  LogDebug("debug records are written");
  // The returned logger writes Errorf at INF and drops its debug calls, while LogDebug above does
  // reach the output as DBG.
  logger->Errorf("failed: {}", Error("boom").Text());
  logger->Debugf("hidden {}", 1);
  logger->Debug("hidden");
  logger->Info("plain");
  StandardPrint("printed\n");
  EXPECT_EQ(WithoutDates(stderr_capture_.Text()),
            "INF starting addr=:2575\n"
            "DBG debug records are written\n"
            "INF failed: boom\n"
            "INF plain\n"
            "INF printed\n");
  EXPECT_TRUE(Files().empty());
}

// A formatted text with a large argument is written unchanged, as one
// record, also to the log file.
TEST_F(MakeLoggerTest, LargeTextsReachEveryOutputWhole) {
  // The three characters at the end test escaping behind a large run: JSON must escape the quote
  // and the backslash but not the bar.
  const std::string document = std::string(200 << 10, 'A') + "\"\\|";
  for (const bool json : {false, true}) {
    const std::string name = json ? "json.log" : "text.log";
    // The capture keeps the output of both rounds, so each round compares from where it began.
    const size_t before = stderr_capture_.Text().size();
    auto logger = MakeLogger(dir_ + "/" + name, std::nullopt, json, clock_);
    logger->Infof("Incoming HL7 message. Type: {}, Message:\n{}", "MDM", document);
    const std::string want =
        json ? "\"msg\":\"Incoming HL7 message. Type: MDM, Message:\\n" + std::string(200 << 10, 'A') + "\\\"\\\\|\"}\n"
             : "INF Incoming HL7 message. Type: MDM, Message:\n\t" + document + "\n";
    const std::string written = Content(name);
    EXPECT_EQ(written, stderr_capture_.Text().substr(before));
    // Stops the test before the subtraction below could wrap around on a shorter text. Just the
    // end is compared because the time in front varies.
    ASSERT_GE(written.size(), want.size());
    EXPECT_EQ(written.substr(written.size() - want.size()), want);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), json ? 1 : 2);
  }
}

TEST_F(MakeLoggerTest, JSONToStandardErrorAndFile) {
  std::string path = dir_ + "/log/varnel.log";
  // The result is not needed: LogInfo goes through the default logger set here. The missing log
  // directory is created as well.
  MakeLogger(path, std::nullopt, true, clock_);
  LogInfo("starting", {{"addr", ":2575"}});
  EXPECT_EQ(Files(), std::vector<std::string>{"log/varnel.log"});
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Content("log/varnel.log"), stderr_capture_.Text());
  std::string line = stderr_capture_.Text();
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  // The record's time is the real one, so the line is checked at its start and from the level on,
  // leaving out the time between.
  EXPECT_EQ(line.rfind("{\"time\":\"", 0), 0u) << line;
  EXPECT_NE(line.find("\",\"level\":\"INFO\",\"msg\":\"starting\",\"addr\":\":2575\"}\n"), std::string::npos) << line;
}

TEST_F(MakeLoggerTest, UnwritableLogFileIsReportedOnceAndStandardErrorGoesOn) {
  std::string blocker = dir_ + "/file";
  testing::WriteFile(blocker, "x");
  std::string path = blocker + "/varnel.log";  // a directory that is a file
  MakeLogger(path, 3, false, clock_);
  LogInfo("one");
  LogError("two");
  // Standard error gets the first record before the file is tried, so the report follows it. The
  // second record fails in the file too but adds no second report.
  EXPECT_EQ(WithoutDates(stderr_capture_.Text()),
            "INF one\n"
            "UNDATED logging: cannot open log file \"" +
                path +
                "\": Not a directory\n"
                "ERR two\n");
}

}  // namespace
}  // namespace varnel::util::logging
