/*
 * Checks JSON reading and writing: member lookup, decoding into records, error texts, the nesting
 * limit, and the written form. Decoding runs from the text through Parse to the from_json
 * functions below, which pull their members with ReadMember; encoding runs through to_json and
 * Dump. Several tests take the JSON library itself as the yardstick and demand equal values, error
 * texts or bytes.
 */
#include "util/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/json/identifier.h"

namespace varnel::util::json {
namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
};
// Found by the JSON library through the namespace of the record, which is how lists and nested
// members of this type get decoded.
void from_json(const Json& j, Inner& r) {
  ReadMember(j, "name", r.name);
  ReadMember(j, "count", r.count);
}

// The defaults that are not empty show whether decoding touched a member: "kept" and "set" survive
// unless the text replaces or clears them.
struct Record {
  Identifier id;
  std::string text = "kept";
  int32_t small = 0;
  uint16_t port = 0;
  bool flag = false;
  double ratio = 0;
  // Starts out set, so that a null, which clears it, can be told from a missing member, which
  // leaves it alone.
  std::optional<std::string> maybe = "set";
  std::vector<Inner> items;
  Inner inner;
};
void from_json(const Json& j, Record& r) {
  ReadMember(j, "id", r.id);
  ReadMember(j, "text", r.text);
  ReadMember(j, "small", r.small);
  ReadMember(j, "port", r.port);
  ReadMember(j, "flag", r.flag);
  ReadMember(j, "ratio", r.ratio);
  ReadMember(j, "maybe", r.maybe);
  ReadMember(j, "items", r.items);
  ReadMember(j, "inner", r.inner);
}

TEST(JSONFind, ExactMatchBeforeCaseInsensitive) {
  Json j = Parse(R"({"ID": 1, "id": 2, "Name": "x", "NAME": "y"})");
  EXPECT_EQ(*Find(j, "id"), 2);
  EXPECT_EQ(*Find(j, "Id"), 1);  // the first case-insensitive match
  // No key matches exactly, so the first one in the order of the text wins. Sorted keys would put
  // "NAME" first and give "y".
  EXPECT_EQ(*Find(j, "name"), "x");
  EXPECT_EQ(Find(j, "missing"), nullptr);
  // A value that is no object has no members, so the lookup yields null instead of failing.
  EXPECT_EQ(Find(Json::array(), "id"), nullptr);
}

TEST(JSONDecode, ReadsRecordsWithCaseInsensitiveKeys) {
  Record r;
  // The ratio is written as an integer and still fits a floating-point member; the reverse, 1.0
  // for an integer, is refused in StrictScalarsFail.
  Decode(R"({"ID": 42, "Text": "t", "SMALL": -7, "port": 8080, "flag": true, "ratio": 1,
            "maybe": null, "items": [{"name": "a", "count": 1}, {"NAME": "b"}],
            "inner": {"name": "in"}, "unknown": {"ignored": [1, 2]}})",
         r);
  EXPECT_EQ(r.id.String(), "42");
  EXPECT_EQ(r.text, "t");
  EXPECT_EQ(r.small, -7);
  EXPECT_EQ(r.port, 8080);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ratio, 1.0);
  EXPECT_FALSE(r.maybe.has_value());
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].name, "b");
  EXPECT_EQ(r.items[1].count, 0);
  EXPECT_EQ(r.inner.name, "in");
}

TEST(JSONDecode, NullAndMissingKeepValues) {
  Record r;
  r.inner.name = "before";
  r.items.push_back({"x", 1});
  // A null means different things by type: text and nested records keep what they had, while a
  // list is emptied. The member "maybe" is missing here and so stays set.
  Decode(R"({"text": null, "inner": null, "items": null})", r);
  EXPECT_EQ(r.text, "kept");
  EXPECT_EQ(r.inner.name, "before");
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.maybe, "set");
}

TEST(JSONDecode, OnlyTheFirstValueCounts) {
  Record r;
  // The rest is not even valid JSON, so this also shows that reading stops after the first value.
  Decode(R"({"text": "first"} {"text": "second"} trailing)", r);
  EXPECT_EQ(r.text, "first");
}

