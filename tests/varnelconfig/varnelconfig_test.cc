/*
 * Feeds small TOML texts to ReadToml and checks the filled schema or the error text. A text is
 * written to a scratch file, read back, and turned into a Schema by the Decode function below,
 * which ReadToml finds through the type of its argument. The errors covered come from opening and
 * reading the file, the depth limit, syntax, value types, and keys that Decode did not ask for.
 */
#include "varnelconfig/varnelconfig.h"

#include <gtest/gtest.h>

#include "testing/errors.h"
#include "testing/scratch.h"
#include "util/quote.h"

namespace varnel::varnelconfig {
namespace {

// A small schema: a few scalars, a nested table, named tables and an array
// of tables.
struct Item {
  std::optional<std::string> name;
};
struct Inner {
  std::optional<int64_t> count;
};
// An empty optional means that the key was absent, which keeps "flag = false" apart from no flag
// at all. The two vectors make no such difference: they are just empty.
struct Schema {
  std::optional<std::string> username;
  std::optional<int64_t> number;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> list;
  std::optional<Inner> inner;
  // A vector of pairs can keep the tables in file order, where a std::map would sort them by name.
  std::vector<std::pair<std::string, Inner>> named;
  std::vector<Item> items;
};

// A key becomes known by being asked for here; one without a call is reported as an unknown
// option. A new field therefore needs its line in this function as well as in Schema.
void Decode(Table& t, Schema& out) {
  out.username = t.String("username");
  out.number = t.Integer("number");
  out.flag = t.Boolean("flag");
  out.list = t.Strings("list");
  if (auto inner = t.SubTable("inner")) out.inner = Inner{inner->Integer("count")};
  if (auto named = t.NamedTables("named")) {
    // The table names are data, so the schema does not limit them, while the keys inside each
    // table are still checked.
    for (auto& [name, table] : *named) out.named.emplace_back(name, Inner{table.Integer("count")});
  }
  if (auto items = t.ArrayOfTables("items")) {
    for (auto& item : *items) out.items.push_back(Item{item.String("name")});
  }
}

class ReadTomlTest : public ::testing::Test {
 protected:
  // Returns the path of the file. The name is the same for each call, so a text must be read
  // before the next one is written.
  std::string Write(const std::string& text) { return scratch_.Write("c.toml", text); }
  // The error text of reading the text, or "" when it reads.
  std::string ErrorOf(const std::string& text) {
    ErrorPtr err = testing::CatchError([&] { ReadToml<Schema>(Write(text)); });
    return err ? err->Text() : "";
  }

  // Members are initialised in order of declaration, so the directory must stand before dir_,
  // which is taken from it.
  testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.Dir();
};

TEST_F(ReadTomlTest, ReadsEveryKind) {
  Schema s = ReadToml<Schema>(Write(R"(
username = "amy"
number = -7
flag = false
list = ["a", "b"]
[inner]
count = 3
[named.zeta]
count = 1
[named.alpha]
count = 2
[[items]]
name = "x"
[[items]]
name = "y"
)"));
  EXPECT_EQ(s.username, "amy");
  EXPECT_EQ(s.number, -7);
  // An empty optional does not equal false, so this also shows that the key was found.
  EXPECT_EQ(s.flag, false);
  EXPECT_EQ(s.list, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.inner);
  EXPECT_EQ(s.inner->count, 3);
  ASSERT_EQ(s.named.size(), 2u);
  // File order, not key order.
  EXPECT_EQ(s.named[0].first, "zeta");
  EXPECT_EQ(s.named[1].first, "alpha");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[1].name, "y");

  // A lone table header is enough to count as a setting: the file is accepted, and inner is
  // present but holds no count.
  Schema bare = ReadToml<Schema>(Write("[inner]\n"));
  EXPECT_FALSE(bare.username);
  EXPECT_FALSE(bare.flag);
  ASSERT_TRUE(bare.inner);
  EXPECT_FALSE(bare.inner->count);
}

// An empty file is never what an operator meant: it would start with every
// default and fail later at something that does not name the file.
TEST_F(ReadTomlTest, AFileWithoutSettingsIsRefusedNamingIt) {
  for (const char* text : {"", "\n\n", "# only a comment\n   \n"}) {
    ErrorPtr err = testing::CatchError([&] { ReadToml<Schema>(Write(text)); });
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err->Text(), "reading configuration: \"" + dir_ + "/c.toml\" holds no settings") << text;
    EXPECT_TRUE(errors::Is(*err, ErrNoSettings));
  }
}

TEST_F(ReadTomlTest, AFolderIsRefusedNamingIt) {
  // Opening a folder works and only reading it fails, hence "read" in the text where a missing
  // file gives "open".
  EXPECT_EQ(testing::ErrorText([&] { ReadToml<Schema>(dir_); }),
            "reading configuration: read " + dir_ + ": Is a directory");
}

// Writes n parts with n - 1 separators: Repeat("a", 3, ".") gives "a.a.a", and n = 0 gives an
// empty text.
std::string Repeat(std::string_view part, size_t n, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += part;
  }
  return out;
}

