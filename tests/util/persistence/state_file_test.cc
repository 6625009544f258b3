/*
 * Exercises the JSON state store through real files in scratch directories: what an open accepts,
 * migrates, rejects or cleans up, the exact bytes a save leaves, file modes, failed writes and
 * concurrent updates. A typical test puts a file in place, opens it with NewJSONFileState, changes
 * values through the State or a ScopedState, then compares the raw file or opens it again, which
 * shows that a value reached the disk and not just memory. An empty path gives a store without a
 * file, for tests where only the entries in memory matter. CapturedLog swaps the process-wide log
 * handler, so its Restore has to run before other code relies on the logger again.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/scratch.h"
#include "util/errors.h"
#include "util/logging/slog.h"
#include "util/persistence/state.h"

namespace varnel::util::persistence {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

// The exact bytes of a store without scopes: two-space indent, version before data, an empty
// object as {} on one line and no newline at the end. Tests compare it byte for byte, and the mode
// test also uses it as valid input.
constexpr const char* kEmptyFile = "{\n  \"version\": \"2\",\n  \"data\": {}\n}";

// Each round replaces one placeholder, six characters long, and searches again from the start. The
// loop therefore ends only if the path does not itself contain {path}. Example: "found in {path}"
// with /tmp/s.json becomes "found in /tmp/s.json".
std::string ReplacePath(std::string text, const std::string& path) {
  for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
  return text;
}

// Turns the outcome of an open into text: the message of the Error, or an empty string when the
// open succeeded, so a comparison with an expected message also fails if nothing was thrown.
// Exceptions of other types pass through and fail the test. The opened State is dropped at once,
// which leaves just the effect on disk to look at.
std::string OpenError(const std::string& path) {
  try {
    NewJSONFileState(path);
  } catch (const Error& e) {
    return e.Text();
  }
  return "";
}

// Keeps the warnings of the process-wide logger while it lives.
class CapturedLog : public logging::Handler {
 public:
  struct Captured {
    logging::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;
  };

  // The current handler is saved before the new one is set. In the other order previous_ would
  // hold the log itself, and Restore would bring nothing back. The caller keeps the returned
  // pointer to read the records after Restore.
  static std::shared_ptr<CapturedLog> Install() {
    auto log = std::make_shared<CapturedLog>();
    log->previous_ = logging::DefaultHandler();
    logging::SetDefault(log);
    return log;
  }
  ~CapturedLog() override = default;
  // The destructor does not put the old handler back, so the test has to call this itself once the
  // code under test has run.
  void Restore() { logging::SetDefault(previous_); }

  // Accepts each level, so a record other than a warning is captured too and fails the level check
  // in the mode test instead of going unnoticed.
  bool Enabled(logging::Level) const override { return true; }
  // The record is turned into text of its own before the lock is taken, so the mutex covers just
  // the push. The map drops the order of the attributes, and a repeated key keeps its last value.
  void Handle(const logging::Record& r) override {
    Captured c{r.level, r.message, {}};
    for (const auto& a : r.attrs) c.attrs[a.key] = logging::ValueText(a.value);
    std::lock_guard guard(mu_);
    records_.push_back(std::move(c));
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return nullptr; }

  // Returns a copy made under the lock, so the caller can walk it while other threads still log.
  std::vector<Captured> Records() {
    std::lock_guard guard(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> records_;
  std::shared_ptr<Handler> previous_;
};

TEST(StateFileOpen, FilesThatOpen) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string want_file;
  };
  // A version 1 scope holds a bare index text, which moves under the key audit: "a":"17" becomes
  // "a":{"audit":"17"}, and an empty text stays as an empty index instead of being dropped. Keys
  // come out sorted, so access_token precedes audit although the last input has them the other way
  // round.
  const Case cases[] = {
      {"missing file", std::nullopt, kEmptyFile},
      {"zero bytes", "", kEmptyFile},
      {"version 1 is migrated", R"({"version":"1","data":{"a":"17","b":""}})",
       "{\n  \"version\": \"2\",\n  \"data\": {\n    \"a\": {\n      \"audit\": \"17\"\n    },\n"
       "    \"b\": {\n      \"audit\": \"\"\n    }\n  }\n}"},
      {"version 2 without data", R"({"version":"2"})", kEmptyFile},
      {"version 2 with null data", R"({"version":"2","data":null})", kEmptyFile},
      {"member names in any case, others dropped",
       R"({"extra":[1,2],"VERSION":"2","Data":{"acc":{"audit":"5","access_token":"t"},"empty":{}}})",
       "{\n  \"version\": \"2\",\n  \"data\": {\n    \"acc\": {\n      \"access_token\": \"t\",\n"
       "      \"audit\": \"5\"\n    },\n    \"empty\": {}\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir.Path("varnel-state.json");
    if (c.content) WriteFile(path, *c.content);
    State state = NewJSONFileState(path);
    // Nothing was changed through state, so the open alone has to create a missing file and
    // rewrite an old or loosely spelled one in the current form.
    EXPECT_EQ(ReadFile(path), c.want_file);
    EXPECT_EQ(ModeOf(path), 0600u);
    // A temporary file left behind by the write would show up here as a second name.
    EXPECT_THAT(dir.Names(), ::testing::ElementsAre("varnel-state.json"));
  }
}

TEST(StateFileOpen, MigratedIndexIsTheAuditIndex) {
  ScratchDir dir;
  std::string path = dir.Path("s.json");
  WriteFile(path, R"({"version":"1","data":{"a":"17"}})");
  State state = NewJSONFileState(path);
  EXPECT_EQ(state.ScopedBy("a").WithEventAuditIndex().index, "17");
  // The version 1 text fills the event audit index and no other: patients has to be absent, not
  // empty.
  EXPECT_EQ(state.getValue("a", "patients"), std::nullopt);
}

TEST(StateFileOpen, FilesThatFailLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // with {path}
    bool prefix_only;  // the cause is the decoder's own wording
  };
  // The failures come from three stages, each with its own message: parsing the outer object with
  // its version, checking the version, and reading data by the rules of that version. The number 2
  // as version fails in the first stage, because a version has to be a text. A version that is
  // null, empty or absent counts as no version, and so does a bare null document.
  const Case cases[] = {
      {"version as a number", R"({"version":2,"data":{}})", "persistence: unable to parse JSON in {path}: ", true},
      {"not JSON", "version=2", "persistence: unable to parse JSON in {path}: ", true},
      {"not an object", R"(["version","2"])", "persistence: unable to parse JSON in {path}: ", true},
      {"trailing garbage", R"({"version":"2"} x)", "persistence: unable to parse JSON in {path}: ", true},
      {"unsupported version", R"({"version":"3","data":{}})", "persistence: unsupported version \"3\" in {path}",
       false},
      {"empty version", R"({"version":"","data":{}})", "persistence: no version found in {path}", false},
      {"null version", R"({"version":null})", "persistence: no version found in {path}", false},
      {"no version", R"({"data":{"a":{"audit":"1"}}})", "persistence: no version found in {path}", false},
      {"empty object", "{}", "persistence: no version found in {path}", false},
      {"bare null", "null", "persistence: no version found in {path}", false},
      {"v1 scope holding an object", R"({"version":"1","data":{"a":{"audit":"1"}}})",
       "persistence: error reading sync state v1 from {path}: ", true},
      {"v1 data not an object", R"({"version":"1","data":"17"})",
       "persistence: error reading sync state v1 from {path}: ", true},
      {"v2 number value", R"({"version":"2","data":{"a":{"audit":17}}})",
       "persistence: error reading sync state v2 from {path}: ", true},
      {"v2 scope holding a text", R"({"version":"2","data":{"a":"17"}})",
       "persistence: error reading sync state v2 from {path}: ", true},
      {"v2 data a list", R"({"version":"2","data":[]})",
       "persistence: error reading sync state v2 from {path}: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string path = dir.Path("varnel-state.json");
    WriteFile(path, c.content);
    std::string got = OpenError(path);
    std::string want = ReplacePath(c.want, path);
    if (c.prefix_only) {
      EXPECT_THAT(got, ::testing::StartsWith(want));
      // The prefix alone would also match a message that stops after the colon. The greater length
      // demands that a cause follows.
      EXPECT_GT(got.size(), want.size());
    } else {
      EXPECT_EQ(got, want);
    }
    // A failed open must not rewrite the file: the content is still there byte for byte, so it can
    // be inspected or repaired.
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

TEST(StateFileOpen, ParseErrorDoesNotQuoteTheFile) {
  ScratchDir dir;
  std::string path = dir.Path("s.json");
  // A file cut off in the middle of a token.
  WriteFile(path, R"({"version":"2","data":{"acc":{"access_token":"tok-9f8e7d)");
  std::string got = OpenError(path);
  EXPECT_THAT(got, ::testing::StartsWith("persistence: unable to parse JSON in " + path + ": "));
  // The search is for the tail of tok-9f8e7d, so a message that starts its quote in the middle of
  // the token is caught as well.
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("9f8e7d")));
}

TEST(StateFileOpen, UnreadableFileIsNotReplaced) {
  ScratchDir dir;
  std::string path = dir.Path("s.json");
  // A directory in the file's place exists but cannot be read as a file, and this holds for root
  // too, whom file modes would not stop. The open has to tell this from a missing file, which it
  // would create.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_THAT(OpenError(path), ::testing::StartsWith("persistence: unable to read state file " + path + ": "));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_THAT(dir.Names(), ::testing::ElementsAre("s.json"));
}

TEST(StateFileOpen, DirectoryThatDoesNotExist) {
  ScratchDir dir;
  // The parent directory is absent, so there is no file to read and the open goes on to create
  // one. The error comes from that write, at its first step, the temporary file.
  std::string path = dir.Path("missing/s.json");
  EXPECT_THAT(OpenError(path),
              ::testing::MatchesRegex("persistence: unable to write state file at '" + path +
                                      "': cannot create temp file: open " + path + "\\.tmp[0-9a-f]{16}: .+"));
}

// An interrupted write leaves its temporary file, a full copy with access
// tokens; the next open removes such files, and only those.
TEST(StateFileOpen, TemporaryFilesOfInterruptedWritesAreRemoved) {
  // The name has the shape the writer uses: the state file's name, .tmp and sixteen lowercase hex
  // digits. It is the one plain file in this test that has to go.
  const std::string stale = "s.json.tmp0123456789abcdef";
  for (bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "state file present" : "no state file yet");
    ScratchDir dir;
    std::string path = dir.Path("s.json");
    if (with_file) WriteFile(path, R"({"version":"2","data":{"acc":{"audit":"7"}}})");
    dir.Write(stale, R"({"version":"2","data":{"acc":{"access_token":"old-token"}}})");
    const std::vector<std::string> kept = {
        "other.json.tmp0123456789abcdef",  // another file's
        "s.json.bak",
        "s.json.tmp0123456789ABCDEF",   // not the suffix the writer makes
        "s.json.tmp0123456789abcde",    // one digit short
        "s.json.tmp0123456789abcdef0",  // one digit more
        "s.json.tmp",
        "s.json1234567890",
        "xs.json.tmp0123456789abcdef",
    };
    for (const auto& name : kept) dir.Write(name, "keep");
    // Not plain files: left alone.
    ASSERT_EQ(::mkdir(dir.Path("s.json.tmpfedcba9876543210").c_str(), 0700), 0);
    // The link's name matches the pattern and its target must survive. Deleting the link would
    // show in the list of names, deleting or emptying its target in the check of s.json.bak.
    ASSERT_EQ(::symlink(dir.Path("s.json.bak").c_str(), dir.Path("s.json.tmp00000000000000ff").c_str()), 0);

    testing::LogCapture log;
    State state = NewJSONFileState(path);
    EXPECT_EQ(state.getValue("acc", "audit"), with_file ? std::optional<std::string>("7") : std::nullopt);
    std::vector<std::string> want = kept;
    // s.json is expected in both rounds, since the open creates it when it is absent. Names()
    // returns sorted names, so this list, put together from two sources, has to be sorted before
    // the two are compared.
    want.insert(want.end(), {"s.json", "s.json.tmp00000000000000ff", "s.json.tmpfedcba9876543210"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dir.Names(), want);
    for (const auto& name : kept) EXPECT_EQ(ReadFile(dir.Path(name)), "keep") << name;
    EXPECT_EQ(ReadFile(dir.Path("s.json.bak")), "keep");
    auto removed = log.Named("removed temporary state file of an interrupted write");
    // One record for the one file removed: the entries left alone must not be reported as removed.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(testing::AttrText(removed[0], "path"), dir.Path(stale));
  }
}

TEST(StateFileOpen, RelativePathRemovesTemporaryFilesInTheWorkingDirectory) {
  ScratchDir dir;
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back on the normal path and
  // on the exception path. Otherwise later tests would run in a directory that the ScratchDir
  // destructor has deleted.
  std::filesystem::current_path(dir.Dir());
  dir.Write("s.json.tmpaaaaaaaaaaaaaaaa", "{}");
  dir.Write("s.json2", "keep");
  try {
    // A bare name has no directory part, so the search for leftovers has to fall back to the
    // working directory.
    NewJSONFileState("s.json");
  } catch (...) {
    std::filesystem::current_path(cwd);
    throw;
  }
  std::filesystem::current_path(cwd);
  EXPECT_THAT(dir.Names(), ::testing::ElementsAre("s.json", "s.json2"));
}

TEST(StateFileOpen, MemoryOnlyStoreWritesNothing) {
  ScratchDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Dir());
  // The empty path stands for no file. The working directory is the scratch directory while the
  // changes are made, so a file written under a relative name would land there and fail the last
  // check.
  State state = NewJSONFileState("");
  ScopedState acc = state.ScopedBy("acc");
  acc.SetAccessToken("token");
  acc.WithEventAuditIndex().update("42", false);
  // Deleting a key that was never set is accepted without an error.
  state.deleteValue("acc", "nothing");
  std::filesystem::current_path(cwd);

  EXPECT_EQ(acc.GetAccessToken(), "token");
  EXPECT_EQ(state.ScopedBy("acc").WithEventAuditIndex().index, "42");
  EXPECT_TRUE(dir.Names().empty());
}

// A store freshly opened on a new file.
class OpenedStore : public ::testing::Test {
 protected:
  // The order of these members matters: path is built from dir, and state opens path. Destruction
  // runs the other way, so the store goes before its directory is removed. When a test body
  // starts, the file already exists with the content of kEmptyFile.
  ScratchDir dir;
  std::string path = dir.Path("s.json");
  State state = NewJSONFileState(path);
};

TEST_F(OpenedStore, GoldenBytes) {
  state.setValue("zeta", "audit", "17");
  state.setValue("a<&>", "access_token", "t\"\\\n\r\t\b\f\x01\x7f<>&\xc3\xa9\xff\xe2\x82\xac");
  state.setValue("a<&>", "B", "upper");
  // U+2028 as a key shows that keys are escaped like values but sorted by their raw bytes. B
  // (0x42) comes before access_token (0x61), and this key (0xe2) comes last. Sorted in escaped
  // form it would start with a backslash (0x5c) and stand between the two.
  state.setValue("a<&>", "\xe2\x80\xa8", "sep");
  state.setValue("empty", "k", "v");
  // Removing the last key keeps the scope itself, which is then written as an empty object.
  state.deleteValue("empty", "k");

  std::string want = std::string(
      "{\n"
      "  \"version\": \"2\",\n"
      "  \"data\": {\n"
      "    \"a\\u003c\\u0026\\u003e\": {\n"
      "      \"B\": \"upper\",\n"
      "      \"access_token\": \"t\\\"\\\\\\n\\r\\t\\b\\f\\u0001\x7f"
      "\\u003c\\u003e\\u0026\xc3\xa9\\ufffd\xe2\x82\xac\",\n"
      "      \"\\u2028\": \"sep\"\n"
      "    },\n"
      "    \"empty\": {},\n"
      "    \"zeta\": {\n"
      "      \"audit\": \"17\"\n"
      "    }\n"
      "  }\n"
      "}");
  EXPECT_EQ(ReadFile(path), want);

  // What was written reads back to the same values, the invalid byte as
  // U+FFFD, which is valid text from then on.
  State again = NewJSONFileState(path);
  EXPECT_EQ(again.getValue("a<&>", "access_token"),
            std::string("t\"\\\n\r\t\b\f\x01\x7f<>&\xc3\xa9\xef\xbf\xbd\xe2\x82\xac"));
  EXPECT_EQ(again.getValue("empty", "k"), std::nullopt);
  // The second open has rewritten the file. The replacement character is now ordinary text, so its
  // three UTF-8 bytes stand where the six characters of the escape stood.
  want.replace(want.find("\\ufffd"), 6, "\xef\xbf\xbd");
  EXPECT_EQ(ReadFile(path), want);
}

TEST_F(OpenedStore, OneScopeWithTwoKeysIsNineLines) {
  ScopedState acc = state.ScopedBy("acc");
  // The index is stored first, yet the token is written first: the order in the file follows the
  // keys, not the calls.
  acc.WithEventAuditIndex().update("1234", false);
  acc.SetAccessToken("abc");
  EXPECT_EQ(ReadFile(path),
            "{\n  \"version\": \"2\",\n  \"data\": {\n    \"acc\": {\n      \"access_token\": \"abc\",\n"
            "      \"audit\": \"1234\"\n    }\n  }\n}");
}

TEST(StateFileModes, ExistingModeIsKeptAndReadableFileIsReported) {
  struct Case {
    std::optional<mode_t> mode;  // nullopt: no file before the open
    bool warned;
  };
  // The warning depends on the read bits of group and others. 0640, 0604 and 0644 each have one,
  // while 0620 gives the group write access only and so passes without a warning.
  const Case cases[] = {
      {std::nullopt, false}, {0600, false}, {0620, false}, {0640, true}, {0604, true}, {0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? fmt::format("{:04o}", *c.mode) : "new file");
    ScratchDir dir;
    std::string path = dir.Path("s.json");
    if (c.mode) WriteFile(path, kEmptyFile, *c.mode);
    auto log = CapturedLog::Install();
    State state = NewJSONFileState(path);
    // This save replaces the file after the open, so the mode checked below has to be carried over
    // from the old file. The token also gives the search for leaked secrets something to find.
    state.ScopedBy("acc").SetAccessToken("secret-token");
    log->Restore();

    EXPECT_EQ(ModeOf(path), c.mode.value_or(0600));
    std::vector<std::string> warnings;
    for (const auto& r : log->Records()) {
      EXPECT_EQ(r.level, logging::Level::Warn);
      for (const auto& [k, v] : r.attrs) EXPECT_THAT(v, ::testing::Not(::testing::HasSubstr("secret-token")));
      warnings.push_back(r.message);
      EXPECT_EQ(r.attrs.at("path"), path);
      // The mode is logged as four octal digits, so 0640 reads "0640". A new file expects no
      // record at all; the fallback of 0 just keeps the expression valid for that case.
      EXPECT_EQ(r.attrs.at("mode"), fmt::format("{:04o}", c.mode.value_or(0)));
    }
    if (c.warned) {
      EXPECT_THAT(warnings,
                  ::testing::ElementsAre("state file can be read by group or others; it holds access tokens"));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(OpenedStore, FailedRenameLeavesNoTempFileAndKeepsTheChange) {
  ScopedState acc = state.ScopedBy("acc");
  acc.WithEventAuditIndex().update("1", false);

  // A directory in the file's place makes the rename fail.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // rename cannot put a plain file over a directory, so the temporary file is written in full and
  // the last step alone fails. The old file has to go first, because mkdir refuses a name that
  // exists.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  std::string got;
  try {
    acc.WithEventAuditIndex().update("2", false);
  } catch (const Error& e) {
    got = e.Text();
  }
  EXPECT_THAT(got,
              ::testing::MatchesRegex("persistence: unable to write state file at '" + path + "': cannot replace \"" +
                                      path + "\" with tempfile \"" + path + "\\.tmp[0-9a-f]{16}\": rename " + path +
                                      "\\.tmp[0-9a-f]{16} " + path + ": .+"));
  EXPECT_THAT(dir.Names(), ::testing::ElementsAre("s.json"));
  EXPECT_TRUE(std::filesystem::is_empty(path));
  // The change stays in memory although update threw: a caller that catches the error reads 2
  // here, not 1.
  EXPECT_EQ(acc.WithEventAuditIndex().index, "2");

  // The next successful save carries the change that failed to be written.
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // A save writes the whole state, so storing a token also brings the index 2 of the failed save
  // to disk.
  acc.SetAccessToken("t");
  State reopened = NewJSONFileState(path);
  EXPECT_EQ(reopened.getValue("acc", "audit"), "2");
  EXPECT_EQ(reopened.getValue("acc", "access_token"), "t");
}

// Every index getter reads and writes its own key by the same rule.
TEST(StateFileIndexes, ErrorFormIsWrittenThenRemoved) {
  struct Case {
    // A pointer to a member function lets one loop body run for each getter: (acc.*c.getter)()
    // calls it on the scope at hand.
    IndexHandle (ScopedState::*getter)() const;
    const char* key;
  };
  const Case cases[] = {
      {&ScopedState::WithEventAuditIndex, "audit"},
      {&ScopedState::WithPatientAuditIndex, "patients"},
      {&ScopedState::WithMedicalRecordAuditIndex, "medical_records"},
      {&ScopedState::WithAppointmentChangeIndex, "appointment_changes"},
      {&ScopedState::WithFormChangeIndex, "form_changes"},
      {&ScopedState::WithFormTypeChangeIndex, "form_type_changes"},
      {&ScopedState::WithFhirAppointmentUpdateIndex, "fhir_appointment_update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ScratchDir dir;
    std::string path = dir.Path("s.json");
    State state = NewJSONFileState(path);
    ScopedState acc = state.ScopedBy("acc");
    std::string key = c.key;
    std::string file_with = "{\n  \"version\": \"2\",\n  \"data\": {\n    \"acc\": {\n      ";

    IndexHandle first = (acc.*c.getter)();
    // An index that was never stored reads as an empty text, not as an error.
    EXPECT_EQ(first.index, "");
    first.update("10", false);
    EXPECT_EQ(ReadFile(path), file_with + "\"" + key + "\": \"10\"\n    }\n  }\n}");

    (acc.*c.getter)().update("11", true);
    // The error form goes to a key of its own, the index key plus _error. The last good index
    // survives a failure: the file holds 10 and 11, and the getter still gives 10.
    EXPECT_EQ(ReadFile(path),
              file_with + "\"" + key + "\": \"10\",\n      \"" + key + "_error\": \"11\"\n    }\n  }\n}");
    EXPECT_EQ((acc.*c.getter)().index, "10");

    (acc.*c.getter)().update("12", false);
    // A success stores the new index and drops the _error key in the same save, so a failure that
    // has been overcome does not stay in the file.
    EXPECT_EQ(ReadFile(path), file_with + "\"" + key + "\": \"12\"\n    }\n  }\n}");
    EXPECT_EQ((acc.*c.getter)().index, "12");
  }
}

TEST(StateFileScopes, ViewsWithOneNameShareEntries) {
  State state = NewJSONFileState("");
  ScopedState a1 = state.ScopedBy("a");
  ScopedState a2 = state.ScopedBy("a");
  ScopedState b = state.ScopedBy("b");
  EXPECT_EQ(a1.GetAccessToken(), std::nullopt);
  // An empty token is a stored value, unlike nullopt for a token that was never set. The index
  // getter makes no such difference and gives an empty text for a missing one.
  a1.SetAccessToken("");
  EXPECT_EQ(a2.GetAccessToken(), "");
  a2.WithPatientAuditIndex().update("7", false);
  EXPECT_EQ(a1.WithPatientAuditIndex().index, "7");
  EXPECT_EQ(b.GetAccessToken(), std::nullopt);
  EXPECT_EQ(b.WithPatientAuditIndex().index, "");
}

TEST_F(OpenedStore, UpdatesFromManyThreadsAllReachTheFile) {
  constexpr int kThreads = 4;
  constexpr int kUpdates = 8;
  {
    // The jthread destructors join at the end of this block, so the file is opened again only
    // after the last update has returned.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        // Each thread has its own scope, but they share one State and one file, so a save that
        // lost another thread's change would show at the end. Even numbers are stored as errors
        // and odd ones as successes. With 8 updates, 7 is the last success and removes the error
        // 6, then 8 is added as the remaining error.
        ScopedState s = state.ScopedBy(fmt::format("acc{}", t));
        for (int i = 1; i <= kUpdates; ++i) {
          s.WithEventAuditIndex().update(std::to_string(i), i % 2 == 0);
        }
      });
    }
  }
  State reopened = NewJSONFileState(path);
  for (int t = 0; t < kThreads; ++t) {
    std::string scope = fmt::format("acc{}", t);
    EXPECT_EQ(reopened.getValue(scope, "audit"), std::to_string(kUpdates - 1));
    EXPECT_EQ(reopened.getValue(scope, "audit_error"), std::to_string(kUpdates));
  }
  EXPECT_THAT(dir.Names(), ::testing::ElementsAre("s.json"));
}

}  // namespace
}  // namespace varnel::util::persistence
