// URL parsing, resolution and URI templates on any text. Only varnel::Error
// is thrown. A parsed reference written as text parses to the same text;
// resolving against a base gives a URL without dot segments whose text
// parses again. A template that expands leaves no "." or ".." path segment
// that its own text did not write, and, resolved against the base, stays on
// the base's origin when it only placed values by reserved expansion.
//
// Input: the template or reference, then after a NUL byte the values of the
// variables a, b and id, separated by NUL bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/urlutil/urlutil.h"

namespace {

using namespace varnel;
using namespace varnel::util::urlutil;

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "fuzz_url: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

template <class F>
bool Succeeds(F f) {
  try {
    f();
    return true;
  } catch (const Error&) {
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_url: %s\n", e.what());
    std::abort();
  }
}

bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// The literal text of a template that parsed: everything outside braces.
std::string Literals(std::string_view tmpl) {
  std::string out;
  bool inside = false;
  for (char c : tmpl) {
    if (c == '{') inside = true;
    if (!inside) out += c;
    if (c == '}') inside = false;
  }
  return out;
}

void CheckReference(std::string_view text, const URL& base) {
  URL url;
  if (Succeeds([&] { url = Parse(text); })) {
    std::string written = url.String();
    URL again;
    if (!Succeeds([&] { again = Parse(written); })) Fail("a written URL does not parse", text);
    if (again.String() != written) Fail("a written URL parses to another URL", text);
  }
  URL resolved;
  if (Succeeds([&] { resolved = Resolve(&base, text); })) {
    if (HasDotSegment(resolved.path)) Fail("a resolved URL keeps a dot segment", text);
    URL again;
    if (!Succeeds([&] { again = Parse(resolved.String()); })) Fail("a resolved URL does not parse", text);
    if (again.String() != resolved.String()) Fail("a resolved URL parses to another URL", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const URL base = Parse("https://h.example/api/v1/");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const std::string_view text = parts[0];
  CheckReference(text, base);

  Variables vars;
  const char* names[] = {"a", "b", "id"};
  for (size_t i = 1; i < parts.size() && i <= 3; ++i) vars[names[i - 1]] = std::string(parts[i]);

  internal::uritemplates::Expansion expansion;
  if (Succeeds([&] { expansion = internal::uritemplates::Expand(text, vars); })) {
    std::string_view escaped = expansion.escaped;
    std::string_view path = escaped.substr(0, escaped.find_first_of("?#"));
    std::string literals = Literals(text);
    if (literals.find('.') == std::string::npos && HasDotSegment(path)) {
      Fail("a value formed a dot segment", text);
    }
  }
  URL url;
  if (Succeeds([&] { url = ResolveTemplate(base, text, vars); })) {
    // A template that names no scheme or host of its own ends on the base's
    // origin, whatever its values.
    if (Literals(text).find(':') == std::string::npos && Literals(text).find("//") == std::string::npos &&
        !url.SameOrigin(base)) {
      Fail("a template's values moved the request to another origin", text);
    }
    if (HasDotSegment(url.path)) Fail("a resolved template keeps a dot segment", text);
  }
  return 0;
}
