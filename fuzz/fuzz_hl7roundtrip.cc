// parse -> encode -> parse must give the same message, for inputs whose
// every part the writer can express:
// - no line feed (written as "\.br\", which is not read back): replaced;
// - delimiters that are not carriage return, line feed, letters, digits or
//   "." (the writer's escape sequences are made of those);
// - no second MSH segment (the writer gives every MSH its header layout);
// - a header with something after MSH-2 when other segments follow (a bare
//   header is written "MSH|^~\&", which the parser accepts only alone).
// Compared by what the model counts (Length): trailing empty parts and
// segments without text are not written. MSH-1 and MSH-2 come from the
// encoder and MSH-18 is set to the encoding's name, so only MSH-18's first
// text is compared.
//
// Also the log value (MessageLogger), written as the writer goes (into the
// caller's text, and handed on in pieces), against quoting the whole
// encoded text in one pass: for the parsed input, and for the input as a
// text (carriage returns and any bytes inside a text).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hl7/charset/charset.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "hl7base/hl7base.h"
#include "util/logging/large_text.h"
#include "util/quote.h"

namespace {

using namespace varnel;
using namespace varnel::hl7;

bool Same(const Subcomponent& a, const Subcomponent& b) { return a.String() == b.String(); }

template <class List>
bool Same(const List& a, const List& b) {
  using Item = typename List::value_type;
  const size_t n = static_cast<size_t>(std::max(a.Length(), b.Length()));
  const Item empty{};
  for (size_t i = 0; i < n; ++i) {
    if (!Same(i < a.size() ? a[i] : empty, i < b.size() ? b[i] : empty)) return false;
  }
  return true;
}

std::vector<const Segment*> WithText(const Message& m) {
  std::vector<const Segment*> out;
  for (const Segment& s : m) {
    if (s.Length() > 0) out.push_back(&s);
  }
  return out;
}

bool SameMessage(const Message& a, const Message& b) {
  auto sa = WithText(a);
  auto sb = WithText(b);
  if (sa.size() != sb.size()) return false;
  for (size_t i = 0; i < sa.size(); ++i) {
    Segment x = *sa[i];
    Segment y = *sb[i];
    if (i == 0) {
      if (x.GetString(18, 1, 1, 1).value_or("") != y.GetString(18, 1, 1, 1).value_or("")) {
        return false;
      }
      for (Segment* s : {&x, &y}) {
        for (int f : {1, 2, 18}) {
          if (static_cast<size_t>(f) < s->size()) (*s)[static_cast<size_t>(f)].clear();
        }
      }
    }
    if (!Same(x, y)) return false;
  }
  return true;
}

void ReferenceAppendLogValue(const Message& message, std::string& out) {
  const std::string text = writer::DefaultEncoder.Encode(message);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t plain = util::PlainASCIIPrefix(rest);
    out.append(rest.data(), plain);
    rest.remove_prefix(plain);
    if (rest.empty()) break;
    if (rest[0] == '\r') {
      out += '\n';
      rest.remove_prefix(1);
    } else if (rest[0] == '\\') {
      if (rest.size() > 1 && rest[1] == 'r') {
        out += "\\\n";
        rest.remove_prefix(2);
      } else {
        out += "\\\\";
        rest.remove_prefix(1);
      }
    } else {
      const size_t n = util::DecodeRune(rest).second;
      util::AppendQuoted(out, rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
}

class Joined final : public util::logging::PieceSink {
 public:
  void Append(std::string_view piece) override { text.append(piece); }
  std::string text;
};

// After a caller's text ending in a backslash, which the value must not
// join with an r of its own; and handed on in pieces.
void CheckLogValue(const Message& message) {
  std::string want = "x\\";
  ReferenceAppendLogValue(message, want);
  std::string got = "x\\";
  writer::MessageLogger(message).AppendLogValue(got);
  if (got != want) std::abort();
  Joined pieces;
  writer::MessageLogger(message).WriteTo(pieces);
  if (pieces.text != std::string_view(want).substr(2)) std::abort();
}

bool Expressible(char c) {
  return c != '\r' && c != '\n' && c != '.' && std::isalnum(static_cast<unsigned char>(c)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  {
    // First as a segment's type, so that the value starts with it.
    Field whole;
    whole.SetString(input);
    Message text;
    text.emplace_back().push_back(whole);
    text.At("PID").At(5).SetString(input);
    CheckLogValue(text);
    try {
      CheckLogValue(parser::ParseMessage(input));
    } catch (const Error&) {
    }
  }
  for (char& c : input) {
    if (c == '\n') c = ' ';
  }
  hl7base::Delimiters d;
  Message first;
  try {
    d = hl7base::ParseMessage(input).delimiters;
    first = parser::ParseMessage(input);
  } catch (const Error&) {
    return 0;
  }
  for (char c : {d.Field, d.Component, d.Repeat, d.Escape, d.Subcomponent}) {
    if (!Expressible(c)) return 0;
  }
  for (size_t i = 1; i < first.size(); ++i) {
    if (first[i].TypeView() == "MSH") return 0;
  }

  if (first[0].Length() <= 3 && first.Length() > 1) return 0;

  charset::Encoding encoding = charset::Default;
  try {
    encoding = charset::Load(first.GetString("MSH", 18, 1, 1, 1));
  } catch (const Error&) {
    // Unknown sets stay undecoded and are written back as they are.
  }
  const writer::Encoder encoder{d, encoding};
  const Message before = first;
  const std::string written = encoder.Encode(first);
  if (!(first == before)) std::abort();  // encoding changed the caller's message
  // The writer transcodes on the fly; it must give what writing a
  // transcoded copy gives.
  Message copy = first.Copy();
  charset::EncodeMessageWithEncoding(copy, encoding);
  if (writer::Encoder{encoder.delimiters, charset::Default}.Encode(copy) != written) std::abort();

  Message second;
  try {
    second = parser::ParseMessage(written);
  } catch (const Error&) {
    std::abort();
  }
  if (!SameMessage(first, second)) std::abort();
  // Written again, the text is the same, except that a segment without text
  // between two others is written as an empty line but not read back.
  bool gaps = false;
  for (int i = 0; i < first.Length(); ++i) gaps = gaps || first[static_cast<size_t>(i)].Length() == 0;
  if (!gaps && encoder.Encode(second) != written) std::abort();
  return 0;
}
