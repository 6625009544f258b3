/*
 * Turns the settings of a v1 file into one resolved Config, with defaults and fall-backs applied
 * and bad values refused by errors that name the key. LoadFile reads the TOML and adds warnings
 * about file permissions, while FromV1 starts from settings already read; both go through Resolve.
 * Resolve checks numbers and places first, then fills the Config in steps, where connections must
 * exist before accounts are attached and warnings are derived last. The methods at the end combine
 * a single connection with the shared Config into listener and sender settings, holding the Config
 * by shared pointer.
 */
#include "cmd/varnel/config/config.h"

#include <sys/stat.h>

#include <climits>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "api-adapter/patient/default_authority.h"
#include "cmd/varnel/config/v1/v1.h"
#include "hl7/mllp/tls_config.h"
#include "hl7/parser/parser.h"
#include "hl7/xrefPrefix/xref_prefix.h"
#include "util/errors.h"
#include "util/hostport.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "util/urlutil/urlutil.h"
#include "varnelconfig/varnelconfig.h"

namespace varnel::cmd::varnel::config {

namespace errors = ::varnel::errors;
using hl7::parser::ParseFieldFromString;
using varnelconfig::Coalesce;
using varnelconfig::JoinKey;

namespace {

// resolveConnections makes a connection of this name in any case, and accounts without a
// connection key go to it.
constexpr std::string_view kDefaultConnection = "default";
// The implicit account, which exists only while the file lists no accounts.
constexpr std::string_view kDefaultAccount = "default";

// Sets the text as the field's value, where ParseField runs it through the HL7 parser.
Field TextField(std::string text) {
  Field f;
  f.SetString(std::move(text));
  return f;
}

// The first field that holds a repetition, else the default.
Field FirstField(std::initializer_list<const Field*> candidates, Field fallback) {
  // The order of the candidates is their precedence; the field is returned by value, so the result
  // does not depend on their lifetime.
  for (const Field* f : candidates) {
    if (!f->empty()) return *f;
  }
  return fallback;
}

// An unset key and an empty one give the same result, as both parse the empty text.
Field ParseField(const std::optional<std::string>& text) { return ParseFieldFromString(text.value_or("")); }

// Intervals, time-outs, day ranges and counts: a negative value makes no
// sense anywhere and breaks the tickers and window loops that use it. Upper
// bounds keep durations in nanoseconds (also a few times over, as retry
// windows take them) and calendar arithmetic far from overflow.
constexpr int64_t kMaxSeconds = 2147483647;       // 68 years
constexpr int64_t kMaxMilliseconds = 2147483647;  // 24 days
// As nanoseconds this is about 3.15e18, below the signed 64-bit limit of about 9.22e18.
constexpr int64_t kMaxDays = 36500;               // 100 years

// Unset and zero both pass. Zero has a meaning of its own for some keys, such as the polling
// interval, where it counts as unset.
void CheckCount(const std::optional<int64_t>& value, const std::string& key) {
  if (value && *value < 0) throw errors::Errorf("config: {} must not be negative", key);
}

// The maximum itself is allowed: 36500 days pass and 36501 throw. The negative check runs first,
// so each mistake gets its own text.
void CheckBounded(const std::optional<int64_t>& value, const std::string& key, int64_t max, std::string_view unit) {
  CheckCount(value, key);
  if (value && *value > max) throw errors::Errorf("config: {} is too large (at most {} {})", key, max, unit);
}

// The largest accepted value is about 2.15e18 nanoseconds, so four times as much still fits a
// signed 64-bit count.
void CheckSeconds(const std::optional<int64_t>& value, const std::string& key) {
  CheckBounded(value, key, kMaxSeconds, "seconds");
}

// Must run before the values are turned into durations. The first bad value throws, so one load
// reports one mistake.
void CheckNumbers(const v1::Config& file) {
  const auto& t = file.trelvo;
  CheckCount(t.log_file_backups, "trelvo.log_file_backups");
  CheckSeconds(t.polling_interval_seconds, "trelvo.polling_interval_seconds");
  CheckSeconds(t.request_timeout_seconds, "trelvo.request_timeout_seconds");
  for (const auto& [name, a] : t.accounts) {
    // The account's name goes into the key, so that the error points at the right table.
    std::string table = JoinKey("trelvo.accounts", name);
    CheckSeconds(a.request_timeout_seconds, table + ".request_timeout_seconds");
    CheckCount(a.max_retries, table + ".max_retries");
  }
  CheckSeconds(file.mllp.sender.acknowledge_timeout_seconds, "mllp.sender.acknowledge_timeout_seconds");
  if (file.imedone) {
    CheckBounded(file.imedone->poll_range_in_days, "imedone.poll_range_in_days", kMaxDays, "days");
    CheckBounded(file.imedone->poll_max_range_in_days, "imedone.poll_max_range_in_days", kMaxDays, "days");
    CheckBounded(file.imedone->poll_delay_in_milliseconds, "imedone.poll_delay_in_milliseconds", kMaxMilliseconds,
                 "milliseconds");
  }
}

// Precedence is the order of the list, and an explicit false ends the search as much as true does:
// false followed by true gives false.
bool FirstSet(std::initializer_list<const std::optional<bool>*> chain, bool fallback) {
  for (const auto* v : chain) {
    if (v->has_value()) return **v;
  }
  return fallback;
}

// The account of the given name, by the fall-back chains of the file.
TrelvoAccount ResolveAccount(const v1::Config& file, const std::string& name) {
  const v1::Trelvo& t = file.trelvo;
  TrelvoAccount out;
  // Once any account is listed, "default" is a name like the others and has to be listed too.
  if (t.accounts.empty() && name == kDefaultAccount) {
    out.name = name;
    out.username = t.username.value_or("");
    out.password = t.password.value_or("");
    // The implicit account takes the section's endpoint alone.
    out.endpoint = t.endpoint.value_or("");
    // The specific key beats the general one: with polling_enabled = false and
    // appointments_polling_enabled = true, appointments are polled and patients are not.
    out.AppointmentsPollingEnabled = FirstSet({&t.appointments_polling_enabled, &t.polling_enabled}, true);
    out.PatientsPollingEnabled = FirstSet({&t.patients_polling_enabled, &t.polling_enabled}, true);
    // Medical records do not follow polling_enabled; they need their own key.
    out.MedicalRecordsPollingEnabled = t.medical_record_polling_enabled.value_or(false);
    // Without the key the default of TrelvoAccount stays in place.
    if (t.request_timeout_seconds) out.requestTimeout = std::chrono::seconds(*t.request_timeout_seconds);
    return out;
  }
  auto it = std::find_if(t.accounts.begin(), t.accounts.end(), [&](const auto& a) { return a.first == name; });
  // Names from trelvo.accounts are always found. This is for names that come from the
  // imedone.account tables.
  if (it == t.accounts.end()) throw errors::Errorf("trelvo account with name {} not found", util::QuoteShort(name));
  const v1::TrelvoAccount& a = it->second;
  out.name = name;
  // An account without a user name signs in with its table's name. The section's username and
  // password are not inherited.
  out.username = Coalesce(a.username.value_or(""), name);
  out.password = a.password.value_or("");
  // The account's own endpoint comes first, then the section's, then the built-in one; an empty
  // text counts as unset.
  out.endpoint = Coalesce(a.endpoint.value_or(""), t.endpoint.value_or(""), std::string(defaultAPIEndpoint));
  out.hl7_facility = ParseField(a.hl7_facility);
  // Both keys of the account come before both keys of the section, so polling_enabled = false in
  // the account beats appointments_polling_enabled = true in the section.
  out.AppointmentsPollingEnabled = FirstSet(
      {&a.appointments_polling_enabled, &a.polling_enabled, &t.appointments_polling_enabled, &t.polling_enabled}, true);
  out.PatientsPollingEnabled = FirstSet(
      {&a.patients_polling_enabled, &a.polling_enabled, &t.patients_polling_enabled, &t.polling_enabled}, true);
  // The general polling_enabled is left out of this chain at both levels, as for the implicit
  // account.
  out.MedicalRecordsPollingEnabled =
      FirstSet({&a.medical_record_polling_enabled, &t.medical_record_polling_enabled}, false);
  // The test is whether the key is set, not its value: an account's 0 wins over the section's 30.
  if (auto secs = a.request_timeout_seconds ? a.request_timeout_seconds : t.request_timeout_seconds) {
    out.requestTimeout = std::chrono::seconds(*secs);
  }
  // Retries have no section-wide key to fall back on.
  out.maxRetries = a.max_retries.value_or(0);
  return out;
}

// The settings of a connection's TLS table; its errors name the table.
std::shared_ptr<const hl7::mllp::TLSSettings> TLS(const std::optional<hl7::mllp::MLLPTLSConfig>& table,
                                                  hl7::mllp::TLSRole role, const std::string& key) {
  // ParseTLSConfig knows only the table's content, not which connection it belongs to, so the key
  // is added here. Exceptions other than Error pass through as they are.
  try {
    return hl7::mllp::ParseTLSConfig(table, role);
  } catch (const Error& e) {
    throw errors::Wrap(e, key);
  }
}

}  // namespace

namespace {

// ---- Checks of the texts that name places: addresses, URLs, paths ----------

// Nothing longer can name a file; a longer value is a mistake, and echoing
// it whole would bury every error text that names it.
constexpr size_t kMaxPath = PATH_MAX;

void CheckPath(const std::optional<std::string>& value, const std::string& key) {
  // PATH_MAX counts the terminating null byte, hence the >= here and the minus one in the text:
  // where it is 4096, a path of 4095 bytes passes.
  if (value && value->size() >= kMaxPath) {
    throw errors::Errorf("config: {} = {} is longer than a path can be (at most {} bytes)", key,
                         util::QuoteShort(*value), kMaxPath - 1);
  }
}

// An address to listen on or dial: "host:port", "[v6]:port" or ":port".
void CheckAddress(const std::optional<std::string>& value, const std::string& key) {
  // An empty address is valid and means that the connection does not listen or does not dial.
  if (!value || value->empty()) return;
  try {
    // Called only for the error it throws; the split parts are not needed.
    util::SplitHostPort(*value);
  } catch (const Error& e) {
    throw errors::Errorf(
        "config: {} = {}: {} (an address must look like \"127.0.0.1:2575\", \"[::1]:2575\" or "
        "\":2575\")",
        key, util::QuoteShort(*value), e.Text());
  }
}

// A base address of a REST service: an absolute http or https URL with a
// host. Others fail at the first request with a parser's words that do not
// name the setting.
void CheckBaseURL(const std::string& value, const std::string& key, std::string_view example) {
  // Collects the reason from the parser's error or from the checks below, so that one text at the
  // end serves them all. The port's length is tested before std::stoul, which keeps the conversion
  // from overflowing: 65535 passes, 65536 does not.
  std::string why;
  try {
    const util::urlutil::URL url = util::urlutil::Parse(value);
    if (url.scheme != "http" && url.scheme != "https") {
      why = "it has no http or https scheme";
    } else if (url.host.empty()) {
      why = "it names no host";
    } else if (url.port && !url.port->empty() && (url.port->size() > 5 || std::stoul(*url.port) > 65535)) {
      why = "its port is not a number from 0 to 65535";
    }
  } catch (const Error& e) {
    why = e.Text();
  }
  // No reason found means that the URL passed.
  if (why.empty()) return;
  throw errors::Errorf(
      "config: {} = {} is not a usable address: {}; it must be an absolute http or https URL "
      "ending in \"/\", such as {}",
      key, util::QuoteShort(value), why, util::Quote(example));
}

// The keys a file's places are named by.
void CheckPlaces(const v1::Config& file) {
  const v1::Trelvo& t = file.trelvo;
  CheckPath(t.state_file, "trelvo.state_file");
  CheckPath(t.log_file, "trelvo.log_file");
  // An empty endpoint is skipped because ResolveAccount replaces it or leaves it empty for the
  // implicit account.
  if (t.endpoint && !t.endpoint->empty()) CheckBaseURL(*t.endpoint, "trelvo.endpoint", defaultAPIEndpoint);
  for (const auto& [name, a] : t.accounts) {
    const std::string key = JoinKey(JoinKey("trelvo.accounts", name), "endpoint");
    if (a.endpoint && !a.endpoint->empty()) CheckBaseURL(*a.endpoint, key, defaultAPIEndpoint);
  }
  CheckAddress(file.mllp.listener.address, "mllp.listener.address");
  CheckAddress(file.mllp.sender.address, "mllp.sender.address");
  for (const auto& [name, c] : file.mllp.connections) {
    const std::string table = JoinKey("mllp.connections", name);
    CheckAddress(c.listen_address, JoinKey(table, "listen_address"));
    CheckAddress(c.peer_address, JoinKey(table, "peer_address"));
    // The pairs hold pointers to the two tables, so neither table is copied, and the key's name
    // travels with its table.
    for (const auto& [tlsKey, tls] : {std::pair{"sender_tls_config", &c.sender_tls_config},
                                      std::pair{"listener_tls_config", &c.listener_tls_config}}) {
      // The connection has no such table, so there are no paths to check.
      if (!*tls) continue;
      const std::string tlsTable = JoinKey(table, tlsKey);
      CheckPath((*tls)->ca_roots_file, JoinKey(tlsTable, "ca_roots_file"));
      CheckPath((*tls)->cert_file, JoinKey(tlsTable, "cert_file"));
      CheckPath((*tls)->key_file, JoinKey(tlsTable, "key_file"));
    }
  }
  if (file.imedone) {
    CheckAddress(file.imedone->listen_address, "imedone.listen_address");
    // The reference keeps the temporary string of value_or alive until the end of the block.
    const std::string& base = file.imedone->base_api_endpoint.value_or("");
    if (!base.empty()) CheckBaseURL(base, "imedone.base_api_endpoint", "https://imedone.example.org/api/");
  }
}

// ---- Resolution, step by step --------------------------------------------

// The implicit connection "default" with the shared addresses, then the
// file's connections; a file's "default" replaces the implicit one.
void resolveConnections(const v1::Config& file, Config& cfg) {
  // Has neither TLS settings nor receiving names of its own; for the names, MSHFactory falls back
  // to the shared sender values.
  mllpConnectionConfig implicit;
  implicit.name = kDefaultConnection;
  implicit.listenAddress = file.mllp.listener.address.value_or("");
  implicit.peerAddress = file.mllp.sender.address.value_or("");
  // Stored before the file's connections, since the assignment in the loop must be the one that
  // wins.
  cfg.mllpConnections[implicit.name] = std::move(implicit);
  for (const auto& [name, c] : file.mllp.connections) {
    mllpConnectionConfig conn;
    conn.name = name;
    conn.listenAddress = c.listen_address.value_or("");
    conn.peerAddress = c.peer_address.value_or("");
    conn.receivingApplication = ParseField(c.receiving_application);
    conn.receivingFacility = ParseField(c.receiving_facility);
    const std::string table = JoinKey("mllp.connections", name);
    conn.senderTLSConfig = TLS(c.sender_tls_config, hl7::mllp::TLSRole::Sender, JoinKey(table, "sender_tls_config"));
    conn.listenerTLSConfig =
        TLS(c.listener_tls_config, hl7::mllp::TLSRole::Listener, JoinKey(table, "listener_tls_config"));
    // Replaces the whole entry, without merging. If the file has mllp.listener.address and a
    // "default" connection without listen_address, the default connection does not listen.
    cfg.mllpConnections[name] = std::move(conn);
  }
}

// The implicit account (without listed ones) or every listed one, each on
// its connection; then each connection's account order: by user name, and
// by account name among equal user names, so routing never depends on file
// order.
void resolveAccounts(const v1::Config& file, Config& cfg) {
  if (file.trelvo.accounts.empty()) {
    // The entry exists already, as resolveConnections has run; called earlier, this would create a
    // connection without a name or addresses.
    cfg.mllpConnections[std::string(kDefaultConnection)].accounts.push_back(
        ResolveAccount(file, std::string(kDefaultAccount)));
  }
  for (const auto& [name, a] : file.trelvo.accounts) {
    std::string connection = Coalesce(a.connection.value_or(""), std::string(kDefaultConnection));
    // Uses find, not operator[], so that a misspelt connection name is an error and does not
    // create an empty connection.
    auto it = cfg.mllpConnections.find(connection);
    if (it == cfg.mllpConnections.end()) {
      throw errors::Errorf("config: account '{}' depends on unknown MLLP connection '{}'", name, connection);
    }
    it->second.accounts.push_back(ResolveAccount(file, name));
  }
  for (auto& [_, conn] : cfg.mllpConnections) {
    // Accounts given as name/user x/b, z/a and y/a end up in the order y, z, x.
    std::stable_sort(conn.accounts.begin(), conn.accounts.end(), [](const TrelvoAccount& a, const TrelvoAccount& b) {
      return a.username != b.username ? a.username < b.username : a.name < b.name;
    });
  }
}

// The character set, the peer-error switch and the shared `mllp.sender`
// values.
void resolveSender(const v1::Config& file, Config& cfg) {
  const v1::Sender& s = file.mllp.sender;
  sender& out = cfg.defaultSenderConfiguration;
  // Without a setting, outgoing messages use ISO 8859-1, under its HL7 name.
  out.Charset = hl7::charset::Load(Coalesce(s.charset.value_or(""), std::string("8859/1")));

  std::string peer = s.peer_error_handling.value_or("");
  // Only "ignore" and an empty or missing value are accepted, so a typing error cannot silently
  // leave peer errors in force.
  if (!peer.empty() && peer != "ignore") {
    throw errors::Errorf("config: unsupported value mllp.sender.peer_error_handling = {} (supported value is {})",
                         util::QuoteShort(peer), util::Quote("ignore"));
  }
  cfg.ignorePeerErrors = peer == "ignore";

  // The one sender switch that is on unless the file turns it off.
  out.MDMOutRequiresEncounter = s.mdm_out_requires_encounter.value_or(true);
  out.UsePublicAppointmentId = s.use_public_appointment_id.value_or(false);
  out.PrincipalLanguage = Coalesce(s.msh_principal_language.value_or(""), std::string("de-DE"));
  // Left empty when unset; MSHFactory puts in the default version.
  out.HL7Version = s.hl7_version.value_or("");
  // Stays optional, so that MessageTimeoutWithDefault can tell an unset time-out from one of 0.
  out.MessageTimeoutSeconds = s.acknowledge_timeout_seconds;
  out.ReceivingApplication = ParseField(s.receiving_application);
  out.ReceivingFacility = ParseField(s.receiving_facility);
  out.SendingApplication = ParseField(s.sending_application);
  out.SendingFacility = ParseField(s.sending_facility);
}

// All three switches are off unless set. They belong to the shared listener section, and
// mllpConnectionConfigWithDefaults hands the same values to each connection.
void resolveListener(const v1::Config& file, Config& cfg) {
  const v1::Listener& l = file.mllp.listener;
  cfg.defaultListenerConfiguration.PatientMergingA40Enabled = l.patient_merge_adt_a40_enabled.value_or(false);
  cfg.defaultListenerConfiguration.AutomaticPatientClaiming = l.automatic_patient_claiming.value_or(false);
  cfg.defaultListenerConfiguration.AutomaticDocumentSharingEnabled = l.automatic_document_sharing.value_or(false);
}

// The iMedOne accounts of one section: each a platform account, no
// appointment type in two of them.
std::unordered_map<std::string, IMedOneTrelvoAccount> resolveIMedOneAccounts(const v1::Config& file) {
  // The caller must have checked that file.imedone is set, as it is dereferenced here without a
  // test.
  std::unordered_map<std::string, IMedOneTrelvoAccount> out;
  // Shared by all accounts of the loop, so a type is refused both when two accounts have it and
  // when one account lists it twice.
  std::unordered_set<std::string> types;
  for (const auto& [name, a] : file.imedone->account) {
    IMedOneTrelvoAccount entry;
    // The name must be one of trelvo.accounts, or "default" when none are listed; otherwise this
    // throws.
    entry.account = ResolveAccount(file, name);
    for (const auto& type : a.appointment_types.value_or(std::vector<std::string>{})) {
      // insert reports false in second when the type is already in the set.
      if (!types.insert(type).second) {
        throw errors::Errorf("imedone.account.appointment_types: duplicated name: {}", type);
      }
      entry.AppointmentTypes.push_back(type);
    }
    entry.HospitalUnit = a.hospital_unit.value_or("");
    out[name] = std::move(entry);
  }
  return out;
}

// Keeps an unset list (nullopt) apart from an empty one (an empty vector). One entry that cannot
// be parsed refuses the whole configuration.
std::optional<std::vector<util::IPPrefix>> resolveAllowedPeers(const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return std::nullopt;
  std::vector<util::IPPrefix> out;
  for (const auto& text : *texts) {
    auto prefix = util::IPPrefix::Parse(text);
    if (!prefix) {
      throw errors::Errorf("config: imedone.allowed_peers: {} is not an IP address or CIDR range",
                           util::QuoteShort(text));
    }
    out.push_back(*prefix);
  }
  return out;
}

void resolveIMedOne(const v1::Config& file, Config& cfg) {
  // Without the section cfg.imedone stays unset, and identifierAuthorities then sets no prefix for
  // external appointments.
  if (!file.imedone) return;
  const v1::IMedOne& im = *file.imedone;
  IMedOneConnectionConfig ic;
  ic.PatientIdentifierSystem = im.patient_identifier_system.value_or("");
  // The only key of the section that has no default and no accepted empty value.
  if (ic.PatientIdentifierSystem.empty()) throw Error("imedone.patient_identifier_system must be set to a valid URI");
  ic.TrelvoAccountByName = resolveIMedOneAccounts(file);
  ic.Username = im.username.value_or("");
  ic.Password = im.password.value_or("");
  ic.BaseAPIEndpoint = im.base_api_endpoint.value_or("");
  ic.ListenAddress = im.listen_address.value_or("");
  ic.PollRangeInDays = im.poll_range_in_days.value_or(0);
  ic.PollMaxRangeInDays = im.poll_max_range_in_days.value_or(0);
  // A delay of 0 counts as unset and becomes 1000 milliseconds, so the shortest delay that can be
  // set is 1.
  ic.PollDelayInMilliseconds = Coalesce<int64_t>(im.poll_delay_in_milliseconds.value_or(0), 1000);
  // Also used by identifierAuthorities, which makes the prefix of external appointment ids from
  // it; changing it changes those ids.
  ic.ExternalSystemIdentifier = Coalesce(im.external_system_identifier.value_or(""), std::string("trelvo"));
  ic.allowed_peers = resolveAllowedPeers(im.allowed_peers);
  // Stored only when complete, so an error on the way leaves cfg.imedone unset.
  cfg.imedone = std::move(ic);
}

void resolvePatientIdAuthority(const v1::Config& file, Config& cfg) {
  std::string patient_authority = file.trelvo.patient_identity_assigning_authority.value_or("");
  // An empty setting counts as unset and selects the platform's default authority.
  cfg.trelvoPatientIdAuthority = patient_authority.empty() ? api_adapter::patient::DefaultTrelvoAuthority
                                                           : AssigningAuthority::FromString(patient_authority);
}

void resolveEncounter(const v1::Config& file, Config& cfg) {
  // Without the section encounterConfig keeps the values it was constructed with. With it, each
  // key that is missing is set to false.
  if (!file.encounter) return;
  const v1::Encounter& e = *file.encounter;
  EncounterConfig& ec = cfg.encounterConfig;
  ec.ExtractPatientClass = e.extract_patient_class.value_or(false);
  ec.ExtractPatientLocation = e.extract_patient_location.value_or(false);
  ec.ExtractAdmissionDate = e.extract_admission_date.value_or(false);
  ec.ExtractDischargeDate = e.extract_discharge_date.value_or(false);
  ec.ExtractPlannedDischargeDate = e.extract_planned_discharge_date.value_or(false);
  if (e.orgacard) {
    ec.Orgacard.Enabled = e.orgacard->enabled.value_or(false);
    ec.Orgacard.ExtractVisitID = e.orgacard->extract_visit_id.value_or(false);
  }
}

// Exact and lower case.
void resolveLogFormat(const v1::Config& file, Config& cfg) {
  std::string format = file.trelvo.log_format.value_or("");
  // Anything but "json", "text" or an empty value throws, "JSON" included.
  if (format == "json") {
    cfg.LogJSON = true;
  } else if (!format.empty() && format != "text") {
    throw errors::Errorf("invalid log format: {} (supported values are json, text)", format);
  }
}

void resolveAppointmentAuthorities(const v1::Config& file, Config& cfg) {
  // Marks the platform's own appointment ids: the conversion of incoming reschedule messages
  // compares each id's authority with it.
  cfg.appointmentsNamespace = AssigningAuthority::FromString(file.trelvo.appointments_namespace.value_or(""));
  cfg.appointmentsExternalNamespace =
      AssigningAuthority::FromString(file.trelvo.appointments_external_namespace.value_or(""));
}

// Rows in file order; a later resource row with the same xref wins.
void resolveMappings(const v1::Config& file, Config& cfg) {
  if (!file.mappings) return;
  for (const auto& row : file.mappings->external_patient_authority_systems) {
    // Rows are appended, so repeated authorities stay in the list in file order, unlike the
    // resource types below, where the map keeps one row for each xref.
    cfg.mappings.externalPatientAuthoritySystems.push_back(
        {AssigningAuthority::FromString(row.authority.value_or("")), row.system.value_or("")});
  }
  for (const auto& row : file.mappings->resource_types) {
    cfg.mappings.resourceTypes[row.xref.value_or("")] = row.type.value_or("");
  }
}

// ---- Warnings: settings that load but quietly do less than meant -----------

// A base URL whose path does not end in "/": relative request paths
// replace its last segment.
void warnAboutBaseWithoutSlash(const std::string& value, const std::string& key, std::string_view request,
                               std::vector<std::string>& warnings) {
  // Nothing to warn about when the key is unset or empty.
  if (value.empty()) return;
  util::urlutil::URL base;
  try {
    base = util::urlutil::Parse(value);
  } catch (const Error&) {
    return;  // refused by CheckPlaces
  }
  // A host alone resolves like its root.
  if (base.path.empty() || base.path.ends_with('/') || base.query || base.fragment) return;
  const std::string target = util::urlutil::Resolve(&base, request).String();
  // Changed only after the target is worked out, because the warning shows both the present result
  // and the corrected base.
  base.path += '/';
  warnings.push_back(fmt::format(
      "config: {} = {} does not end in \"/\": request paths replace its last segment, so {} goes to {}; write {}", key,
      util::QuoteShort(value), util::Quote(request), util::QuoteShort(target), util::QuoteShort(base.String())));
}

// Needs cfg with its accounts already attached to connections, as the last check looks for
// connections without any.
std::vector<std::string> Warnings(const v1::Config& file, const Config& cfg) {
  std::vector<std::string> out;
  const v1::Trelvo& t = file.trelvo;
  // Where an account's endpoint comes from, each key once.
  warnAboutBaseWithoutSlash(t.endpoint.value_or(""), "trelvo.endpoint", "login.json", out);
  for (const auto& [name, a] : t.accounts) {
    warnAboutBaseWithoutSlash(a.endpoint.value_or(""), JoinKey(JoinKey("trelvo.accounts", name), "endpoint"),
                              "login.json", out);
  }
  if (file.imedone) {
    warnAboutBaseWithoutSlash(file.imedone->base_api_endpoint.value_or(""), "imedone.base_api_endpoint",
                              "PlanningService.svc/GetFreeSlots", out);
  }

  // The section's login is read only for the implicit account, so it has no effect once accounts
  // are listed.
  if (!t.accounts.empty() && (t.username || t.password)) {
    // At least one of the two is set here, so the last case can only be the password alone.
    const char* keys = t.username && t.password ? "trelvo.username and trelvo.password are"
                       : t.username             ? "trelvo.username is"
                                                : "trelvo.password is";
    out.push_back(fmt::format(
        "config: {} not used: the accounts of trelvo.accounts sign in with their own username and password (an "
        "account without them signs in with its name and an empty password)",
        keys));
  }

  // A message that no account serves is answered and then ends the
  // service, as one whose receiving facility no account has.
  std::vector<std::pair<std::string, bool>> unserved;
  for (const auto& [name, conn] : cfg.mllpConnections) {
    // A connection without addresses does nothing and gets no warning. An implicit "default" that
    // has addresses does get one when every listed account names another connection.
    if (conn.accounts.empty() && (!conn.listenAddress.empty() || !conn.peerAddress.empty())) {
      // The flag records whether the connection listens, which decides if the text mentions the
      // answer to the first message.
      unserved.emplace_back(name, !conn.listenAddress.empty());
    }
  }
  // The connections are in an unordered map; sorting by name gives the warnings the same order at
  // each start.
  std::sort(unserved.begin(), unserved.end());
  for (const auto& [name, listens] : unserved) {
    out.push_back(fmt::format(
        "config: MLLP connection '{}' has no platform account: it polls nothing{}; name it in the connection key "
        "of an account of trelvo.accounts",
        name, listens ? ", and it answers the first message it receives \"AR\" and then the service stops" : ""));
  }
  return out;
}

std::shared_ptr<Config> Resolve(const v1::Config& file) {
  // Both checks come before anything is built, so the steps below can convert numbers to durations
  // without looking at ranges again.
  CheckNumbers(file);
  CheckPlaces(file);
  auto cfg = std::make_shared<Config>();
  // Order matters from here: resolveAccounts looks up the connections by name, and connections
  // added later would find no accounts.
  resolveConnections(file, *cfg);
  resolveAccounts(file, *cfg);
  resolveSender(file, *cfg);
  resolveListener(file, *cfg);
  // Unset is stored as 0, which PollingInterval() turns back into nothing.
  cfg->pollingInterval = std::chrono::seconds(file.trelvo.polling_interval_seconds.value_or(0));
  resolveIMedOne(file, *cfg);
  resolvePatientIdAuthority(file, *cfg);
  resolveEncounter(file, *cfg);
  resolveLogFormat(file, *cfg);
  resolveAppointmentAuthorities(file, *cfg);
  resolveMappings(file, *cfg);
  cfg->LogFilePath = file.trelvo.log_file.value_or("");
  // The backup count and the state file stay optional, so their readers can tell an unset key from
  // a set one.
  cfg->LogFileCount = file.trelvo.log_file_backups;
  cfg->stateFilePath = file.trelvo.state_file;
  // Last, because the warnings describe the finished result.
  cfg->load_warnings = Warnings(file, *cfg);
  return cfg;
}

}  // namespace

// For settings that are already in memory. No file is looked at, so the permission warnings of
// LoadFile are absent.
std::shared_ptr<const Config> FromV1(const v1::Config& file) { return Resolve(file); }

std::shared_ptr<const Config> LoadFile(const std::string& path) {
  v1::Config file;
  try {
    file = varnelconfig::ReadToml<v1::Config>(path);
  } catch (const Error& e) {
    // Only the error for a file without settings gets the longer help text; any other is rethrown
    // unchanged.
    if (!errors::Is(e, varnelconfig::ErrNoSettings)) throw;
    throw errors::WithCause(
        e.Text() +
            ": it needs at least the platform's address and login ([trelvo] with endpoint, username and "
            "password) and a connection with a listen or peer address ([mllp.connections.default] with "
            "listen_address or peer_address); the README shows a minimal configuration",
        e);
  }
  // Still a pointer to a non-const Config, so that the permission warnings can be added before it
  // is handed out as const.
  auto cfg = Resolve(file);
  struct stat st {};
  // 077 covers the rights of group and others: mode 0640 leaves 040 and warns, 0600 leaves 0 and
  // does not. A failing stat gives no warning, since the file has been read by now.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    cfg->load_warnings.push_back(
        fmt::format("config: configuration file {} can be read by group or others (mode {:04o}) and holds "
                    "passwords; restrict it to its owner (chmod 600)",
                    util::Quote(path), st.st_mode & 07777));
  }
  // A log file receives whole patient messages. A new one is its owner's
  // alone; one that exists is continued with the mode it has.
  if (!cfg->LogFilePath.empty() && ::stat(cfg->LogFilePath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & 077) != 0) {
    // Only a regular file gets here, so a terminal or another device named as the log file is not
    // reported. The mask 07777 drops the file type, so that a mode such as 0640 is printed and not
    // the raw st_mode.
    cfg->load_warnings.push_back(
        fmt::format("config: log file {} can be read by group or others (mode {:04o}) and receives whole patient "
                    "messages; restrict it to its owner (chmod 600)",
                    util::Quote(cfg->LogFilePath), st.st_mode & 07777));
  }
  return cfg;
}

