// Records that hold a large text (the log form of a message of megabytes)
// are written piece by piece and never built whole: what reaches the
// output must be byte for byte what the record with the whole text as one
// string gives, one whole record, never interleaved with another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/pinned_zone.h"
#include "testing/scratch.h"
#include "testing/threads.h"
#include "util/logging/handlers.h"
#include "util/logging/logger.h"
#include "util/logging/rotating.h"
#include "util/logging/slog.h"
#include "util/quote.h"

namespace varnel::util::logging {
namespace large_text_test {
namespace {

// A text handed out in pieces of the sizes given, in turn: pieces cut
// characters, line breaks and escapes in two wherever they fall. `during`,
// when set, runs once after the first piece of the given WriteTo call.
class Chopped final : public LargeText {
 public:
  explicit Chopped(std::string text, std::vector<size_t> sizes = {1, 2, 3, 5, 7, 4096})
      : text_(std::move(text)), sizes_(std::move(sizes)) {}

  void WriteTo(PieceSink& out) const override {
    const int call = ++calls_;
    std::string_view rest = text_;
    for (size_t i = 0; !rest.empty(); ++i) {
      const std::string_view piece = rest.substr(0, sizes_[i % sizes_.size()]);
      out.Append(piece);
      rest.remove_prefix(piece.size());
      if (i == 0 && during && call == during_call) during();
    }
  }

  std::function<void()> during;
  int during_call = 1;

 private:
  std::string text_;
  std::vector<size_t> sizes_;
  mutable std::atomic<int> calls_{0};
};

// Keeps what it is handed, and how.
class KeepingWriter final : public Writer {
 public:
  void Write(std::string_view record) override {
    out += record;
    ++whole;
  }
  void WriteFrom(const LargeText& record) override {
    struct Into final : PieceSink {
      explicit Into(KeepingWriter& w) : w(w) {}
      void Append(std::string_view piece) override {
        w.out += piece;
        ++w.pieces;
      }
      KeepingWriter& w;
    } into(*this);
    record.WriteTo(into);
    ++from;
  }
  std::string out;
  int whole = 0, from = 0, pieces = 0;
};

// Texts that meet every rule of both forms at a piece boundary: UTF-8
// sequences whole, cut, broken or invalid, U+2028, controls, quotes,
// backslashes, line breaks (also a final one), and a long plain run.
const std::vector<std::string> kTexts = {
    "",
    "x",
    "MSH|^~\\\\&|APP\nPID|1|M\xC3\xBCller \"q\" \x01\x7F\t\r\\x",
    "\xE2\x80\xA8\xE2\x80\xA9 \xF0\x9F\x98\x80 \xED\xA0\x80 \xC3 \xE2\x82 \xF0\x9F\x98 \x80\xBF \xFF\xFE end\xC3",
    std::string(70000, 'A') + "\xC3\xA9" + std::string(5000, '\x01') + "\n",
    // A character across the JSON form's slices of 64 KiB.
    std::string(65534, 'a') + "\xF0\x9F\x98\x80\xE2\x82\xAC end",
    "\xA9 completes the message's last character",
    // Runs of both line breaks, in every order, that pieces cut anywhere.
    "a\r\nb\r\r\n\nc\rd\n\re\r" + std::string(300, 'f') + "\n\n\rg",
};

Record RecordOf(std::string message, std::vector<Attr> attrs, LargeValue tail = nullptr) {
  return Record{{}, Level::Info, std::move(message), std::move(attrs), std::move(tail)};
}

class LargeTextTest : public testing::PinnedZoneTest {};

TEST_F(LargeTextTest, HandlersWriteItPieceByPieceAsTheWholeTextWouldBe) {
  const std::vector<size_t> small_pieces = {1, 2, 3, 5, 7, 4096};
  const std::vector<size_t> one_piece = {size_t{1} << 20};
  for (const auto& [json, sizes] : {std::pair{false, small_pieces}, {true, small_pieces}, {true, one_piece}}) {
    for (const std::string& text : kTexts) {
      SCOPED_TRACE(::testing::Message() << (json ? "json " : "text ") << sizes.size() << " sizes "
                                        << Quote(text.substr(0, 80)));
      const auto tail = std::make_shared<Chopped>(text, sizes);
      const auto value = std::make_shared<Chopped>("[" + text + "]", sizes);
      // The handler's own attributes and groups stay around the pieces.
      auto in_pieces = std::make_shared<KeepingWriter>();
      handlerForJSON(in_pieces, json)
          ->WithAttrs({{"account", "a"}})
          ->WithGroup("g")
          ->Handle(RecordOf("Incoming: \xC3", {{"message", value}, {"n", 3}, {"nested", Group{{"v", value}}}}, tail));
      auto whole = std::make_shared<KeepingWriter>();
      handlerForJSON(whole, json)
          ->WithAttrs({{"account", "a"}})
          ->WithGroup("g")
          ->Handle(RecordOf("Incoming: \xC3" + text,
                            {{"message", "[" + text + "]"}, {"n", 3}, {"nested", Group{{"v", "[" + text + "]"}}}}));
      EXPECT_TRUE(in_pieces->out == whole->out);
      EXPECT_EQ(in_pieces->from, 1);
      EXPECT_EQ(in_pieces->whole, 0);
      EXPECT_GT(in_pieces->pieces, 3);
    }
  }
}

// An attribute kept by the handler outlives what it refers to: it is built
// whole when added.
TEST_F(LargeTextTest, HandlerAttributesAreKeptWhole) {
  for (const bool json : {false, true}) {
    auto w = std::make_shared<KeepingWriter>();
    std::shared_ptr<Handler> h;
    {
      auto value = std::make_shared<Chopped>("kept\x01");
      h = handlerForJSON(w, json)->WithAttrs({{"conn", value}});
    }
    h->Handle(RecordOf("m", {}));
    EXPECT_EQ(w->out, json ? "{\"level\":\"INFO\",\"msg\":\"m\",\"conn\":\"kept\\u0001\"}\n" : "INF m conn=kept\x01\n");
    EXPECT_EQ(w->whole, 1);
  }
}

class LargeTextFileTest : public LargeTextTest {
 protected:
  testing::ScratchDir scratch_;
  const std::string path_ = scratch_.Path("app.log");
  ManualClock clock_;
};

// The file counts the record before it writes it: the limit and the
// rotation go by its whole length, as for a record in one string.
TEST_F(LargeTextFileTest, RotatingFileCountsItFirstAndWritesItWhole) {
  RotatingFileWriter w(path_, 0, clock_, 100);
  const Chopped sixty(std::string(59, 'a') + "\n");
  w.WriteFrom(sixty);
  EXPECT_EQ(testing::ReadFile(path_), std::string(59, 'a') + "\n");
  w.WriteFrom(sixty);  // would make 120 bytes: rotates first
  EXPECT_EQ(testing::ReadFile(path_), std::string(59, 'a') + "\n");
  const Chopped large(std::string(101, 'b'));
  EXPECT_EQ(testing::ErrorText([&] { w.WriteFrom(large); }), "write length 101 exceeds maximum file size 100");
  w.Write("c\n");  // still fits beside the 60 bytes
  EXPECT_EQ(testing::ReadFile(path_), std::string(59, 'a') + "\nc\n");
}

// While a record goes out piece by piece, a record of another thread waits
// for it: each comes out whole, on standard error and in the file.
TEST_F(LargeTextFileTest, ARecordInPiecesIsNeverInterleaved) {
  const std::string large = std::string(300000, 'L') + "\n";
  struct Output {
    const char* name;
    // The call of WriteTo that writes (a file counts first).
    int writing_call;
    std::function<void(const LargeText&)> write_large;
    std::function<void()> write_small;
    std::function<std::string()> written;
  };
  RotatingFileWriter file(path_, 0, clock_);
  const std::string err_path = scratch_.Path("stderr");
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err, 0);
  const int saved = ::dup(STDERR_FILENO);
  const Output outputs[] = {
      {"file", 2, [&](const LargeText& t) { file.WriteFrom(t); }, [&] { file.Write("small\n"); },
       [&] { return testing::ReadFile(path_).value_or(""); }},
      {"standard error", 1, [](const LargeText& t) { WriteStandardError(t); }, [] { WriteStandardError("small\n"); },
       [&] { return testing::ReadFile(err_path).value_or(""); }},
  };
  for (const Output& o : outputs) {
    SCOPED_TRACE(o.name);
    Chopped text(large, {1000});
    std::atomic<pid_t> other{0};
    std::jthread small;
    text.during_call = o.writing_call;
    text.during = [&] {
      small = std::jthread([&] {
        other = testing::ThreadId();
        o.write_small();
      });
      ASSERT_TRUE(testing::WaitUntil([&] { return other != 0; }));
      ASSERT_TRUE(testing::WaitUntilAsleep(other));
    };
    ::dup2(err, STDERR_FILENO);
    o.write_large(text);
    if (small.joinable()) small.join();
    ::dup2(saved, STDERR_FILENO);
    EXPECT_EQ(o.written(), large + "small\n");
  }
  ::close(saved);
  ::close(err);
}

class Recording final : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  void Handle(const Record& r) override { messages.push_back(Whole(r).message); }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return nullptr; }
  std::vector<std::string> messages;
};