// The TOML library descends once per key part and nesting level: tens of
// thousands of them overflowed the stack (SIGSEGV, no message). They are
// refused before parsing, naming the line.
TEST_F(ReadTomlTest, KeysTooDeepAreRefusedBeforeParsing) {
  const std::string tooDeep = "more than 64 key parts or nesting levels";
  // Dotted keys and nested arrays are probed on both sides of the limit, with 64 and 65. Inline
  // tables and dotted parts share one count: 41 tables around a key of 25 parts are refused,
  // though neither number is above 64.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when the depth is allowed (the file may fail otherwise)
  } cases[] = {
      {"a dotted key of 40,000 parts", "username = \"a\"\n" + Repeat("a", 40000, ".") + " = 1\n", "line 2: " + tooDeep},
      {"a table header of 50,000 parts", "\n\n[" + Repeat("a", 50000, ".") + "]\n", "line 3: " + tooDeep},
      {"an array-of-tables header", "[[" + Repeat("a", 65, ".") + "]]\n", "line 1: " + tooDeep},
      {"65 parts", Repeat("a", 65, ".") + " = 1\n", "line 1: " + tooDeep},
      {"64 parts", Repeat("a", 64, ".") + " = 1\n", ""},
      {"quoted parts with blanks", Repeat("\"a\"", 65, " . ") + " = 1\n", "line 1: " + tooDeep},
      {"nested arrays", "list = " + std::string(65, '[') + std::string(65, ']') + "\n", "line 1: " + tooDeep},
      {"64 nested arrays", "list = " + std::string(64, '[') + std::string(64, ']') + "\n", ""},
      {"nested inline tables", "x = " + Repeat("{ a = ", 65, "") + "1" + std::string(65, '}') + "\n",
       "line 1: " + tooDeep},
      {"inline tables and dotted keys add up",
       "x = " + Repeat("{ a = ", 40, "") + "{ " + Repeat("b", 25, ".") + " = 1" + std::string(41, '}') + "\n",
       "line 1: " + tooDeep},
      // Dots that are no key separators.
      {"dots in a quoted key", "\"" + Repeat("a", 100, ".") + "\" = 1\n", ""},
      {"dots in a value", "username = \"" + Repeat("a", 100, ".") + "\"\n", ""},
      {"dots in a comment", "# " + Repeat("a", 100, ".") + "\nusername = \"a\"\n", ""},
      {"dots and brackets in a multi-line text", "username = \"\"\"\n" + Repeat("[a", 100, ".") + "\n\"\"\"\n", ""},
      {"lines counted through multi-line texts", "username = '''\n\n'''\n" + Repeat("a", 65, ".") + " = 1\n",
       "line 4: " + tooDeep},
      {"dots in a header's quoted part", "[\"" + Repeat("a", 100, ".") + "\"]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = ErrorOf(c.text);
    if (c.error.empty()) {
      // An allowed depth does not make the file valid: the key of 64 parts is still unknown to the
      // schema, and nested arrays are no list of texts. So only the absence of the depth message
      // is checked.
      EXPECT_EQ(err.find(tooDeep), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "reading configuration: " + c.error);
    }
  }
}

