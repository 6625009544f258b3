/*
 * Checks how URL texts are split and normalised, how references are resolved against a base, and
 * how templates become request URLs. ResolveTemplate ties the parts together: it expands the
 * template with escaped values, parses the result and resolves it against the base, and throws
 * when a value would change the path structure or move the request to another origin. The
 * comparison with urljoin runs /usr/bin/python3 and needs a writable /tmp.
 */
#include "util/urlutil/urlutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/process.h"
#include "util/json/json.h"

namespace varnel::util::urlutil {
namespace {

std::string Joined(std::string_view base, std::string_view ref) {
  URL b = Parse(base);
  return Resolve(&b, ref).String();
}

TEST(Resolve, ReferenceExamplesOfRFC3986) {
  // The base path is /b/c/d;p. Its last segment is dropped before merging, so "../g" starts from
  // /b/c/ and gives /b/g, and surplus ".." steps stop at the root. Dot segments after "?" or "#"
  // are plain text. "http:g" has a scheme of its own and so is not merged, although the base has
  // the same one.
  const std::pair<const char*, const char*> cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) {
    EXPECT_EQ(Joined("http://a/b/c/d;p?q", ref), want) << ref;
  }
}

// Python's urljoin is an independent implementation of the same rules.
TEST(Resolve, AgreesWithPythonUrljoin) {
  // The bases differ in what merging depends on: a trailing slash, a last segment without one, no
  // path at all, and a user, query and fragment beside the path.
  const char* bases[] = {"https://h.example/api/", "https://h.example/api", "http://h:8080",
                         "http://u@h.example/a/b/c?x=1#y", "https://h.example/a/b/"};
  const char* refs[] = {
      "patients.json", "../x", "../../../x", "/y",          "?q=1",  "#f",   "a/./b/../c",  "https://x/y",
      "a%20b",         ".",    "..",         "g?x=1&y=a/b", "./p:q", "a/b/", "~user/x;y=1", "//other.example/p"};
  util::json::Json cases = util::json::Json::array();
  std::vector<std::string> ours;
  for (const char* b : bases) {
    for (const char* r : refs) {
      cases.push_back({b, r});
      // Both lists grow in the same order, so ours[i] belongs to cases[i] and to the matching line
      // of Python's output.
      ours.push_back(Joined(b, r));
    }
  }
  // mkstemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/urljoinXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // Python opens the file.
  std::ofstream(path) << util::json::Dump(cases);
  // Passing the pairs in a file keeps characters such as "&", ";" and "#" away from the shell.
  std::string cmd = std::string(
                        "/usr/bin/python3 -c 'import json,sys;from urllib.parse import urljoin;"
                        "[print(urljoin(b,r)) for b,r in json.load(open(sys.argv[1]))]' ") +
                    path;
  int status = -1;
  std::string out = varnel::testing::RunCommand(cmd, &status);
  ASSERT_EQ(status, 0);
  unlink(path);
  std::istringstream lines(out);
  for (size_t i = 0; i < ours.size(); ++i) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(ours[i], want) << cases[i].dump();
  }
}

TEST(Resolve, RelativePathAgainstBasePath) {
  EXPECT_EQ(Joined("https://h.example/api/", "patients.json"), "https://h.example/api/patients.json");
  // Without the trailing slash "api" is the last segment and is replaced.
  EXPECT_EQ(Joined("https://h.example/api", "patients.json"), "https://h.example/patients.json");
  EXPECT_EQ(Joined("https://h.example/imedone/api/", "PlanningService.svc/GetFreeSlots"),
            "https://h.example/imedone/api/PlanningService.svc/GetFreeSlots");
}

// With no base nothing is merged, so the dot segments stay in the path.
TEST(Resolve, WithoutBaseGivesTheReference) {
  URL u = Resolve(nullptr, "a/../b?q");
  EXPECT_EQ(u.String(), "a/../b?q");
  EXPECT_EQ(u.path, "a/../b");
}

TEST(Parse, ComponentsAndNormalisedText) {
  URL u = Parse("HTTPS://user:pw@Host.Example:8443/p a/é?q=a b#f g");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.userinfo, "user:pw");
  EXPECT_EQ(u.host, "Host.Example");
  EXPECT_EQ(u.port, "8443");
  // The "é" becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(u.path, "/p%20a/%C3%A9");
  EXPECT_EQ(u.query, "q=a%20b");
  EXPECT_EQ(u.fragment, "f%20g");
  EXPECT_EQ(u.String(), "https://user:pw@Host.Example:8443/p%20a/%C3%A9?q=a%20b#f%20g");
  EXPECT_EQ(Parse("").String(), "");
  // The brackets stay part of the host, so the colons inside them are not taken for the start of a
  // port.
  EXPECT_EQ(Parse("http://[::1]:80/x").host, "[::1]");
  // Scheme and host are compared without case, and a missing port equals the scheme's default,
  // here 80.
  EXPECT_TRUE(Parse("http://a/x").SameOrigin(Parse("HTTP://A:80/y")));
  EXPECT_FALSE(Parse("http://a/x").SameOrigin(Parse("https://a/x")));
  EXPECT_FALSE(Parse("http://a/x").SameOrigin(Parse("http://a:81/x")));
}

