// The configuration file as written: one record per TOML table, every key
// optional, so that a key left out is told apart from false, 0 or "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hl7/mllp/tls_config.h"

namespace varnel::varnelconfig {
// A forward declaration is enough because Decode takes the table by reference, so files that
// include this header need not include the TOML reader.
class Table;
}

namespace varnel::cmd::varnel::config::v1 {

// Tables keyed by a name the file chooses, in file order.
template <class T>
using Named = std::vector<std::pair<std::string, T>>;

// One entry of the trelvo accounts. A field left unset says only that this entry did not give the
// key; the record holds no link to the outer section's value.
struct TrelvoAccount {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> endpoint;
  std::optional<std::string> hl7_facility;
  // Testing the optional itself asks whether the key was written, not whether it is on:
  // "polling_enabled = false" gives an optional that tests true and holds false.
  std::optional<bool> polling_enabled;
  std::optional<bool> appointments_polling_enabled;
  std::optional<bool> patients_polling_enabled;
  std::optional<bool> medical_record_polling_enabled;
  std::optional<std::string> connection;
  std::optional<int64_t> request_timeout_seconds;
  std::optional<int64_t> max_retries;
};

struct Trelvo {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> endpoint;
  std::optional<std::string> state_file;
  std::optional<std::string> log_file;
  std::optional<int64_t> log_file_backups;
  std::optional<std::string> log_format;
  // Being a list, it doesn't reject a repeated name, and finding an account by name takes a
  // search.
  Named<TrelvoAccount> accounts;
  std::optional<int64_t> polling_interval_seconds;
  std::optional<bool> polling_enabled;
  std::optional<std::string> appointments_namespace;
  std::optional<std::string> appointments_external_namespace;
  std::optional<bool> appointments_polling_enabled;
  std::optional<bool> medical_record_polling_enabled;
  std::optional<bool> patients_polling_enabled;
  std::optional<int64_t> request_timeout_seconds;
  std::optional<std::string> patient_identity_assigning_authority;
};

struct Listener {
  std::optional<std::string> address;
  std::optional<std::string> dump_dir;
  std::optional<bool> patient_merge_adt_a40_enabled;
  std::optional<bool> automatic_patient_claiming;
  std::optional<bool> automatic_document_sharing;
};

struct Sender {
  std::optional<std::string> address;
  std::optional<std::string> charset;
  std::optional<std::string> dump_dir;
  std::optional<std::string> hl7_version;
  std::optional<std::string> msh_principal_language;
  std::optional<std::string> sending_application;
  std::optional<std::string> sending_facility;
  std::optional<std::string> receiving_application;
  std::optional<std::string> receiving_facility;
  std::optional<int64_t> acknowledge_timeout_seconds;
  std::optional<std::string> peer_error_handling;
  std::optional<bool> mdm_out_requires_encounter;
  std::optional<bool> use_public_appointment_id;
};

// Settings of one named connection. Either address can be missing, since nothing in the record
// demands the pair.
struct Connection {
  std::optional<std::string> listen_address;
  std::optional<std::string> peer_address;
  std::optional<std::string> receiving_application;
  std::optional<std::string> receiving_facility;
  // Set whenever the table was written, even with no keys in it, so presence alone doesn't mean
  // that certificate files were named.
  std::optional<hl7::mllp::MLLPTLSConfig> sender_tls_config;
  std::optional<hl7::mllp::MLLPTLSConfig> listener_tls_config;
};

// Listener and sender are always there as records, unlike the optional sections of the whole file;
// whether they were written shows only in their fields.
struct MLLP {
  Listener listener;
  Sender sender;
  Named<Connection> connections;
};

struct IMedOneAccount {
  // Unset means that the key was left out, which differs from a list written as empty.
  std::optional<std::vector<std::string>> appointment_types;
  std::optional<std::string> hospital_unit;
};

struct IMedOne {
  Named<IMedOneAccount> account;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> external_system_identifier;
  std::optional<std::string> base_api_endpoint;
  std::optional<std::string> listen_address;
  // The poll settings mix units: the two ranges count days, the delay counts milliseconds.
  std::optional<int64_t> poll_range_in_days;
  std::optional<int64_t> poll_max_range_in_days;
  std::optional<int64_t> poll_delay_in_milliseconds;
  std::optional<std::string> patient_identifier_system;
  // Addresses or CIDR ranges allowed to call the webhook server.
  std::optional<std::vector<std::string>> allowed_peers;
};

// Decode builds this by position from two strings, so a changed field order would swap the values
// without a compile error.
struct ExternalPatientAuthoritySystem {
  std::optional<std::string> authority;
  std::optional<std::string> system;
};

struct ResourceType {
  std::optional<std::string> xref;
  std::optional<std::string> type;
};

// The lists hold rows in file order and may contain duplicates or rows with one half missing;
// whoever turns them into a lookup has to settle both cases.
struct Mappings {
  std::vector<ExternalPatientAuthoritySystem> external_patient_authority_systems;
  std::vector<ResourceType> resource_types;
};

// The field order is part of the contract with Decode, which passes the two flags by position.
struct Orgacard {
  std::optional<bool> enabled;
  std::optional<bool> extract_visit_id;
};

struct Encounter {
  std::optional<bool> extract_patient_class;
  std::optional<bool> extract_patient_location;
  std::optional<bool> extract_admission_date;
  std::optional<bool> extract_discharge_date;
  std::optional<bool> extract_planned_discharge_date;
  // Two levels of absence: the table may be missing, or be there with either flag unset.
  std::optional<Orgacard> orgacard;
};

// The whole file.
struct Config {
  Trelvo trelvo;
  MLLP mllp;
  // This and the next two sections are optional as a whole, so an empty section in the file
  // differs from none. Check for presence before reading through them.
  std::optional<IMedOne> imedone;
  std::optional<Mappings> mappings;
  std::optional<Encounter> encounter;
};

// Fills the record from the top-level table (found by varnelconfig::ReadToml).
void Decode(varnelconfig::Table& table, Config& out);

}  // namespace varnel::cmd::varnel::config::v1