TEST(JSONDecode, StrictScalarsFail) {
  struct Case {
    const char* body;
    const char* text;
  };
  // 2147483648 and 65536 are each one past the range of their member. 1.0 is refused because of
  // how it is written, though its value is whole. For nested members the error names the path from
  // the outside in: "items", then "count".
  const Case cases[] = {
      {R"({"small": 1.5})", "json: member \"small\": cannot unmarshal number 1.5 into integer"},
      {R"({"small": 1.0})", "json: member \"small\": cannot unmarshal number 1.0 into integer"},
      {R"({"small": 2147483648})", "json: member \"small\": cannot unmarshal number 2147483648 into integer"},
      {R"({"port": -1})", "json: member \"port\": cannot unmarshal number -1 into integer"},
      {R"({"port": 65536})", "json: member \"port\": cannot unmarshal number 65536 into integer"},
      {R"({"small": "1"})", "json: member \"small\": cannot unmarshal string into integer"},
      {R"({"text": 5})", "json: member \"text\": cannot unmarshal number 5 into text"},
      {R"({"flag": 1})", "json: member \"flag\": cannot unmarshal number 1 into boolean"},
      {R"({"ratio": "1"})", "json: member \"ratio\": cannot unmarshal string into number"},
      {R"({"items": {}})", "json: member \"items\": cannot unmarshal object into list"},
      {R"({"items": [{"count": 0.5}]})",
       "json: member \"items\": member \"count\": cannot unmarshal number 0.5 into integer"},
      {R"({"id": 1.5})", "json: member \"id\": cannot unmarshal number 1.5 into identifier"},
      {R"({"id": true})", "json: member \"id\": cannot unmarshal bool into identifier"},
      {R"([1])", "json: cannot unmarshal array into record"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so nothing an earlier row stored carries over.
    Record r;
    try {
      Decode(c.body, r);
      ADD_FAILURE() << c.body << " decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.text) << c.body;
    }
  }
}

TEST(JSONDecode, SyntaxErrorsAreErrors) {
  for (const char* body : {"", "   ", "not json", "{\"a\":"}) {
    Record r;
    try {
      Decode(body, r);
      ADD_FAILURE() << body;
    } catch (const Error& e) {
      // Searching backwards from position 0 can match at the very start only, which makes this a
      // prefix test.
      EXPECT_EQ(e.Text().rfind("json: ", 0), 0u) << e.Text();
    }
  }
}

TEST(JSONDecode, SyntaxErrorsDoNotQuoteTheInput) {
  // Cut off inside a string, and a bad literal: the parser would quote both.
  for (const char* body : {R"({"access_token":"tok-s3cret)", R"({"a":s3cret})", R"(["s3cret\u00zz"])"}) {
    try {
      Parse(body);
      ADD_FAILURE() << body;
    } catch (const Error& e) {
      EXPECT_EQ(e.Text().rfind("json: ", 0), 0u) << e.Text();
      // Error texts end up in places such as logs, while the input may hold a token.
      EXPECT_EQ(e.Text().find("s3cret"), std::string::npos) << e.Text();
    }
  }
}

// Parse reads the text in place; values and error texts are those of the
// library's stream parser, which stops after the first value.
TEST(JSONDecode, ParseAgreesWithTheStreamParser) {
  const std::string inputs[] = {
      "",
      " ",
      "{}",
      " [1, 2.5, -3e2, true, null, \"x\"] trailing",
      R"({"a":{"b":[{}]}}{"second":1})",
      "nul",
      "{\"a\":",
      "[1,]",
      "\"\\u00e9\\ud83d\\ude00\"",
      "\"\\ud800\"",
      "\xef\xbb\xbf{\"bom\":1}",
      "\"bad \xff\"",
      "\"tab\there\"",
      "123abc",
      "-",
      "1.5e",
      "{\"k\" 1}",
      std::string("{\"n\":1}\0rest", 11),
      "[\"" + std::string(5000, 'x'),
  };
  for (const std::string& text : inputs) {
    std::string want;
    try {
      std::istringstream in{text};
      Json value;
      in >> value;
      want = "value " + value.dump();
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      // The library quotes the input after this mark, and Parse leaves that part out. Where the
      // mark is missing, find returns npos and substr keeps the whole text.
      want = "error json: " + what.substr(0, what.find("; last read:"));
    }
    std::string got;
    try {
      got = "value " + Parse(text).dump();
    } catch (const Error& e) {
      got = "error " + e.Text();
    }
    // The leading "value " or "error " keeps a decoded value from ever passing for an error with
    // the same text.
    EXPECT_EQ(got, want) << text;
  }
}

TEST(JSONDecode, NestingIsLimited) {
  auto nested = [](int depth) {
    // The object is a level of its own, so a depth of 1000 is one object around 999 arrays.
    auto n = static_cast<size_t>(depth - 1);
    return R"({"v":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  // Copying and writing recurse per level; the deepest accepted value must
  // survive both on a thread's stack.
  std::jthread([&] {
    Json v;
    Decode(nested(1000), v);
    Json copy = v;
    // The input has no blanks, so its compact form must have the same length.
    EXPECT_EQ(Dump(copy).size(), nested(1000).size());
  }).join();
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(Parse("[\"" + std::string(2000, '[') + "\\\"\"]"));
  // One level past the deepest accepted value.
  try {
    Parse(nested(1001));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "json: exceeded max depth");
  }
}

// Members a record does not have may hold anything JSON allows, also what
// the parser could not convert; the known ones are read as strictly as by
// Parse, with its error texts, and only the first value counts.
TEST(JSONDecode, ParseKnownIgnoresWhatUnknownMembersHold) {
  // Matched without regard to case, as the rows with "A" show.
  constexpr std::string_view kKnown[] = {"a", "b"};
  // 1e400 is beyond the range of a double, and so is a 1 followed by 400 zeros; Parse would refuse
  // both.
  const std::string ignored[] = {
      R"({"x": 1e400, "a": 1})",
      R"({"X": -1e400, "A": 1})",
      "{\"x\": [1, {\"y\": 1e999}], \"b\": null,\n \"x2\": \"\xff\\ud800\", \"a\": 1}",
      R"({"a": 1, "x": 1)" + std::string(400, '0') + "} trailing",
  };
  for (const auto& text : ignored) {
    SCOPED_TRACE(text);
    Json v;
    ASSERT_NO_THROW(v = ParseKnown(text, kKnown));
    EXPECT_EQ(*Find(v, "a"), 1);
  }
  // Known members, and texts that are no object or break the grammar, read
  // as Parse reads them.
  const std::string strict[] = {
      R"({"a": 1e400})",
      R"({"A": [1e400]})",
      "{\"x\": 1,\n \"a\": \"\xff\"}",
      R"({"x": 1e400,})",
      R"([1e400])",
      R"({"x": 1e400)",
      "",
  };
  for (const auto& text : strict) {
    SCOPED_TRACE(text);
    // Both start empty and stay so if nothing is thrown. The check that got is not empty keeps two
    // calls that wrongly succeed from counting as agreement.
    std::string want, got;
    try {
      Parse(text);
    } catch (const Error& e) {
      want = e.Text();
    }
    try {
      ParseKnown(text, kKnown);
    } catch (const Error& e) {
      got = e.Text();
    }
    EXPECT_NE(got, "");
    EXPECT_EQ(got, want);
  }
  // An error about a known member points where it stands in the text.
  const std::string text = "{\"x\": [1e400,\n 2], \"a\": \"\xff\"}";
  std::string want, got;
  try {
    // The same text with the unknown value blanked out: "[1e400," and "0" with six blanks are both
    // seven characters, and " 2]" matches three blanks. The newline stands at the same place, so
    // line and column of the error must agree.
    Parse("{\"x\": 0      \n   , \"a\": \"\xff\"}");
  } catch (const Error& e) {
    want = e.Text();
  }
  try {
    ParseKnown(text, kKnown);
  } catch (const Error& e) {
    got = e.Text();
  }
  EXPECT_EQ(got, want);
  EXPECT_NE(got.find("line 2"), std::string::npos) << got;
}

TEST(JSONIdentifier, ReadsStringIntegerNullAndWritesString) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The long number is the largest unsigned 64-bit value, which a signed integer could not hold.
  // Null empties an identifier, whereas a text member would keep "before".
  const Case cases[] = {
      {R"("abc")", "abc"}, {"42", "42"}, {"-3", "-3"}, {"18446744073709551615", "18446744073709551615"}, {"null", ""}};
  for (const auto& c : cases) {
    Identifier id("before");
    Decode(c.json, id);
    EXPECT_EQ(id.String(), c.text) << c.json;
  }
  // Written as a string even when its text looks like a number.
  EXPECT_EQ(Encode(Identifier("42")), R"("42")");
  EXPECT_EQ(fmt::format("<{}>", Identifier("7")), "<7>");
}