TEST(Parse, Errors) {
  // An empty second text means that parsing must succeed. A scheme cannot start with a digit, so
  // in "1a:b" the colon falls into the first path segment and is refused, while "a:b/c" has the
  // scheme "a".
  const std::pair<const char*, const char*> cases[] = {
      {"http://a/\n", "parse \"http://a/\\n\": net/url: invalid control character in URL"},
      {":x", "parse \":x\": missing protocol scheme"},
      {"a:b/c", ""},  // a scheme, not an error
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://a/%zz", "parse \"http://a/%zz\": invalid URL escape \"%zz\""},
      {"http://a/%4", "parse \"http://a/%4\": invalid URL escape \"%4\""},
      {"http://a:x/", "parse \"http://a:x/\": invalid port \":x\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
  };
  for (const auto& [text, want] : cases) {
    try {
      Parse(text);
      EXPECT_EQ(std::string(want), "") << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), want) << text;
    }
  }
}

TEST(ResolveTemplate, ExpandsEscapedAndResolves) {
  URL base = Parse("https://h.example/api/");
  // The escaped text is what gets parsed, and its "%20" is not encoded a second time.
  EXPECT_EQ(ResolveTemplate(base, "practices/{id}.json", {{"id", "a b"}}).String(),
            "https://h.example/api/practices/a%20b.json");
  EXPECT_EQ(ResolveTemplate(base, "/api/v1/{+practice}/x", {{"practice", "p/q"}}).String(),
            "https://h.example/api/v1/p/q/x");
  // The value is itself an absolute URL, so the base path /api/ drops out; it is accepted because
  // it has the origin of the base.
  EXPECT_EQ(
      ResolveTemplate(base, "{+practice}/patients.json", {{"practice", "https://h.example/practices/7"}}).String(),
      "https://h.example/practices/7/patients.json");
  // A template that does not parse names the base URL.
  EXPECT_EQ(ResolveTemplate(base, "{", {}).String(), "https://h.example/api/");
}

TEST(ResolveTemplate, ReservedValuesMustKeepTheBaseOrigin) {
  URL base = Parse("https://h.example/api/");
  // In turn: another host, another host without a scheme, another scheme, another port.
  const char* values[] = {"https://evil.example/p", "//evil.example/p", "http://h.example/p",
                          "https://h.example:444/p"};
  for (const char* v : values) {
    EXPECT_THROW(ResolveTemplate(base, "{+practice}/patients.json", {{"practice", v}}), Error) << v;
  }
  // A template constant may name another host; only values are checked.
  EXPECT_EQ(ResolveTemplate(base, "https://other.example/{id}", {{"id", "1"}}).String(), "https://other.example/1");
}

TEST(ResolveTemplate, NoValueMovesTheRequestToAnotherOrigin) {
  URL base = Parse("https://h.example/api/");
  // "/{/a}" with "x" expands to "//x", which as a reference names the host x. "{scheme}:x" becomes
  // "http:x", where the value supplies the scheme.
  const struct {
    const char* tmpl;
    Variables vars;
  } moved[] = {
      // The template's own slash and the expansion's make a host of the value.
      {"/{/a}", {{"a", "x"}}},
      {"/{/a,b}", {{"a", "evil.example"}, {"b", "p"}}},
      {"https://{host}/x", {{"host", "evil.example"}}},
      {"{scheme}:x", {{"scheme", "http"}}},
  };
  for (const auto& c : moved) {
    EXPECT_THROW(ResolveTemplate(base, c.tmpl, c.vars), Error) << c.tmpl;
  }
  EXPECT_EQ(ResolveTemplate(base, "{/a}", {{"a", "x"}}).String(), "https://h.example/x");
  EXPECT_EQ(ResolveTemplate(base, "/x{/a}", {{"a", "y"}}).String(), "https://h.example/x/y");
  // The host is fixed by the template and the value only adds a path segment, so the other origin
  // is allowed.
  EXPECT_EQ(ResolveTemplate(base, "https://other.example{/id}", {{"id", "1"}}).String(), "https://other.example/1");
}

// Unlike a template that does not parse, which falls back to the base URL, these failures reach
// the caller as an Error.
TEST(ResolveTemplate, UnsafeSegmentsAndResolveErrorsAreReported) {
  URL base = Parse("https://h.example/api/");
  const struct {
    const char* tmpl;
    Variables vars;
  } unsafe[] = {
      {"forms/{id}/x", {{"id", ".."}}},
      {"patients{/id}/notes", {{"id", ".."}}},
      {"{+practice}/patients.json", {{"practice", "../../admin"}}},
  };
  for (const auto& c : unsafe) {
    try {
      URL url = ResolveTemplate(base, c.tmpl, c.vars);
      ADD_FAILURE() << c.tmpl << " gave " << url.String();
    } catch (const Error& e) {
      EXPECT_TRUE(errors::Is(e, internal::uritemplates::ErrUnsafeSegment)) << e.Text();
    }
  }
  try {
    ResolveTemplate(base, "{+p}", {{"p", "%zz"}});  // "%" is escaped even here
  } catch (const Error& e) {
    ADD_FAILURE() << e.Text();
  }
  try {
    // Expansion copies literal text as it is, so the bad escape survives until parsing, and the
    // message quotes the expanded text, not the template.
    ResolveTemplate(base, "x%zz/{id}", {{"id", "1"}});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "parse \"x%zz/1\": invalid URL escape \"%zz\"");
  }
}

}  // namespace
}  // namespace varnel::util::urlutil
