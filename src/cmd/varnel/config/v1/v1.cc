/*
 * Copies parsed TOML tables into the plain records of the header, key by key, without applying
 * defaults or comparing one value with another. Decode starts at the top-level table and hands
 * each section that is present to a helper, which treats its own subtables the same way. Helpers
 * write into a record their caller owns, so an absent section leaves that record untouched. Groups
 * of named tables become lists of name and record pairs, and arrays of tables become plain lists.
 */
#include "cmd/varnel/config/v1/v1.h"

#include "varnelconfig/varnelconfig.h"

namespace varnel::cmd::varnel::config::v1 {

using varnelconfig::Table;

namespace {

void DecodeTLS(Table& t, hl7::mllp::MLLPTLSConfig& out) {
  out.ca_roots_file = t.String("ca_roots_file");
  out.cert_file = t.String("cert_file");
  out.key_file = t.String("key_file");
  out.insecure_skip_verify = t.Boolean("insecure_skip_verify");
  out.require_client_certificate = t.Boolean("require_client_certificate");
}

// Gives nullopt only when the table itself is absent. A table that is present but has no keys
// still gives a config, so callers can tell "TLS section written" from "no TLS section".
std::optional<hl7::mllp::MLLPTLSConfig> TLSTable(Table& t, std::string_view key) {
  auto sub = t.SubTable(key);
  if (!sub) return std::nullopt;
  hl7::mllp::MLLPTLSConfig tls;
  DecodeTLS(*sub, tls);
  return tls;
}

// Several keys have the same names as keys of the enclosing trelvo table, but nothing is inherited
// here: an account without "endpoint" gets no endpoint even when the outer table has one.
void DecodeAccount(Table& t, TrelvoAccount& out) {
  out.username = t.String("username");
  out.password = t.String("password");
  out.endpoint = t.String("endpoint");
  out.hl7_facility = t.String("hl7_facility");
  out.polling_enabled = t.Boolean("polling_enabled");
  out.appointments_polling_enabled = t.Boolean("appointments_polling_enabled");
  out.patients_polling_enabled = t.Boolean("patients_polling_enabled");
  out.medical_record_polling_enabled = t.Boolean("medical_record_polling_enabled");
  out.connection = t.String("connection");
  out.request_timeout_seconds = t.Integer("request_timeout_seconds");
  out.max_retries = t.Integer("max_retries");
}

void DecodeTrelvo(Table& t, Trelvo& out) {
  out.username = t.String("username");
  out.password = t.String("password");
  out.endpoint = t.String("endpoint");
  out.state_file = t.String("state_file");
  out.log_file = t.String("log_file");
  out.log_file_backups = t.Integer("log_file_backups");
  out.log_format = t.String("log_format");
  // Without the group the list stays as it was, so for a fresh record a missing group and one with
  // no tables in it look the same afterwards.
  if (auto accounts = t.NamedTables("accounts")) {
    for (auto& [name, table] : *accounts) {
      TrelvoAccount account;
      DecodeAccount(table, account);
      // Appends instead of replacing: decoding twice into the same record would list each account
      // twice. The account is moved because the loop makes a new one on every pass.
      out.accounts.emplace_back(name, std::move(account));
    }
  }
  // The number is stored as read, with no range applied at this point, so code that uses it must
  // be ready for 0 or a negative value.
  out.polling_interval_seconds = t.Integer("polling_interval_seconds");
  out.polling_enabled = t.Boolean("polling_enabled");
  out.appointments_namespace = t.String("appointments_namespace");
  out.appointments_external_namespace = t.String("appointments_external_namespace");
  out.appointments_polling_enabled = t.Boolean("appointments_polling_enabled");
  out.medical_record_polling_enabled = t.Boolean("medical_record_polling_enabled");
  out.patients_polling_enabled = t.Boolean("patients_polling_enabled");
  out.request_timeout_seconds = t.Integer("request_timeout_seconds");
  out.patient_identity_assigning_authority = t.String("patient_identity_assigning_authority");
}

void DecodeListener(Table& t, Listener& out) {
  out.address = t.String("address");
  out.dump_dir = t.String("dump_dir");
  out.patient_merge_adt_a40_enabled = t.Boolean("patient_merge_adt_a40_enabled");
  out.automatic_patient_claiming = t.Boolean("automatic_patient_claiming");
  out.automatic_document_sharing = t.Boolean("automatic_document_sharing");
}

// Settings such as charset and peer_error_handling stay free text at this stage; no list of
// accepted words is applied here.
void DecodeSender(Table& t, Sender& out) {
  out.address = t.String("address");
  out.charset = t.String("charset");
  out.dump_dir = t.String("dump_dir");
  out.hl7_version = t.String("hl7_version");
  out.msh_principal_language = t.String("msh_principal_language");
  out.sending_application = t.String("sending_application");
  out.sending_facility = t.String("sending_facility");
  out.receiving_application = t.String("receiving_application");
  out.receiving_facility = t.String("receiving_facility");
  out.acknowledge_timeout_seconds = t.Integer("acknowledge_timeout_seconds");
  out.peer_error_handling = t.String("peer_error_handling");
  out.mdm_out_requires_encounter = t.Boolean("mdm_out_requires_encounter");
  out.use_public_appointment_id = t.Boolean("use_public_appointment_id");
}

void DecodeConnection(Table& t, Connection& out) {
  out.listen_address = t.String("listen_address");
  out.peer_address = t.String("peer_address");
  out.receiving_application = t.String("receiving_application");
  out.receiving_facility = t.String("receiving_facility");
  // The two directions are looked up separately, so a connection may have TLS settings for sending
  // and none for listening, or the reverse.
  out.sender_tls_config = TLSTable(t, "sender_tls_config");
  out.listener_tls_config = TLSTable(t, "listener_tls_config");
}

// The listener and sender records are plain members of the result, so a missing subtable shows
// only as fields that were never filled.
void DecodeMLLP(Table& t, MLLP& out) {
  if (auto listener = t.SubTable("listener")) DecodeListener(*listener, out.listener);
  if (auto sender = t.SubTable("sender")) DecodeSender(*sender, out.sender);
  if (auto connections = t.NamedTables("connections")) {
    for (auto& [name, table] : *connections) {
      // Declared inside the loop so that no value of one connection can carry over into the next.
      Connection connection;
      DecodeConnection(table, connection);
      out.connections.emplace_back(name, std::move(connection));
    }
  }
}

void DecodeIMedOne(Table& t, IMedOne& out) {
  // The key is the singular "account" here, while the trelvo section uses "accounts". Changing
  // either spelling would make existing configuration files lose their entries.
  if (auto accounts = t.NamedTables("account")) {
    for (auto& [name, table] : *accounts) {
      IMedOneAccount account;
      account.appointment_types = table.Strings("appointment_types");
      account.hospital_unit = table.String("hospital_unit");
      out.account.emplace_back(name, std::move(account));
    }
  }
  out.username = t.String("username");
  out.password = t.String("password");
  out.external_system_identifier = t.String("external_system_identifier");
  out.base_api_endpoint = t.String("base_api_endpoint");
  out.listen_address = t.String("listen_address");
  out.poll_range_in_days = t.Integer("poll_range_in_days");
  out.poll_max_range_in_days = t.Integer("poll_max_range_in_days");
  out.poll_delay_in_milliseconds = t.Integer("poll_delay_in_milliseconds");
  out.patient_identifier_system = t.String("patient_identifier_system");
  out.allowed_peers = t.Strings("allowed_peers");
}

void DecodeMappings(Table& t, Mappings& out) {
  if (auto rows = t.ArrayOfTables("external_patient_authority_systems")) {
    for (auto& row : *rows) {
      // A row is kept even if one of its keys is missing: a row with only authority "A" becomes an
      // entry with authority "A" and no system. Both values are filled by position, so they must
      // follow the field order of the record.
      out.external_patient_authority_systems.push_back({row.String("authority"), row.String("system")});
    }
  }
  if (auto rows = t.ArrayOfTables("resource_types")) {
    for (auto& row : *rows) out.resource_types.push_back({row.String("xref"), row.String("type")});
  }
}

void DecodeEncounter(Table& t, Encounter& out) {
  out.extract_patient_class = t.Boolean("extract_patient_class");
  out.extract_patient_location = t.Boolean("extract_patient_location");
  out.extract_admission_date = t.Boolean("extract_admission_date");
  out.extract_discharge_date = t.Boolean("extract_discharge_date");
  out.extract_planned_discharge_date = t.Boolean("extract_planned_discharge_date");
  if (auto orgacard = t.SubTable("orgacard")) {
    // Filled by position from two values of the same type: swapping them, or the fields in the
    // record, would still compile and exchange the two settings.
    out.orgacard = Orgacard{orgacard->Boolean("enabled"), orgacard->Boolean("extract_visit_id")};
  }
}

}  // namespace

void Decode(Table& table, Config& out) {
  if (auto trelvo = table.SubTable("trelvo")) DecodeTrelvo(*trelvo, out.trelvo);
  if (auto mllp = table.SubTable("mllp")) DecodeMLLP(*mllp, out.mllp);
  if (auto imedone = table.SubTable("imedone")) {
    // The record is created before its keys are read, so an empty section still counts as present,
    // and the helper has an object to write to. Any earlier content of the optional is discarded.
    out.imedone.emplace();
    DecodeIMedOne(*imedone, *out.imedone);
  }
  if (auto mappings = table.SubTable("mappings")) {
    // Present as soon as the section exists, even if both lists end up empty.
    out.mappings.emplace();
    DecodeMappings(*mappings, *out.mappings);
  }
  if (auto encounter = table.SubTable("encounter")) {
    out.encounter.emplace();
    DecodeEncounter(*encounter, *out.encounter);
  }
}

}  // namespace varnel::cmd::varnel::config::v1
