/*
 * Checks the parsing of address prefixes, their canonical text and which addresses they contain.
 * Each row is parsed once; a refused text ends there, and an accepted one is then asked about
 * addresses inside and outside.
 */
#include "util/ipnet.h"

#include <gtest/gtest.h>

namespace varnel::util {
namespace {

TEST(IPPrefix, ParseAndContains) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
    std::vector<const char*> inside;
    // Also holds texts that are no address, such as "" and "host": they count as outside and raise
    // no error.
    std::vector<const char*> outside;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", {"10.1.2.3", "::ffff:10.9.9.9"}, {"11.0.0.1", "fe80::1", "", "host"}},
      {"10.1.2.3/8", "10.0.0.0/8", {"10.200.0.1"}, {"9.255.255.255"}},
      {"192.0.2.7", "192.0.2.7/32", {"192.0.2.7"}, {"192.0.2.8"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"1.2.3.4"}, {"::1"}},
      {"2001:db8::/32", "2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1", "10.0.0.1"}},
      {"::1", "::1/128", {"::1"}, {"127.0.0.1", "::2"}},
      {"::ffff:0:0/96", "::ffff:0.0.0.0/96", {"10.0.0.1", "::ffff:1.2.3.4"}, {"::1"}},
      {"example.org", nullptr, {}, {}},
      {"10.0.0.0/33", nullptr, {}, {}},
      {"10.0.0.0/", nullptr, {}, {}},
      {"10.0.0.0/-1", nullptr, {}, {}},
      {"10.0.0.0/8x", nullptr, {}, {}},
      {"10.0.0", nullptr, {}, {}},
      {"::1/129", nullptr, {}, {}},
      {"", nullptr, {}, {}},
      {"[::1]", nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    auto p = IPPrefix::Parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    // Ends the test here, as the lines below dereference the result.
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->String(), c.canonical);
    for (const char* a : c.inside) EXPECT_TRUE(p->Contains(a)) << c.text << " " << a;
    for (const char* a : c.outside) EXPECT_FALSE(p->Contains(a)) << c.text << " " << a;
  }
}

}  // namespace
}  // namespace varnel::util
