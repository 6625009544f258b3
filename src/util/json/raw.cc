/*
 * Walks JSON text with a recursive-descent scanner that holds a single position and throws when
 * the grammar breaks. ScanObject, LeadingObjectMembers and Compact each drive a fresh Scanner and
 * skip whitespace before calling Value, which must stand on a value's first character. Checked
 * tokens are appended to an optional output, so whitespace between them drops out. Keys reach
 * DecodeString only after String has checked them. ReplaceInvalidUTF8 does without the scanner,
 * since it takes text whose grammar is unchecked.
 */
#include "util/json/raw.h"

#include <map>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/errors.h"
#include "util/json/depth_internal.h"
#include "util/quote.h"

namespace varnel::util::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at text[pos], or -1.
int Hex4(std::string_view text, size_t pos) {
  if (pos + 4 > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    int h = HexValue(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Checks the grammar of one value at a time. With an output, the value's
// text goes there without the whitespace between tokens.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  size_t Pos() const { return pos_; }
  // At the end this gives a NUL, which starts no token, so callers can compare without a bounds
  // check and fail there by themselves.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void Expect(char c, std::string* out) {
    if (Peek() != c) Fail();
    ++pos_;
    if (out != nullptr) *out += c;
  }

  // depth counts the containers already open around this value; Object and Array receive the count
  // that includes themselves.
  void Value(std::string* out, int depth) {
    switch (Peek()) {
      case '{':
        Object(out, depth + 1);
        break;
      case '[':
        Array(out, depth + 1);
        break;
      case '"':
        String(out);
        break;
      case 't':
        Literal("true", out);
        break;
      case 'f':
        Literal("false", out);
        break;
      case 'n':
        Literal("null", out);
        break;
      default:
        // Every other character, and the end of the text, lands here and fails in Number unless it
        // starts a number.
        Number(out);
    }
  }

  // Checks escapes and control characters only; invalid UTF-8 and unpaired surrogates pass and are
  // copied as they stand.
  void String(std::string* out) {
    const size_t start = pos_;
    Expect('"', nullptr);
    for (;;) {
      if (pos_ >= text_.size()) Fail();
      const char c = text_[pos_];
      if (c == '"') break;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) Fail();
      if (c == '\\') {
        ++pos_;
        const char e = Peek();
        if (e == 'u') {
          if (Hex4(text_, pos_ + 1) < 0) Fail();
          // pos_ stands on the u, so five steps pass it and its four digits.
          pos_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          Fail();
        }
      }
      ++pos_;
    }
    ++pos_;
    if (out != nullptr) out->append(text_.substr(start, pos_ - start));
  }

  // With members given, each member's decoded key and value text is
  // collected there.
  void Object(std::string* out, int depth, std::vector<RawMember>* members = nullptr) {
    // Checked before descending, so hostile nesting cannot exhaust the stack through the Value
    // recursion.
    if (depth > kMaxDepth) throw Error("json: exceeded max depth");
    Expect('{', out);
    SkipSpace();
    if (Peek() == '}') {
      Expect('}', out);
      return;
    }
    for (;;) {
      SkipSpace();
      const size_t keyStart = pos_;
      String(out);
      const std::string_view key = text_.substr(keyStart, pos_ - keyStart);
      SkipSpace();
      Expect(':', out);
      SkipSpace();
      // When members are collected, the value text goes into its own string and not to out.
      if (members != nullptr) {
        std::string value;
        Value(&value, depth);
        members->push_back({DecodeString(key), std::move(value)});
      } else {
        Value(out, depth);
      }
      SkipSpace();
      // After a comma the loop demands another key, so a trailing comma fails in String.
      if (Peek() == ',') {
        Expect(',', out);
        continue;
      }
      Expect('}', out);
      return;
    }
  }

  void Array(std::string* out, int depth) {
    if (depth > kMaxDepth) throw Error("json: exceeded max depth");
    Expect('[', out);
    SkipSpace();
    if (Peek() == ']') {
      Expect(']', out);
      return;
    }
    for (;;) {
      SkipSpace();
      Value(out, depth);
      SkipSpace();
      if (Peek() == ',') {
        Expect(',', out);
        continue;
      }
      Expect(']', out);
      return;
    }
  }

  void Number(std::string* out) {
    const size_t start = pos_;
    if (Peek() == '-') ++pos_;
    // A leading zero ends the integer part: in [01] the number stops at offset 2, where Array then
    // fails on the 1.
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++pos_;
    } else {
      Fail();
    }
    if (Peek() == '.') {
      ++pos_;
      if (!IsDigit(Peek())) Fail();
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) Fail();
      while (IsDigit(Peek())) ++pos_;
    }
    if (out != nullptr) out->append(text_.substr(start, pos_ - start));
  }

  void Literal(std::string_view word, std::string* out) {
    // Near the end substr yields a shorter piece, which compares unequal, so a cut-off word fails
    // too.
    if (text_.substr(pos_, word.size()) != word) Fail();
    pos_ += word.size();
    if (out != nullptr) out->append(word);
  }

  [[noreturn]] void Fail() const { throw errors::Errorf("json: syntax error at offset {}", pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

RawObject ScanObject(std::string_view text) {
  Scanner s(text);
  RawObject result;
  s.SkipSpace();
  const char first = s.Peek();
  if (first == '{') {
    s.Object(nullptr, 1, &result.members);
  } else {
    // Other values are still scanned whole, so a syntax error takes precedence: "[1,]" reports
    // offset 3, while "[1]" is reported as not an object.
    s.Value(nullptr, 0);
  }
  s.SkipSpace();
  if (!s.AtEnd()) s.Fail();
  if (first == 'n') {
    result.is_null = true;
  } else if (first != '{') {
    throw Error("json: not an object");
  }
  return result;
}

// Keys are compared exactly, case included: a=1, b=2, a=3 becomes a=3, b=2.
std::vector<RawMember> UniqueMembers(std::vector<RawMember> members) {
  std::vector<RawMember> unique;
  std::map<std::string_view, size_t> index;
  // The index holds views into the keys stored in unique. Reserving the full size keeps push_back
  // from reallocating, which would move short keys and leave those views dangling.
  unique.reserve(members.size());
  for (auto& m : members) {
    auto it = index.find(m.key);
    if (it != index.end()) {
      unique[it->second].value = std::move(m.value);
      continue;
    }
    unique.push_back(std::move(m));
    index.emplace(unique.back().key, unique.size() - 1);
  }
  return unique;
}

// The result points into members and lasts only while that vector is left unchanged.
const RawMember* FindMember(const std::vector<RawMember>& members, std::string_view key) {
  const RawMember* folded = nullptr;
  for (const auto& m : members) {
    if (m.key == key) return &m;
    if (folded == nullptr && EqualFold(m.key, key)) folded = &m;
  }
  return folded;
}

std::optional<std::vector<MemberValue>> LeadingObjectMembers(std::string_view text) {
  Scanner s(text);
  std::vector<MemberValue> members;
  try {
    s.SkipSpace();
    if (s.Peek() != '{') return std::nullopt;
    s.Expect('{', nullptr);
    s.SkipSpace();
    // An empty object gives an empty list, distinct from the nullopt that means no usable object.
    if (s.Peek() == '}') return members;
    for (;;) {
      s.SkipSpace();
      const size_t keyStart = s.Pos();
      s.String(nullptr);
      std::string key = DecodeString(text.substr(keyStart, s.Pos() - keyStart));
      s.SkipSpace();
      s.Expect(':', nullptr);
      s.SkipSpace();
      const size_t begin = s.Pos();
      // Depth 1 accounts for the outer brace consumed above. In {"a": 12} the value gets begin 6
      // and end 8, one past its last character.
      s.Value(nullptr, 1);
      members.push_back({std::move(key), begin, s.Pos()});
      s.SkipSpace();
      if (s.Peek() != ',') break;
      s.Expect(',', nullptr);
    }
    s.Expect('}', nullptr);
  } catch (const Error&) {
    return std::nullopt;
  }
  return members;
}

std::optional<std::string> Compact(std::string_view text) {
  Scanner s(text);
  std::string out;
  try {
    s.SkipSpace();
    s.Value(&out, 0);
    s.SkipSpace();
  } catch (const Error&) {
    return std::nullopt;
  }
  // Scanning stops after one value, so anything but whitespace behind it is caught here.
  if (!s.AtEnd()) return std::nullopt;
  return out;
}

std::string DecodeString(std::string_view token) {
  std::string out;
  if (token.size() < 2) return out;
  token = token.substr(1, token.size() - 2);
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c != '\\' || i + 1 >= token.size()) {
      out += c;
      continue;
    }
    const char e = token[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        int unit = Hex4(token, i + 1);
        if (unit < 0) {
          out += "\xEF\xBF\xBD";
          break;
        }
        // Leaves i on the last hex digit; the loop's increment then moves past it.
        i += 4;
        char32_t rune = static_cast<char32_t>(unit);
        if (IsHighSurrogate(unit)) {
          int low = (i + 2 < token.size() && token[i + 1] == '\\' && token[i + 2] == 'u') ? Hex4(token, i + 3) : -1;
          if (IsLowSurrogate(low)) {
            rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i += 6;
          } else {
            // i does not advance over what follows, so a next escape that is no low surrogate is
            // still decoded by itself.
            rune = 0xFFFD;
          }
        }
        AppendRune(out, rune);  // a lone low surrogate becomes U+FFFD here
        break;
      }
      default:  // " \ /
        out += e;
    }
  }
  return out;
}

// Leading zeros are accepted and no range is checked; an empty text or a lone minus is not an
// integer.
bool IsIntegerLiteral(std::string_view value) {
  if (!value.empty() && value.front() == '-') value.remove_prefix(1);
  if (value.empty()) return false;
  for (char c : value) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      auto [rune, n] = DecodeRune(text.substr(i));
      // A length of 1 marks an invalid byte; a genuine U+FFFD in the text is three bytes long and
      // is copied.
      if (rune == 0xFFFD && n == 1) {
        out += kReplacement;
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    if (!inString) {
      inString = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != 'u') {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      // Malformed digits give -1, which matches neither surrogate range, so the escape is copied
      // as it stands.
      const int unit = Hex4(text, i + 2);
      if (IsHighSurrogate(unit)) {
        const bool paired =
            i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && IsLowSurrogate(Hex4(text, i + 8));
        if (paired) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      // Valid pairs were consumed whole above, so a low surrogate met here has no partner.
      if (IsLowSurrogate(unit)) {
        out += "\\ufffd";
        i += 6;
        continue;
      }
      // Any other escape: its second character is copied with it, so an
      // escaped quote does not end the string.
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace varnel::util::json
