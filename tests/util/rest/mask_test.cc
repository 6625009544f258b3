#include "util/rest/mask.h"

#include <gtest/gtest.h>

namespace varnel::util::rest {
namespace {

TEST(MaskHeaders, CredentialHeadersInAnyCase) {
  EXPECT_EQ(MaskHeaders("POST /api/x HTTP/1.1\r\n"
                        "Host: h:1\r\n"
                        "Authorization: Bearer abc\r\n"
                        "cookie: a=1; b=2\r\n"
                        "SECURITYID: s3cr3t\r\n"
                        "Proxy-Authorization: Basic x\r\n"
                        "X-Cookie-Info: visible\r\n"
                        "\r\n"),
            "POST /api/x HTTP/1.1\r\n"
            "Host: h:1\r\n"
            "Authorization: ***\r\n"
            "cookie: ***\r\n"
            "SECURITYID: ***\r\n"
            "Proxy-Authorization: ***\r\n"
            "X-Cookie-Info: visible\r\n"
            "\r\n");
  EXPECT_EQ(MaskHeaders("HTTP/1.1 401 Unauthorized\r\nset-cookie: sid=1; Path=/\r\nSet-Cookie:sid=2\n"),
            "HTTP/1.1 401 Unauthorized\r\nset-cookie: ***\r\nSet-Cookie: ***\n");
  // Folded values: the continuation of a credential header goes with it.
  EXPECT_EQ(MaskHeaders("HTTP/1.1 200 OK\r\nSet-Cookie: a=1;\r\n b=s3cret\r\n\tc=s3cret\r\n"
                        "X-Note: a\r\n b\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nSet-Cookie: ***\r\nX-Note: a\r\n b\r\n\r\n");
}

TEST(MaskJSONMembers, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"user":{"pseudonym":"u","password":"pw"}})", R"({"user":{"pseudonym":"u","password":"***"}})"},
      {R"({"Password": "pw", "access_token" : "t", "SessionID":"s"})",
       R"({"Password": "***", "access_token" : "***", "SessionID":"***"})"},
      {R"([{"a":[{"ACCESS_TOKEN":"t"}]},{"sessionid":12}])", R"([{"a":[{"ACCESS_TOKEN":"***"}]},{"sessionid":"***"}])"},
      {R"({"password":{"nested":"x","b":[1,"}"]},"next":1})", R"({"password":"***","next":1})"},
      {R"({"password":["a","b"],"x":"password"})", R"({"password":"***","x":"password"})"},
      {R"({"pass\u0077ord":"pw"})", R"({"pass\u0077ord":"***"})"},
      {R"({"note":"has \"password\": inside","password":null})",
       R"({"note":"has \"password\": inside","password":"***"})"},
      {R"({"a":1,"password":"cut off)", R"({"a":1,"password":"***")"},
      {R"(["password","access_token"])", R"(["password","access_token"])"},
      {"not json at all", "not json at all"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(MaskJSONMembers(in), want) << in;
  }
}

}  // namespace
}  // namespace varnel::util::rest
