/*
 * Checks how the text of a chunk is split into pieces and how the pieces become one readable file.
 * DecryptData asks for the chunk ids, then fetches the text of one chunk, splits it at semicolons
 * and decrypts its pieces before it turns to the next chunk. A fake supplies the three callbacks
 * and logs their calls in one shared list, so the tests can check the order of work and the exact
 * point where it stops.
 */
#include "trelvo/chunkedfile/chunkedfile.h"
#include "trelvo/chunkedfile/chunkedfile_internal.h"

#include <gtest/gtest.h>

#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace varnel::trelvo::chunkedfile {
// Helpers named per file: the test files of a module may share one unit.
namespace chunkedfile_test {

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string S(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A platform whose chunks are texts of "<piece>" items; a piece decrypts to
// itself in upper case unless it is empty or "bad".
struct FakeFile {
  // The order of ids is the order in which the chunks are read; texts is merely looked up by id.
  std::vector<std::string> ids;
  std::map<std::string, std::string> texts;
  std::vector<std::string> calls;

  // The callbacks made here and below hold a pointer to the fake, which has to outlive their use.
  ChunkIDsFunc IDs() {
    return [this](const util::Context&) {
      calls.push_back("ids");
      return ids;
    };
  }
  ChunkTextFunc Text() {
    return [this](const util::Context&, const std::string& id) {
      calls.push_back("text " + id);
      auto it = texts.find(id);
      if (it == texts.end()) throw Error("no chunk " + id);
      return it->second;
    };
  }
  DecryptStringFunc Decrypt() {
    return [this](const util::Context&, std::string_view piece) {
      // Logged before the check, so a piece that fails to decrypt is still the last entry of the
      // list.
      calls.push_back("decrypt " + std::string(piece));
      if (piece.empty() || piece == "bad") throw Error("ferrox: cannot decrypt");
      Bytes out = B(piece);
      for (auto& c : out) c = static_cast<std::uint8_t>(std::toupper(c));
      return out;
    };
  }
};

// Separators at either end are trimmed, while an empty piece between two others is kept. A text
// that is empty or made of separators alone gives one empty piece, not none.
TEST(SplitChunkTextTest, Table) {
  struct Case {
    const char* text;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"a;b;c;", {"a", "b", "c"}},
      {";;a;b;;", {"a", "b"}},
      {"a;;b", {"a", "", "b"}},
      {"a", {"a"}},
      {"", {""}},
      {";;;", {""}},
      {"AES2:k:x==;", {"AES2:k:x=="}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitChunkText(c.text), c.pieces) << c.text;
}

TEST(DecryptDataTest, PiecesOfAllChunksInOrder) {
  FakeFile f;
  // Deliberately not in sorted order: the result has to follow the ids, not the order of the map.
  f.ids = {"2", "1"};
  f.texts = {{"1", "d"}, {"2", "a;b;c;"}};
  Reader r = DecryptData(util::Context(), f.IDs(), f.Text(), f.Decrypt(), "file");
  EXPECT_EQ(f.calls,
            (std::vector<std::string>{"ids", "text 2", "decrypt a", "decrypt b", "decrypt c", "text 1", "decrypt d"}));
  EXPECT_EQ(r.Len(), 4u);
  std::uint8_t first[1];
  // Reading consumes: after one of the four bytes, ReadAll returns the other three, and from then
  // on Len and Read give 0.
  EXPECT_EQ(r.Read(first), 1u);
  EXPECT_EQ(first[0], 'A');
  EXPECT_EQ(S(r.ReadAll()), "BCD");
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(r.Read(first), 0u);

  FakeFile none;
  // A file without chunks is an empty reader, not an error.
  EXPECT_EQ(DecryptData(util::Context(), none.IDs(), none.Text(), none.Decrypt(), "file").Len(), 0u);
}

// The expected calls end at the failure. The missing chunk shows that a text is fetched only once
// the chunk before it is decrypted.
TEST(DecryptDataTest, FirstFailureEndsIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> texts;
    const char* want;
    std::vector<std::string> calls;
  } cases[] = {
      {"empty piece between two separators",
       {{"1", "a;;b"}, {"2", "c"}},
       "ferrox: cannot decrypt",
       {"ids", "text 1", "decrypt a", "decrypt "}},
      {"failing piece", {{"1", "bad;b"}}, "ferrox: cannot decrypt", {"ids", "text 1", "decrypt bad"}},
      {"missing chunk", {{"1", "a"}}, "no chunk 2", {"ids", "text 1", "decrypt a", "text 2"}},
  };
  for (const auto& c : cases) {
    FakeFile f;
    f.ids = {"1", "2"};
    f.texts = c.texts;
    try {
      DecryptData(util::Context(), f.IDs(), f.Text(), f.Decrypt(), "file");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.want) << c.name;
    }
    EXPECT_EQ(f.calls, c.calls) << c.name;
  }
  ChunkIDsFunc failingIDs = [](const util::Context&) -> std::vector<std::string> { throw Error("404"); };
  FakeFile f;
  EXPECT_THROW(DecryptData(util::Context(), failingIDs, f.Text(), f.Decrypt(), "file"), Error);
  // The failing list of ids is not the fake's, so an empty log means that no text was fetched and
  // nothing decrypted.
  EXPECT_TRUE(f.calls.empty());
}

TEST(DecryptDataTest, LimitEndsEndlessChunks) {
  FakeFile f;
  for (int i = 0; i < 1000; ++i) {
    f.ids.push_back(std::to_string(i));
    f.texts[std::to_string(i)] = "abcd";
  }
  try {
    // Each chunk adds 4 bytes, so the sum goes 4, 8, 12 and passes the limit of 10 at the third.
    // The sum is checked after a piece is decrypted, hence the last call below.
    DecryptData(util::Context(), f.IDs(), f.Text(), f.Decrypt(), R"(entry "42")", 10);
    FAIL() << "no error";
  } catch (const FileTooLargeError& e) {
    EXPECT_EQ(e.Text(), R"(chunkedfile: file of entry "42" exceeds the limit of 10 bytes: 12 bytes reached)");
    EXPECT_EQ(e.Reached(), 12u);
  }
  EXPECT_EQ(f.calls.back(), "decrypt abcd");
  EXPECT_EQ(f.calls.size(), 1u + 3 * 2);  // stopped at the third chunk
  // Exactly at the limit is still fine.
  FakeFile two;
  two.ids = {"1", "2"};
  two.texts = {{"1", "abcde"}, {"2", "fghij"}};
  EXPECT_EQ(DecryptData(util::Context(), two.IDs(), two.Text(), two.Decrypt(), "f", 10).Len(), 10u);
  // 128 * 1024 * 1024 bytes.
  EXPECT_EQ(kMaxFileSize, 134217728u);
}

TEST(DecryptDataTest, StopsWhenTheContextEnds) {
  std::stop_source stop;
  FakeFile f;
  f.ids = {"1", "2"};
  f.texts = {{"1", "a"}, {"2", "b"}};
  DecryptStringFunc decrypt = [&](const util::Context&, std::string_view piece) {
    // The stop comes in the middle of the first chunk. That piece still decrypts, but the text of
    // chunk 2 is not fetched; this callback does not log, so the list ends at the first text.
    stop.request_stop();
    return B(piece);
  };
  EXPECT_THROW(DecryptData(util::Context(stop.get_token()), f.IDs(), f.Text(), decrypt, "f"), Error);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"ids", "text 1"}));
}

}  // namespace chunkedfile_test
}  // namespace varnel::trelvo::chunkedfile