struct Out {
  Identifier id;
  std::string name;
  int64_t count = 0;
  std::optional<bool> flag;
  std::vector<std::string> tags;
};
void to_json(Json& j, const Out& o) {
  // Makes the value an object before any member is put; the members then keep the order of the
  // calls below.
  j = Json::object();
  PutOmitEmpty(j, "id", o.id);
  // Written even when empty, unlike the others.
  Put(j, "name", o.name);
  PutOmitEmpty(j, "count", o.count);
  PutOmitEmpty(j, "flag", o.flag);
  PutOmitEmpty(j, "tags", o.tags);
}

TEST(JSONEncode, DeclarationOrderAndOmittedEmpties) {
  EXPECT_EQ(Encode(Out{}), R"({"name":""})");
  // The flag is set to false, which is not the same as unset, so it is written. The tags keep
  // their order and are not sorted.
  EXPECT_EQ(Encode(Out{"9", "n", 3, false, {"z", "a"}}),
            R"({"id":"9","name":"n","count":3,"flag":false,"tags":["z","a"]})");
}

// Dump writes texts without the library's byte-by-byte escaping, and must
// still give exactly the library's compact form: request bodies are
// compared and logged byte for byte.
TEST(JSONEncode, DumpIsTheLibrarysCompactForm) {
  // Built in a loop because the first character is NUL, which would end a plain literal.
  const std::string controls = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
    return s + "\x7f";
  }();
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      int64_t{-9223372036854775807} - 1,
      uint64_t{18446744073709551615u},
      1.5,
      -0.0,
      1e300,
      0.1,
      1234567.0,
      "",
      "plain text",
      controls,
      "q\"uo\\te/",
      "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xe2\x80\xa8\xc2\xa0",
      std::string("bad\xff"
                  "x\xc3",
                  5),
      std::string("\xed\xa0\x80 surrogate"),
      std::string(70000, 'A') + "\"" + std::string(9, 'B'),
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":[1,{"c":null,"d":[]}],"a":"x","\u00fc\n":{"":2.25}})"),
      Json{{"chunk", {{"encrypted_data", "AES2:7:" + std::string(5000, '+') + ";"}, {"position", 3}}}},
      Json::binary({1, 2, 3}),
  };
  for (const Json& v : values) {
    // The arguments ask for no indentation, no escaping of characters beyond ASCII, and a
    // replacement character for invalid UTF-8 instead of an exception.
    EXPECT_EQ(Dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << v.type_name();
    // Puts the same text into a key as well, behind an invalid byte, so keys are held to the same
    // escaping rules as values.
    Json object = {{std::string("k\xff") + (v.is_string() ? v.get<std::string>() : ""), v}};
    EXPECT_EQ(Dump(object), object.dump(-1, ' ', false, Json::error_handler_t::replace)) << v.type_name();
  }
}

TEST(JSONEncode, InvalidUTF8IsReplaced) {
  Out o;
  // The literal is split because a "b" right after \xff would be read as another hex digit. The
  // byte ff is never valid in UTF-8, and c3 opens a two-byte character that the end of the text
  // cuts off; each becomes one U+FFFD, written as ef bf bd.
  o.name = std::string(
      "a\xff"
      "b\xc3",
      4);
  EXPECT_EQ(Encode(o),
            "{\"name\":\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace varnel::util::json