TEST_F(ReadTomlTest, UnknownKeysNameTheLastInFileOrder) {
  std::string path = dir_ + "/c.toml";
  struct Case {
    const char* text;
    // The key as a dotted path from the root. A part that cannot stand bare is quoted, as in
    // named."ward 1".colour, and array elements get no index, as in items.more.
    const char* last;
  } cases[] = {
      {"colour = 1\nusername = \"a\"\n", "colour"},
      // "b" sorts before "z" but stands later in the file.
      {"zz = 1\nusername = \"a\"\nbb = 2\n", "bb"},
      {"[named.ward1]\ncolour = 1\ncount = 2\nshade = 3\n[inner]\ncount = 1\n", "named.ward1.shade"},
      {"[unknown]\na = 1\nb = 2\n", "unknown.b"},
      {"[inner]\nextra = 1\n[[items]]\nname = \"x\"\nmore = 2\n", "items.more"},
      {"[named.\"ward 1\"]\ncolour = 1\n", "named.\"ward 1\".colour"},
      {"inner = { count = 1, other = 2 }\n", "inner.other"},
  };
  for (const auto& c : cases) {
    // Only one key is named even when several are unknown: with colour and shade both unknown in
    // ward1, it is shade.
    EXPECT_EQ(ErrorOf(c.text), "reading file \"" + path + "\": unknown option " + util::Quote(c.last)) << c.text;
  }
}

TEST_F(ReadTomlTest, ExactKeyFirstThenWithoutCase) {
  EXPECT_EQ(ReadToml<Schema>(Write("Username = \"a\"\n")).username, "a");
  // Case is ignored for table names and for the keys inside them too.
  EXPECT_EQ(ReadToml<Schema>(Write("USERNAME = \"a\"\n[INNER]\nCount = 4\n")).inner->count, 4);
  // Both spellings: the exact one wins wherever it stands, and the other
  // is not an unknown key.
  EXPECT_EQ(ReadToml<Schema>(Write("Username = \"case\"\nusername = \"exact\"\n")).username, "exact");
  EXPECT_EQ(ReadToml<Schema>(Write("username = \"exact\"\nUsername = \"case\"\n")).username, "exact");
  // No exact spelling: the first in the file.
  EXPECT_EQ(ReadToml<Schema>(Write("UserName = \"first\"\nUSERNAME = \"second\"\n")).username, "first");
  // A shadowed table's keys are not reported either.
  EXPECT_EQ(ReadToml<Schema>(Write("[Inner]\nodd = 1\n[inner]\ncount = 2\n")).inner->count, 2);
}

TEST_F(ReadTomlTest, ReadAndTypeErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"username = 5\n", "reading configuration: line 1: username must be a text, not an integer"},
      {"\n\nnumber = 1.5\n", "reading configuration: line 3: number must be an integer, not a floating-point number"},
      {"flag = \"true\"\n", "reading configuration: line 1: flag must be a boolean, not a text"},
      {"list = [\"a\", 2]\n", "reading configuration: line 1: list (each element) must be a text, not an integer"},
      {"list = \"a\"\n", "reading configuration: line 1: list must be a list of texts, not a text"},
      {"inner = 1\n", "reading configuration: line 1: inner must be a table, not an integer"},
      {"[named]\nx = 1\n", "reading configuration: line 2: named.x must be a table, not an integer"},
      {"items = 1\n", "reading configuration: line 1: items must be an array of tables, not an integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;

  std::string syntax = ErrorOf("username = \"a\"\nnumber = = 3\n");
  // rfind with position 0 tests for a prefix, so the column and the wording after it are left
  // open.
  EXPECT_EQ(syntax.rfind("reading configuration: line 2, column ", 0), 0u) << syntax;

  std::string missing = dir_ + "/none.toml";
  EXPECT_EQ(testing::ErrorText([&] { ReadToml<Schema>(missing); }),
            "reading configuration: open " + missing + ": No such file or directory");
}

// The first argument that is not its type's zero value wins, and if there is none the zero value
// comes back. A negative number such as -1 counts as set.
TEST(Coalesce, FirstNonZero) {
  EXPECT_EQ(Coalesce(std::string(), std::string("b"), std::string("c")), "b");
  EXPECT_EQ(Coalesce(std::string(), std::string()), "");
  EXPECT_EQ(Coalesce<int64_t>(0, 1000), 1000);
  EXPECT_EQ(Coalesce<int64_t>(-1, 1000), -1);
}

}  // namespace
}  // namespace varnel::varnelconfig
