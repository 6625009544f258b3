/*
 * Expands a URI template by first cutting it into literal and expression parts, then writing each
 * part twice, once percent-encoded and once raw. Parsing finishes before anything is written, so a
 * malformed template throws without a partial result. While writing, Expand records where values
 * landed in the encoded text. CheckPathSegments runs last because literals and neighbouring values
 * can join a value in one path segment. The recorded spans point into the parsed parts, so that
 * vector must stay unchanged until the check is done.
 */
#include "util/urlutil/internal/uritemplates/uritemplates.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/quote.h"

namespace varnel::util::urlutil::internal::uritemplates {

namespace {

struct templateTerm {
  std::string name;
  bool explode = false;
  // Length from the prefix modifier; 0 means that the value is not cut.
  long truncate = 0;
};

struct templatePart {
  std::string raw;  // a literal when not empty
  std::string expression;
  std::vector<templateTerm> terms;
  // The string_view members refer to string literals, which live as long as the program, so a part
  // can be moved or copied without leaving them dangling.
  std::string_view first;
  std::string_view sep;
  bool named = false;
  std::string_view ifemp;
  bool allowReserved = false;
  bool simple = false;  // no operator
};

bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool IsUnreserved(unsigned char c) {
  return IsAlnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsReserved(unsigned char c) {
  switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsValidName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (IsAlnum(c) || c == '_' || c == '.') continue;
    // The second hex digit sits at i + 2, so that index must exist: "a%20" passes and "a%2" is
    // refused.
    if (c == '%' && i + 2 < name.size() && IsHex(name[i + 1]) && IsHex(name[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// A decimal integer with an optional sign, as the prefix modifier takes it.
std::optional<Error> ParseInt(const std::string& text, long& out) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return errors::Errorf("parsing {}: invalid syntax", Quote(text));
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return errors::Errorf("parsing {}: invalid syntax", Quote(text));
  }
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would read as a range error.
  errno = 0;
  long v = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return errors::Errorf("parsing {}: value out of range", Quote(text));
  out = v;
  return std::nullopt;
}

// The "*" comes off first, so in "a:3*" the text after the colon is "3" and the term fails for
// carrying both modifiers. A later check replaces the error of an earlier one, and the last one
// set is thrown.
templateTerm ParseTerm(std::string_view text) {
  templateTerm term;
  if (!text.empty() && text.back() == '*') {
    term.explode = true;
    text.remove_suffix(1);
  }
  std::optional<Error> err;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    term.name = std::string(text);
  } else {
    if (text.find(':', colon + 1) != std::string_view::npos) throw Error("multiple colons in same term");
    term.name = std::string(text.substr(0, colon));
    err = ParseInt(std::string(text.substr(colon + 1)), term.truncate);
  }
  if (!IsValidName(term.name)) err = Error("not a valid name: " + term.name);
  if (term.explode && term.truncate > 0) err = Error("both explode and prefix modifers on same term");
  if (err) throw *err;
  return term;
}

struct Operator {
  char op;
  std::string_view first;
  std::string_view sep;
  bool named;
  std::string_view ifemp;
  bool allowReserved;
};

// With a = "1" and b empty, the "?" row turns "{?a,b}" into "?a=1&b=", while the ";" row turns
// "{;a,b}" into ";a=1;b": ifemp takes the place of "=" after a name whose value is empty.
constexpr Operator kOperators[] = {
    {'+', "", ",", false, "", true},   {'#', "#", ",", false, "", true}, {'.', ".", ".", false, "", false},
    {'/', "/", "/", false, "", false}, {';', ";", ";", true, "", false}, {'?', "?", "&", true, "=", false},
    {'&', "&", "&", true, "=", false},
};

templatePart ParseExpression(std::string_view expression) {
  if (expression.empty()) throw Error("malformed template");
  templatePart part;
  part.expression = std::string(expression);
  part.sep = ",";
  part.simple = true;
  std::string_view terms = expression;
  // When no row matches, the defaults above stay in force and the first character belongs to the
  // first variable name.
  for (const auto& o : kOperators) {
    if (o.op != expression[0]) continue;
    part.first = o.first;
    part.sep = o.sep;
    part.named = o.named;
    part.ifemp = o.ifemp;
    part.allowReserved = o.allowReserved;
    part.simple = false;
    terms = expression.substr(1);
  }
  size_t start = 0;
  while (true) {
    size_t comma = terms.find(',', start);
    // An empty term, as in "{a,}" or "{+}", reaches ParseTerm as "" and fails there as an invalid
    // name.
    part.terms.push_back(ParseTerm(terms.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return part;
}

std::vector<templatePart> Parse(std::string_view tmpl) {
  std::vector<templatePart> parts;
  auto literal = [&](std::string_view text) {
    if (text.empty()) return;
    templatePart p;
    p.raw = std::string(text);
    parts.push_back(std::move(p));
  };
  size_t open = tmpl.find('{');
  std::string_view head = tmpl.substr(0, open);
  if (head.find('}') != std::string_view::npos) throw Error("unexpected }");
  literal(head);
  while (open != std::string_view::npos) {
    size_t next = tmpl.find('{', open + 1);
    // A piece runs from behind one "{" to the next: "a{b}c{d}" gives "b}c" and then "d}".
    // Requiring exactly one "}" in each piece rejects unclosed and nested expressions as well as a
    // stray "}" in the literal that follows.
    std::string_view piece = tmpl.substr(open + 1, next == std::string_view::npos ? next : next - open - 1);
    size_t close = piece.find('}');
    if (close == std::string_view::npos || piece.find('}', close + 1) != std::string_view::npos) {
      throw Error("malformed template");
    }
    parts.push_back(ParseExpression(piece.substr(0, close)));
    literal(piece.substr(close + 1));
    open = next;
  }
  return parts;
}

// "%" is in neither set, so "50%" is written as "50%25" with or without allowReserved. The
// unsigned loop variable keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
void AppendEscaped(std::string& out, std::string_view value, bool allowReserved) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if (IsUnreserved(c) || (allowReserved && IsReserved(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// Where an expansion placed a value in the escaped text.
struct ValueSpan {
  size_t begin;
  size_t end;
  const templatePart* part;
};

bool IsDotSegment(std::string_view segment) { return segment == "." || segment == ".."; }

// Values must not move the request to another path: a value that is not
// expanded as reserved ends up inside one path segment (its "/" is
// encoded), and that segment must not be "", "." or ".."; a reserved value
// may span several segments, none of which may be "." or "..". Only the
// path counts: what follows the first "?" or "#" is query or fragment.
void CheckPathSegments(std::string_view tmpl, std::string_view escaped, const std::vector<ValueSpan>& spans) {
  // find_first_of gives npos when there is neither, and min turns that into the text's length.
  const size_t path_end = std::min(escaped.find_first_of("?#"), escaped.size());
  // Start of every path segment; a segment runs to the next "/" or the
  // path's end.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < path_end; ++i) {
    if (escaped[i] == '/') starts.push_back(i + 1);
  }
  auto segmentAt = [&](size_t pos) {
    // The last start that is not after pos owns it. In "forms/.." the starts are 0 and 6, so pos 6
    // gives index 1 and the segment from 6 to 8. The first start is 0, so the subtraction cannot
    // wrap.
    size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
    size_t begin = starts[i];
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : path_end;
    return std::pair{begin, end};
  };
  auto refuse = [&](const ValueSpan& span, std::string_view segment) {
    // ResolveTemplate tells this error from a parse error by its kind, and only this one passes
    // through it.
    throw errors::OfKind(ErrUnsafeSegment, fmt::format("uritemplates: {{{}}} of {} would form the path segment {}",
                                                       span.part->expression, Quote(tmpl), Quote(segment)));
  };
  for (const auto& span : spans) {
    // An empty span at the path's end still counts: "forms/{id}" with an empty id has its span at
    // 6, which is also path_end. A non-empty span there begins with the "?" or "#" itself, so it
    // lies outside the path.
    if (span.begin > path_end || (span.begin == path_end && span.end > span.begin)) continue;
    if (!span.part->allowReserved) {
      auto [begin, end] = segmentAt(span.begin);
      // The whole segment is judged, literals included: ".{a}" with the value "." is refused as
      // "..", while "{a}.json" with an empty value passes as ".json".
      std::string_view segment = escaped.substr(begin, end - begin);
      if (segment.empty() || IsDotSegment(segment)) refuse(span, segment);
      continue;
    }
    for (size_t pos = span.begin; pos < std::min(span.end, path_end);) {
      auto [begin, end] = segmentAt(pos);
      std::string_view segment = escaped.substr(begin, end - begin);
      if (IsDotSegment(segment)) refuse(span, segment);
      // end is the position of the "/", so the next round starts in the following segment. For
      // "{+p}" with "x/..", pos 0 finds "x" and pos 2 finds "..", which is refused.
      pos = end + 1;
    }
  }
}

}  // namespace

Expansion Expand(std::string_view tmpl, const Variables& variables) {
  std::vector<templatePart> parts = Parse(tmpl);
  Expansion out;
  std::vector<ValueSpan> spans;
  for (const auto& part : parts) {
    if (!part.raw.empty()) {
      // Literals are copied as written; Parse encodes what needs it when ResolveTemplate resolves
      // the result.
      out.escaped += part.raw;
      out.unescaped += part.raw;
      continue;
    }
    bool any = false;
    for (const auto& term : part.terms) {
      auto it = variables.find(term.name);
      // An absent variable leaves no separator behind, unlike one that is present but empty:
      // "{?a,b}" with only b = "2" gives "?b=2", because any is still false when b is written.
      if (it == variables.end()) continue;
      std::string_view value = it->second;
      if (term.truncate > 0 && static_cast<size_t>(term.truncate) < value.size()) {
        value = value.substr(0, static_cast<size_t>(term.truncate));
      }
      std::string_view lead = any ? part.sep : part.first;
      out.escaped += lead;
      out.unescaped += lead;
      any = true;
      if (part.named) {
        out.escaped += term.name;
        out.unescaped += term.name;
        std::string_view eq = value.empty() ? part.ifemp : std::string_view("=");
        out.escaped += eq;
        out.unescaped += eq;
      }
      // Taken after the lead and the name, so that the span covers the value alone.
      const size_t begin = out.escaped.size();
      AppendEscaped(out.escaped, value, part.allowReserved);
      spans.push_back({begin, out.escaped.size(), &part});
      out.unescaped += value;
      if (part.allowReserved) out.reserved = true;
    }
    // A plain expression whose variable is absent still stands for a value:
    // "forms/{id}" without id must not name "forms/".
    if (!any && part.simple) spans.push_back({out.escaped.size(), out.escaped.size(), &part});
  }
  CheckPathSegments(tmpl, out.escaped, spans);
  return out;
}

}  // namespace varnel::util::urlutil::internal::uritemplates