// The default applies only when the key is missing from the file.
std::string Config::TrelvoStateFilePath() const { return stateFilePath.value_or(std::string(defaultStateFile)); }

// Nothing for an interval of 0, whether it was unset or written as 0, so the caller has to choose
// its own interval then.
std::optional<std::chrono::seconds> Config::PollingInterval() const {
  if (pollingInterval.count() == 0) return std::nullopt;
  return pollingInterval;
}

// Gathers the authorities in one value for both directions: ListenerConfiguration and
// SenderConfiguration return the same set, so an id is read and written under the same rules.
hl7::authority::IdentifierAuthorities Config::identifierAuthorities() const {
  hl7::authority::IdentifierAuthorities a;
  a.ExternalPatientAuthoritySystems = mappings.externalPatientAuthoritySystems;
  a.TrelvoPatientIdAuthority = trelvoPatientIdAuthority;
  a.TrelvoAppointmentAuthority = appointmentsNamespace;
  a.ExternalAppointmentAuthority.Authority = appointmentsExternalNamespace;
  // The prefix exists only with an imedone section, which supplies the identifier it is made from.
  if (imedone) {
    a.ExternalAppointmentAuthority.Prefix =
        ::varnel::hl7::xrefPrefix::XrefPrefix::New(imedone->ExternalSystemIdentifier);
  }
  return a;
}

