/*
 * Runs the flag parser and its usage text against one small flag set, checking status, values,
 * left-over arguments and exact wording. Each table row parses into a new Tool, so a value set by
 * one row cannot reach the next.
 */
#include "cmd/toolflags/flags.h"

#include <gtest/gtest.h>

namespace varnel::cmd::toolflags {
namespace {

// The set writes through the addresses of the fields beside it, so a Tool must stay alive and in
// place while its set is used.
struct Tool {
  std::string address;
  std::string ca;
  bool tls = false;
  bool require = true;
  FlagSet set{"kelmar"};
  Tool() {
    set.String("address", &address, ":2020", "address to listen on");
    set.Bool("tls", &tls, false, "use TLS");
    set.Bool("requireClientCert", &require, true, "require client certificate");
    set.String("caRoots", &ca, "", "client CA roots in x509 PEM format");
  }
};

// Parsing stops at the first plain argument: "-tls x.hl7 -tls=false" leaves tls true and returns
// the last two as rest. "--" ends the flags and is dropped, while a lone "-" is kept.
TEST(FlagSet, SyntaxTable) {
  using Status = FlagSet::Result::Status;
  struct Case {
    std::vector<std::string> args;
    Status status;
    std::string address;
    bool tls;
    bool require;
    std::vector<std::string> rest;
    std::string error;
  } cases[] = {
      {{}, Status::kOk, ":2020", false, true, {}, ""},
      {{"-address", ":1"}, Status::kOk, ":1", false, true, {}, ""},
      {{"-address=:2"}, Status::kOk, ":2", false, true, {}, ""},
      {{"--address", ":3", "a.hl7"}, Status::kOk, ":3", false, true, {"a.hl7"}, ""},
      {{"-address="}, Status::kOk, "", false, true, {}, ""},
      {{"-tls", "x.hl7", "-tls=false"}, Status::kOk, ":2020", true, true, {"x.hl7", "-tls=false"}, ""},
      {{"-tls", "-requireClientCert=false"}, Status::kOk, ":2020", true, false, {}, ""},
      {{"--", "-tls"}, Status::kOk, ":2020", false, true, {"-tls"}, ""},
      {{"-", "b"}, Status::kOk, ":2020", false, true, {"-", "b"}, ""},
      {{"-h"}, Status::kHelp, ":2020", false, true, {}, ""},
      {{"--help"}, Status::kHelp, ":2020", false, true, {}, ""},
      {{"-nope"}, Status::kError, ":2020", false, true, {}, "flag provided but not defined: -nope"},
      {{"-address"}, Status::kError, ":2020", false, true, {}, "flag needs an argument: -address"},
      {{"-tls=maybe"},
       Status::kError,
       ":2020",
       false,
       true,
       {},
       "invalid boolean value \"maybe\" for -tls: parse error"},
      {{"---tls"}, Status::kError, ":2020", false, true, {}, "bad flag syntax: ---tls"},
  };
  for (const auto& c : cases) {
    Tool t;
    auto r = t.set.Parse(c.args);
    // The row without arguments has no first one to be named by.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.error, c.error) << name;
    // For help and error rows the values and the rest are not compared.
    if (c.status != Status::kOk) continue;
    EXPECT_EQ(t.address, c.address) << name;
    EXPECT_EQ(t.tls, c.tls) << name;
    EXPECT_EQ(t.require, c.require) << name;
    EXPECT_EQ(r.args, c.rest) << name;
  }
}

// Sorting goes by name, not by order of registration. Empty and false defaults are not printed, as
// with caRoots and tls.
TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  Tool t;
  EXPECT_EQ(t.set.Usage(),
            "Usage of kelmar:\n"
            "  -address string\n    \taddress to listen on (default \":2020\")\n"
            "  -caRoots string\n    \tclient CA roots in x509 PEM format\n"
            "  -requireClientCert\n    \trequire client certificate (default true)\n"
            "  -tls\n    \tuse TLS\n");
}

}  // namespace
}  // namespace varnel::cmd::toolflags
