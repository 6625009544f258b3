/*
 * Checks how FitConnectionCaps shares out an open-file limit between a reserve for the service's
 * own descriptors and the caps on incoming connections. Each test describes a service in a small
 * struct, which is turned into a configuration and fitted to a limit. The first test starts from
 * an ample limit and then uses the need reported there as the exact boundary. The second compares
 * reserves that differ in one respect, and the third looks at limits too low for the default caps.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "cmd/varnel/runner/runner.h"

namespace varnel::cmd::varnel::runner {
namespace connection_caps_test {

// What the service runs, as far as descriptors go.
struct Service {
  // Entry i is the number of accounts on connection i: {2, 1} gives c0 the accounts c0a0 and c0a1,
  // and c1 the account c1a0.
  std::vector<size_t> accounts{};            // per MLLP connection
  size_t listeners = 1;                      // the first connections listen
  size_t senders = 0;                        // the first connections send
  std::vector<std::string> hospitalUnits{};  // one iMedOne account entry each
  bool webhook = false;
  bool logFile = false;
};

// Listeners and senders are both counted from the first connection, so with one of each c0 listens
// and sends while c1 does neither.
config::Config ConfigOf(const Service& s) {
  config::Config c;
  for (size_t i = 0; i < s.accounts.size(); ++i) {
    config::mllpConnectionConfig connection;
    connection.name = "c" + std::to_string(i);
    if (i < s.listeners) connection.listenAddress = "127.0.0.1:0";
    if (i < s.senders) connection.peerAddress = "127.0.0.1:9";
    for (size_t a = 0; a < s.accounts[i]; ++a) {
      config::TrelvoAccount account;
      account.name = connection.name + "a" + std::to_string(a);
      connection.accounts.push_back(account);
    }
    c.mllpConnections[connection.name] = connection;
  }
  // Without hospital units and webhook the iMedOne section stays absent, rather than present and
  // empty.
  if (!s.hospitalUnits.empty() || s.webhook) {
    c.imedone.emplace();
    for (size_t i = 0; i < s.hospitalUnits.size(); ++i) {
      // The keys repeat the account names built above for c0, so an entry matches a configured
      // account only while accounts[0] is at least as long as hospitalUnits.
      c.imedone->TrelvoAccountByName["c0a" + std::to_string(i)].HospitalUnit = s.hospitalUnits[i];
    }
    if (s.webhook) c.imedone->ListenAddress = "127.0.0.1:0";
  }
  if (s.logFile) c.LogFilePath = "varnel.log";
  return c;
}

ConnectionCaps Fit(const Service& s, uint64_t limit, uint64_t openAtStart = 5) {
  return FitConnectionCaps(ConfigOf(s), limit, openAtStart);
}

TEST(FitConnectionCapsTest, TheDefaultsStayWhileTheLimitHoldsThem) {
  const struct {
    const char* name;
    Service service;
    std::optional<size_t> mllp;
    std::optional<unsigned> webhook;
  } cases[] = {
      {"one listener", {.accounts = {1}}, 1000, std::nullopt},
      {"a connection without a listener", {.accounts = {1, 1}, .listeners = 1, .senders = 1}, 1000, std::nullopt},
      {"no listener, no webhook server", {.accounts = {1}, .listeners = 0}, std::nullopt, std::nullopt},
      {"listeners and the webhook server",
       {.accounts = {2, 1},
        .listeners = 2,
        .senders = 2,
        .hospitalUnits = {"HU1", "HU2"},
        .webhook = true,
        .logFile = true},
       1000,
       512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionCaps ample = Fit(c.service, 20000);
    EXPECT_FALSE(ample.fit.lowered);
    EXPECT_EQ(ample.mllp, c.mllp);
    EXPECT_EQ(ample.webhook, c.webhook);
    const uint64_t needed = ample.fit.needed;
    // The uint64_t start value makes the sum run in 64 bits, whatever the element type of the
    // caps.
    EXPECT_EQ(needed, ample.fit.reserved + std::accumulate(ample.fit.caps.begin(), ample.fit.caps.end(), uint64_t{0}));
    // Exactly what they need, and one less.
    EXPECT_FALSE(Fit(c.service, needed).fit.lowered);
    // With neither a listener nor a webhook server there is no cap to lower, so even a limit below
    // the need reports nothing lowered.
    EXPECT_EQ(Fit(c.service, needed - 1).fit.lowered, !ample.fit.caps.empty());
  }
}

TEST(FitConnectionCapsTest, TheReserveCountsWhatTheServiceMayOpen) {
  const uint64_t base = Fit({.accounts = {1}}, 20000).fit.reserved;
  // Every account's client may run 100 requests at once, each with its
  // connection and the wake-up pair of its handles.
  EXPECT_GE(Fit({.accounts = {2}}, 20000).fit.reserved, base + 300);
  // The second connection has no listener, so the growth comes from its account: 100 requests
  // times 3 descriptors is 300.
  EXPECT_GE(Fit({.accounts = {1, 1}}, 20000).fit.reserved, base + 300);
  // So may every iMedOne client, one per hospital unit.
  const uint64_t oneUnit = Fit({.accounts = {2}, .hospitalUnits = {"HU1"}}, 20000).fit.reserved;
  EXPECT_GE(oneUnit, Fit({.accounts = {2}}, 20000).fit.reserved + 300);
  // Two accounts of the same unit share one client, hence exact equality.
  EXPECT_EQ(Fit({.accounts = {2}, .hospitalUnits = {"HU1", "HU1"}}, 20000).fit.reserved, oneUnit);
  EXPECT_GE(Fit({.accounts = {2}, .hospitalUnits = {"HU1", "HU2"}}, 20000).fit.reserved, oneUnit + 300);
  // Outgoing connections, the log rotation, what the process holds at start.
  EXPECT_GT(Fit({.accounts = {1}, .senders = 1}, 20000).fit.reserved, base);
  EXPECT_GT(Fit({.accounts = {1}, .logFile = true}, 20000).fit.reserved, base);
  // The default start count is 5, so 50 adds 45; below, 0 is counted as 3, which is 2 under the
  // default.
  EXPECT_EQ(Fit({.accounts = {1}}, 20000, 50).fit.reserved, base + 45);
  // A process never holds fewer than its three standard streams.
  EXPECT_EQ(Fit({.accounts = {1}}, 20000, 0).fit.reserved, base - 2);
}

TEST(FitConnectionCapsTest, ALowLimitLowersTheCapsAndKeepsTheReserveFree) {
  const struct {
    const char* name;
    Service service;
    uint64_t limit;
    std::optional<size_t> mllp;  // when the floor decides
    std::optional<unsigned> webhook;
  } cases[] = {
      {"one listener under 512", {.accounts = {1}}, 512, std::nullopt, std::nullopt},
      {"one listener under 1024", {.accounts = {1}}, 1024, std::nullopt, std::nullopt},
      {"two listeners and the webhook server under 2048",
       {.accounts = {1, 1}, .listeners = 2, .hospitalUnits = {"HU1"}, .webhook = true},
       2048,
       std::nullopt,
       std::nullopt},
      {"the webhook server under 256",
       {.accounts = {1}, .listeners = 0, .hospitalUnits = {"HU1"}, .webhook = true},
       256,
       std::nullopt,
       util::kMinConnectionCap},
      {"a listener under 256", {.accounts = {1}}, 256, util::kMinConnectionCap, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionCaps caps = Fit(c.service, c.limit);
    ASSERT_TRUE(caps.fit.lowered);
    if (c.mllp) EXPECT_EQ(caps.mllp, c.mllp);
    if (c.webhook) EXPECT_EQ(caps.webhook, c.webhook);
    if (caps.mllp) EXPECT_LT(*caps.mllp, 1000u);
    if (caps.webhook) EXPECT_LT(*caps.webhook, 512u);
    // A cap held at its floor stays there even when the reserve leaves no room for it, so the
    // total is compared with the limit only where no floor is expected.
    if (!c.mllp && !c.webhook) {
      EXPECT_LE(caps.fit.reserved + std::accumulate(caps.fit.caps.begin(), caps.fit.caps.end(), uint64_t{0}), c.limit);
    }
    // The MLLP listeners share alike, and more than the webhook server.
    if (caps.mllp && caps.webhook && !c.webhook) EXPECT_GT(*caps.mllp, *caps.webhook);
  }
}

}  // namespace connection_caps_test
}  // namespace varnel::cmd::varnel::runner