std::unordered_map<std::string, mllpConnectionConfigWithDefaults> Config::connectionsWithDefaults() const {
  // Requires that this Config is owned by a shared_ptr, as Resolve creates it; otherwise
  // shared_from_this throws std::bad_weak_ptr. The entries share ownership, so the defaults live
  // as long as any of them.
  std::shared_ptr<const Config> self = shared_from_this();
  std::unordered_map<std::string, mllpConnectionConfigWithDefaults> out;
  for (const auto& [name, conn] : mllpConnections) out[name] = mllpConnectionConfigWithDefaults{conn, self};
  return out;
}

// Loading only collects the warnings. They reach the log when this is called, and calling it twice
// logs them twice.
void Config::LogLoadWarnings() const {
  for (const auto& w : load_warnings) util::logging::LogWarn(w);
}

// The first value says whether the connection listens at all, which is the case when it has a
// listen address. The second is filled in either way.
std::pair<bool, ListenerConfiguration> mllpConnectionConfigWithDefaults::ListenerConfiguration() const {
  // The namespace is needed because inside this method the plain name means the method, not the
  // type.
  config::ListenerConfiguration l;
  l.listenAddress = connection.listenAddress;
  l.receivingApplication = connection.receivingApplication;
  l.receivingFacility = connection.receivingFacility;
  l.defaults = defaults;
  l.tlsConfig = connection.listenerTLSConfig;
  // These switches have no key for a single connection, so they come from the shared section.
  const listener& shared = defaults->defaultListenerConfiguration;
  l.patientMergingA40enabled = shared.PatientMergingA40Enabled;
  l.automaticPatientClaiming = shared.AutomaticPatientClaiming;
  l.automaticDocumentSharingEnabled = shared.AutomaticDocumentSharingEnabled;
  return {!l.listenAddress.empty(), std::move(l)};
}

