/*
 * Runs ParseTLSConfig on optional tables for both roles and checks what comes back: a null
 * pointer, settings, or an Error with an exact text. The Certs() fixture supplies real key pairs
 * and roots, so accepted cases load actual files, while a missing path and a file without
 * certificates cover bad input. A last test parses one table under both roles to show that the
 * role decides which switches take effect.
 */
#include "hl7/mllp/tls_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hl7/mllp/testutil.h"

namespace varnel::hl7::mllp {
namespace {

TEST(ParseTLSConfig, NoTableNoSettings) {
  // An absent table is distinct from an empty one: nullopt gives null settings for either role,
  // while the empty listener table below is an error.
  EXPECT_EQ(ParseTLSConfig(std::nullopt, TLSRole::Listener), nullptr);
  EXPECT_EQ(ParseTLSConfig(std::nullopt, TLSRole::Sender), nullptr);
}

TEST(ParseTLSConfig, Table) {
  const auto& certs = testing::Certs();
  std::string empty_pem = certs.dir + "/empty.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a case reads it.
  std::ofstream(empty_pem) << "no certificates here\n";
  std::string missing = certs.dir + "/missing.pem";
  const std::string sender_without_roots =
      "mllp: a sender TLS table with cert_file, key_file or insecure_skip_verify needs ca_roots_file: "
      "without it the connection would not use TLS";

  // Tables are filled by position: CA roots, certificate, key, insecure_skip_verify,
  // require_client_certificate. A reordered MLLPTLSConfig would silently change what the cases
  // test, since the neighbouring fields share types.
  const struct {
    const char* name;
    TLSRole role;
    MLLPTLSConfig table;
    std::string error;  // empty: accepted
  } cases[] = {
      {"listener with key pair", TLSRole::Listener, {std::nullopt, certs.server_cert, certs.server_key, {}, {}}, ""},
      {"listener without key",
       TLSRole::Listener,
       {std::nullopt, certs.server_cert, std::nullopt, {}, {}},
       "mllp: a listener TLS table needs both cert_file and key_file"},
      {"listener, empty table", TLSRole::Listener, {}, "mllp: a listener TLS table needs both cert_file and key_file"},
      {"missing cert_file",
       TLSRole::Listener,
       {std::nullopt, missing, certs.server_key, {}, {}},
       "mllp: loading TLS key pair " + missing + " and " + certs.server_key + ": open " + missing +
           ": No such file or directory"},
      {"missing ca_roots_file",
       TLSRole::Sender,
       {missing, std::nullopt, std::nullopt, {}, {}},
       "mllp: reading CA roots file: open " + missing + ": No such file or directory"},
      {"CA file without certificates", TLSRole::Sender, {empty_pem, std::nullopt, std::nullopt, {}, {}}, ""},
      {"sender with roots and client certificate",
       TLSRole::Sender,
       {certs.ca, certs.client_cert, certs.client_key, {}, {}},
       ""},
      {"sender certificate without roots",
       TLSRole::Sender,
       {std::nullopt, certs.client_cert, certs.client_key, {}, {}},
       sender_without_roots},
      {"sender insecure_skip_verify false without roots",
       TLSRole::Sender,
       {std::nullopt, std::nullopt, std::nullopt, false, {}},
       sender_without_roots},
      {"sender, empty table", TLSRole::Sender, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto settings = ParseTLSConfig(c.table, c.role);
      // Reached when nothing was thrown, so a case that expects an error fails here by comparing
      // its text with "".
      EXPECT_EQ(c.error, "");
      EXPECT_NE(settings, nullptr);
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.error);
    }
  }
}

TEST(ParseTLSConfig, SwitchesFollowTheRole) {
  const auto& certs = testing::Certs();
  // Both switches are on, so each false below comes from the role and not from the table.
  MLLPTLSConfig table{certs.ca, certs.server_cert, certs.server_key, true, true};
  auto listener = ParseTLSConfig(table, TLSRole::Listener);
  EXPECT_TRUE(listener->RequireClientCertificate());
  EXPECT_FALSE(listener->InsecureSkipVerify());
  EXPECT_TRUE(listener->HasCARoots());
  EXPECT_TRUE(listener->HasCertificate());
  auto sender = ParseTLSConfig(table, TLSRole::Sender);
  EXPECT_FALSE(sender->RequireClientCertificate());
  EXPECT_TRUE(sender->InsecureSkipVerify());
}

}  // namespace
}  // namespace varnel::hl7::mllp