// A head and a large text make the record that the text printed whole
// makes: without its final line break, also when the text is empty or
// holds only line breaks; before set-up, the same line on standard error.
TEST_F(LargeTextTest, StandardPrintLargeIsStandardPrintOfTheWholeText) {
  const struct {
    std::string head, rest;
  } cases[] = {
      {"Incoming HL7 message. Type: ADT, Message:\n", "MSH|^~\\\\&\nPID|1"},
      {"Message:\n", ""},
      {"Message:\n", "\n"},
      {"Message:", "x\n\n"},
      {"", "\n\nx\n"},
      {"head", std::string(100000, 'z') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.head + c.rest.substr(0, 40)));
    const Chopped rest(c.rest);
    {
      auto recording = std::make_shared<Recording>();
      SetDefault(recording);
      StandardLogger logger;
      logger.InfoLarge(c.head, rest);
      logger.InfoOwned(c.head + c.rest);
      ResetDefault();
      ASSERT_EQ(recording->messages.size(), 2u);
      EXPECT_EQ(recording->messages[0], recording->messages[1]);
    }
    testing::StandardErrorCapture captured;
    StandardPrintLarge(c.head, rest);
    StandardPrintOwned(c.head + c.rest);
    const std::string lines = testing::WithoutDates(captured.Text(), "dddd/dd/dd dd:dd:dd ");
    EXPECT_EQ(lines.substr(0, lines.size() / 2), lines.substr(lines.size() / 2));
  }
  // A logger that writes nothing asks nothing of the text.
  Chopped never("x");
  never.during = [] { ADD_FAILURE() << "written"; };
  Nop().InfoLarge("head", never);
}

}  // namespace
}  // namespace large_text_test
}  // namespace varnel::util::logging