// Works like ListenerConfiguration(): the first value is false for a connection without a peer
// address, which then sends nothing.
std::pair<bool, SenderConfiguration> mllpConnectionConfigWithDefaults::SenderConfiguration() const {
  config::SenderConfiguration s;
  s.peerAddress = connection.peerAddress;
  s.receivingApplication = connection.receivingApplication;
  s.receivingFacility = connection.receivingFacility;
  s.defaults = defaults;
  s.mdmOutRequiresEncounter = defaults->defaultSenderConfiguration.MDMOutRequiresEncounter;
  // Taken from the Config as a whole, so all connections write patient ids under the same
  // authority.
  s.patientIdentityAssigningAuthority = defaults->trelvoPatientIdAuthority;
  s.usePublicAppointmentId = defaults->defaultSenderConfiguration.UsePublicAppointmentId;
  s.resourceTypesMapping = defaults->mappings.resourceTypes;
  s.tlsConfig = connection.senderTLSConfig;
  return {!s.peerAddress.empty(), std::move(s)};
}

// Refers into the shared Config, so the reference must not be kept longer than the Config lives.
const EncounterConfig& ListenerConfiguration::EncounterConfiguration() const { return defaults->encounterConfig; }

hl7::authority::IdentifierAuthorities ListenerConfiguration::IdentifierAuthorities() const {
  return defaults->identifierAuthorities();
}

// Uses the standard delimiters and the character set that resolveSender loaded, so a bad charset
// name shows up at loading and not at the first message.
hl7::writer::Encoder SenderConfiguration::Encoder() const {
  return hl7::writer::Encoder{hl7::writer::DefaultDelimiters, defaults->defaultSenderConfiguration.Charset};
}

bool SenderConfiguration::IgnorePeerErrors() const { return defaults->ignorePeerErrors; }

hl7::authority::IdentifierAuthorities SenderConfiguration::IdentifierAuthorities() const {
  return defaults->identifierAuthorities();
}

// Builds the header settings from the most specific value to the least: the connection's or
// caller's field, then the shared sender value, then a built-in text.
hl7::msh::Configuration SenderConfiguration::MSHFactory(const Field& sendingFacility) const {
  const sender& s = defaults->defaultSenderConfiguration;
  hl7::msh::Configuration c;
  c.Version = Coalesce(s.HL7Version, std::string("2.5"));
  c.SendingApplication = FirstField({&s.SendingApplication}, TextField("trelvo-varnel"));
  // The caller's facility goes first, so one connection can send under a different facility for
  // each call.
  c.SendingFacility = FirstField({&sendingFacility, &s.SendingFacility}, TextField("trelvo"));
  // The receiving names have no built-in value; without a setting they are sent as empty text.
  c.ReceivingApplication = FirstField({&receivingApplication, &s.ReceivingApplication}, TextField(""));
  c.ReceivingFacility = FirstField({&receivingFacility, &s.ReceivingFacility}, TextField(""));
  c.PrincipalLanguage = s.PrincipalLanguage;
  return c;
}

// The fallback is used only when the key is unset. A configured 0 is returned as zero, not
// replaced.
std::chrono::nanoseconds SenderConfiguration::MessageTimeoutWithDefault(std::chrono::nanoseconds fallback) const {
  const auto& secs = defaults->defaultSenderConfiguration.MessageTimeoutSeconds;
  if (!secs) return fallback;
  return std::chrono::seconds(*secs);
}

}  // namespace varnel::cmd::varnel::config
