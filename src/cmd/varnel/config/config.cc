#include "cmd/varnel/config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "api-adapter/patient/default_authority.h"
#include "cmd/varnel/config/v1/v1.h"
#include "hl7/parser/parser.h"
#include "hl7/parser/tls_config.h"
#include "hl7/xrefPrefix/xref_prefix.h"
#include "util/errors.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "varnelconfig/varnelconfig.h"

namespace varnel::cmd::varnel::config {

namespace errors = ::varnel::errors;
using hl7::parser::ParseFieldFromString;
using varnelconfig::Coalesce;
using varnelconfig::JoinKey;

namespace {

constexpr std::string_view kDefaultConnection = "default";
constexpr std::string_view kDefaultAccount = "default";

Field TextField(std::string text) {
  Field f;
  f.SetString(std::move(text));
  return f;
}

// The first field that holds a repetition, else the default.
Field FirstField(std::initializer_list<const Field*> candidates, Field fallback) {
  for (const Field* f : candidates) {
    if (!f->empty()) return *f;
  }
  return fallback;
}

Field ParseField(const std::optional<std::string>& text) { return ParseFieldFromString(text.value_or("")); }

// Intervals, time-outs, day ranges and counts: a negative value makes no
// sense anywhere and breaks the tickers and window loops that use it. Upper
// bounds keep durations in nanoseconds (also a few times over, as retry
// windows take them) and calendar arithmetic far from overflow.
constexpr int64_t kMaxSeconds = 2147483647;       // 68 years
constexpr int64_t kMaxMilliseconds = 2147483647;  // 24 days
constexpr int64_t kMaxDays = 36500;               // 100 years

void CheckCount(const std::optional<int64_t>& value, const std::string& key) {
  if (value && *value < 0) throw errors::Errorf("config: {} must not be negative", key);
}

void CheckBounded(const std::optional<int64_t>& value, const std::string& key, int64_t max, std::string_view unit) {
  CheckCount(value, key);
  if (value && *value > max) throw errors::Errorf("config: {} is too large (at most {} {})", key, max, unit);
}

void CheckSeconds(const std::optional<int64_t>& value, const std::string& key) {
  CheckBounded(value, key, kMaxSeconds, "seconds");
}

void CheckNumbers(const v1::Config& file) {
  const auto& t = file.trelvo;
  CheckCount(t.log_file_backups, "trelvo.log_file_backups");
  CheckSeconds(t.polling_interval_seconds, "trelvo.polling_interval_seconds");
  CheckSeconds(t.request_timeout_seconds, "trelvo.request_timeout_seconds");
  for (const auto& [name, a] : t.accounts) {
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
  if (t.accounts.empty() && name == kDefaultAccount) {
    out.name = name;
    out.username = t.username.value_or("");
    out.password = t.password.value_or("");
    // The implicit account takes the section's endpoint alone.
    out.endpoint = t.endpoint.value_or("");
    out.AppointmentsPollingEnabled = FirstSet({&t.appointments_polling_enabled, &t.polling_enabled}, true);
    out.PatientsPollingEnabled = FirstSet({&t.patients_polling_enabled, &t.polling_enabled}, true);
    out.MedicalRecordsPollingEnabled = t.medical_record_polling_enabled.value_or(false);
    if (t.request_timeout_seconds) out.requestTimeout = std::chrono::seconds(*t.request_timeout_seconds);
    return out;
  }
  auto it = std::find_if(t.accounts.begin(), t.accounts.end(), [&](const auto& a) { return a.first == name; });
  if (it == t.accounts.end()) throw errors::Errorf("trelvo account with name {} not found", util::Quote(name));
  const v1::TrelvoAccount& a = it->second;
  out.name = name;
  out.username = Coalesce(a.username.value_or(""), name);
  out.password = a.password.value_or("");
  out.endpoint = Coalesce(a.endpoint.value_or(""), t.endpoint.value_or(""), std::string(defaultAPIEndpoint));
  out.hl7_facility = ParseField(a.hl7_facility);
  out.AppointmentsPollingEnabled = FirstSet(
      {&a.appointments_polling_enabled, &a.polling_enabled, &t.appointments_polling_enabled, &t.polling_enabled},
      true);
  out.PatientsPollingEnabled =
      FirstSet({&a.patients_polling_enabled, &a.polling_enabled, &t.patients_polling_enabled, &t.polling_enabled},
               true);
  out.MedicalRecordsPollingEnabled =
      FirstSet({&a.medical_record_polling_enabled, &t.medical_record_polling_enabled}, false);
  if (auto secs = a.request_timeout_seconds ? a.request_timeout_seconds : t.request_timeout_seconds) {
    out.requestTimeout = std::chrono::seconds(*secs);
  }
  out.maxRetries = a.max_retries.value_or(0);
  return out;
}

std::shared_ptr<const hl7::mllp::TLSSettings> TLS(const std::optional<hl7::parser::MLLPTLSConfig>& table,
                                                  hl7::parser::TLSRole role) {
  return hl7::parser::ParseTLSConfig(table, role);
}

}  // namespace

namespace {

std::shared_ptr<Config> Resolve(const v1::Config& file) {
  CheckNumbers(file);
  auto cfg = std::make_shared<Config>();

  // 1. Connections; a file's "default" replaces the implicit one.
  {
    mllpConnectionConfig implicit;
    implicit.name = kDefaultConnection;
    implicit.listenAddress = file.mllp.listener.address.value_or("");
    implicit.peerAddress = file.mllp.sender.address.value_or("");
    cfg->mllpConnections[implicit.name] = std::move(implicit);
  }
  for (const auto& [name, c] : file.mllp.connections) {
    mllpConnectionConfig conn;
    conn.name = name;
    conn.listenAddress = c.listen_address.value_or("");
    conn.peerAddress = c.peer_address.value_or("");
    conn.receivingApplication = ParseField(c.receiving_application);
    conn.receivingFacility = ParseField(c.receiving_facility);
    conn.senderTLSConfig = TLS(c.sender_tls_config, hl7::parser::TLSRole::Sender);
    conn.listenerTLSConfig = TLS(c.listener_tls_config, hl7::parser::TLSRole::Listener);
    cfg->mllpConnections[name] = std::move(conn);
  }

  // 2. and 3. Accounts.
  if (file.trelvo.accounts.empty()) {
    cfg->mllpConnections[std::string(kDefaultConnection)].accounts.push_back(
        ResolveAccount(file, std::string(kDefaultAccount)));
  }
  for (const auto& [name, a] : file.trelvo.accounts) {
    std::string connection = Coalesce(a.connection.value_or(""), std::string(kDefaultConnection));
    auto it = cfg->mllpConnections.find(connection);
    if (it == cfg->mllpConnections.end()) {
      throw errors::Errorf("config: account '{}' depends on unknown MLLP connection '{}'", name, connection);
    }
    it->second.accounts.push_back(ResolveAccount(file, name));
  }

  // 4. The account order of a connection: by user name, and by account name
  // among equal user names, so routing never depends on file order.
  for (auto& [_, conn] : cfg->mllpConnections) {
    std::stable_sort(conn.accounts.begin(), conn.accounts.end(), [](const TrelvoAccount& a, const TrelvoAccount& b) {
      return a.username != b.username ? a.username < b.username : a.name < b.name;
    });
  }

  const v1::Sender& s = file.mllp.sender;
  sender& out = cfg->defaultSenderConfiguration;
  // 5. Character set.
  out.Charset = hl7::charset::Load(Coalesce(s.charset.value_or(""), std::string("8859/1")));

  // 6. Peer errors.
  std::string peer = s.peer_error_handling.value_or("");
  if (!peer.empty() && peer != "ignore") {
    throw errors::Errorf("config: unsupported value mllp.sender.peer_error_handling = {} (supported value is {})",
                         util::Quote(peer), util::Quote("ignore"));
  }
  cfg->ignorePeerErrors = peer == "ignore";

  // 7. The sender record.
  out.MDMOutRequiresEncounter = s.mdm_out_requires_encounter.value_or(true);
  out.UsePublicAppointmentId = s.use_public_appointment_id.value_or(false);
  out.PrincipalLanguage = Coalesce(s.msh_principal_language.value_or(""), std::string("de-DE"));
  out.HL7Version = s.hl7_version.value_or("");
  out.MessageTimeoutSeconds = s.acknowledge_timeout_seconds;
  out.ReceivingApplication = ParseField(s.receiving_application);
  out.ReceivingFacility = ParseField(s.receiving_facility);
  out.SendingApplication = ParseField(s.sending_application);
  out.SendingFacility = ParseField(s.sending_facility);

  // 8. The listener record.
  const v1::Listener& l = file.mllp.listener;
  cfg->defaultListenerConfiguration.PatientMergingA40Enabled = l.patient_merge_adt_a40_enabled.value_or(false);
  cfg->defaultListenerConfiguration.AutomaticPatientClaiming = l.automatic_patient_claiming.value_or(false);
  cfg->defaultListenerConfiguration.AutomaticDocumentSharingEnabled = l.automatic_document_sharing.value_or(false);

  // 9. Polling interval.
  cfg->pollingInterval = std::chrono::seconds(file.trelvo.polling_interval_seconds.value_or(0));

  // 10. iMedOne.
  if (file.imedone) {
    const v1::IMedOne& im = *file.imedone;
    IMedOneConnectionConfig ic;
    ic.PatientIdentifierSystem = im.patient_identifier_system.value_or("");
    if (ic.PatientIdentifierSystem.empty()) {
      throw Error("imedone.patient_identifier_system must be set to a valid URI");
    }
    std::unordered_set<std::string> types;
    for (const auto& [name, a] : im.account) {
      IMedOneTrelvoAccount entry;
      entry.account = ResolveAccount(file, name);
      for (const auto& type : a.appointment_types.value_or(std::vector<std::string>{})) {
        if (!types.insert(type).second) {
          throw errors::Errorf("imedone.account.appointment_types: duplicated name: {}", type);
        }
        entry.AppointmentTypes.push_back(type);
      }
      entry.HospitalUnit = a.hospital_unit.value_or("");
      ic.TrelvoAccountByName[name] = std::move(entry);
    }
    ic.Username = im.username.value_or("");
    ic.Password = im.password.value_or("");
    ic.BaseAPIEndpoint = im.base_api_endpoint.value_or("");
    ic.ListenAddress = im.listen_address.value_or("");
    ic.PollRangeInDays = im.poll_range_in_days.value_or(0);
    ic.PollMaxRangeInDays = im.poll_max_range_in_days.value_or(0);
    ic.PollDelayInMilliseconds = Coalesce<int64_t>(im.poll_delay_in_milliseconds.value_or(0), 1000);
    ic.ExternalSystemIdentifier = Coalesce(im.external_system_identifier.value_or(""), std::string("trelvo"));
    if (im.allowed_peers) {
      ic.allowed_peers.emplace();
      for (const auto& text : *im.allowed_peers) {
        auto prefix = util::IPPrefix::Parse(text);
        if (!prefix) {
          throw errors::Errorf("config: imedone.allowed_peers: {} is not an IP address or CIDR range",
                               util::Quote(text));
        }
        ic.allowed_peers->push_back(*prefix);
      }
    }
    cfg->imedone = std::move(ic);
  }

  // 11. Platform patient ids.
  std::string patient_authority = file.trelvo.patient_identity_assigning_authority.value_or("");
  cfg->trelvoPatientIdAuthority = patient_authority.empty() ? api_adapter::patient::DefaultTrelvoAuthority
                                                            : AssigningAuthority::FromString(patient_authority);

  // 12. Encounter switches.
  if (file.encounter) {
    const v1::Encounter& e = *file.encounter;
    EncounterConfig& ec = cfg->encounterConfig;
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

  // 13. Log format, exact and lower case.
  std::string format = file.trelvo.log_format.value_or("");
  if (format == "json") {
    cfg->LogJSON = true;
  } else if (!format.empty() && format != "text") {
    throw errors::Errorf("invalid log format: {} (supported values are json, text)", format);
  }

  // 14. Appointment authorities.
  cfg->appointmentsNamespace = AssigningAuthority::FromString(file.trelvo.appointments_namespace.value_or(""));
  cfg->appointmentsExternalNamespace =
      AssigningAuthority::FromString(file.trelvo.appointments_external_namespace.value_or(""));

  // 15. Mappings.
  if (file.mappings) {
    for (const auto& row : file.mappings->external_patient_authority_systems) {
      cfg->mappings.externalPatientAuthoritySystems.push_back(
          {AssigningAuthority::FromString(row.authority.value_or("")), row.system.value_or("")});
    }
    for (const auto& row : file.mappings->resource_types) {
      cfg->mappings.resourceTypes[row.xref.value_or("")] = row.type.value_or("");
    }
  }

  // 16. As written.
  cfg->LogFilePath = file.trelvo.log_file.value_or("");
  cfg->LogFileCount = file.trelvo.log_file_backups;
  cfg->stateFilePath = file.trelvo.state_file;
  return cfg;
}

}  // namespace

std::shared_ptr<const Config> FromV1(const v1::Config& file) { return Resolve(file); }

std::shared_ptr<const Config> LoadFile(const std::string& path) {
  auto file = varnelconfig::ReadToml<v1::Config>(path);
  auto cfg = Resolve(file);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    cfg->load_warnings.push_back(
        fmt::format("config: configuration file {} can be read by group or others (mode {:04o}) and holds "
                    "passwords; restrict it to its owner (chmod 600)",
                    util::Quote(path), st.st_mode & 07777));
  }
  return cfg;
}

std::string Config::TrelvoStateFilePath() const { return stateFilePath.value_or(std::string(defaultStateFile)); }

std::optional<std::chrono::seconds> Config::PollingInterval() const {
  if (pollingInterval.count() == 0) return std::nullopt;
  return pollingInterval;
}

hl7::authority::IdentifierAuthorities Config::identifierAuthorities() const {
  hl7::authority::IdentifierAuthorities a;
  a.ExternalPatientAuthoritySystems = mappings.externalPatientAuthoritySystems;
  a.TrelvoPatientIdAuthority = trelvoPatientIdAuthority;
  a.TrelvoAppointmentAuthority = appointmentsNamespace;
  a.ExternalAppointmentAuthority.Authority = appointmentsExternalNamespace;
  if (imedone) {
    a.ExternalAppointmentAuthority.Prefix =
        ::varnel::hl7::xrefPrefix::XrefPrefix::New(imedone->ExternalSystemIdentifier);
  }
  return a;
}

std::unordered_map<std::string, mllpConnectionConfigWithDefaults> Config::connectionsWithDefaults() const {
  std::shared_ptr<const Config> self = shared_from_this();
  std::unordered_map<std::string, mllpConnectionConfigWithDefaults> out;
  for (const auto& [name, conn] : mllpConnections) out[name] = mllpConnectionConfigWithDefaults{conn, self};
  return out;
}

void Config::LogLoadWarnings() const {
  for (const auto& w : load_warnings) util::logging::LogWarn(w);
}

std::pair<bool, ListenerConfiguration> mllpConnectionConfigWithDefaults::ListenerConfiguration() const {
  config::ListenerConfiguration l;
  l.listenAddress = connection.listenAddress;
  l.receivingApplication = connection.receivingApplication;
  l.receivingFacility = connection.receivingFacility;
  l.defaults = defaults;
  l.tlsConfig = connection.listenerTLSConfig;
  const listener& shared = defaults->defaultListenerConfiguration;
  l.patientMergingA40enabled = shared.PatientMergingA40Enabled;
  l.automaticPatientClaiming = shared.AutomaticPatientClaiming;
  l.automaticDocumentSharingEnabled = shared.AutomaticDocumentSharingEnabled;
  return {!l.listenAddress.empty(), std::move(l)};
}

std::pair<bool, SenderConfiguration> mllpConnectionConfigWithDefaults::SenderConfiguration() const {
  config::SenderConfiguration s;
  s.peerAddress = connection.peerAddress;
  s.receivingApplication = connection.receivingApplication;
  s.receivingFacility = connection.receivingFacility;
  s.defaults = defaults;
  s.mdmOutRequiresEncounter = defaults->defaultSenderConfiguration.MDMOutRequiresEncounter;
  s.patientIdentityAssigningAuthority = defaults->trelvoPatientIdAuthority;
  s.usePublicAppointmentId = defaults->defaultSenderConfiguration.UsePublicAppointmentId;
  s.resourceTypesMapping = defaults->mappings.resourceTypes;
  s.tlsConfig = connection.senderTLSConfig;
  return {!s.peerAddress.empty(), std::move(s)};
}

const EncounterConfig& ListenerConfiguration::EncounterConfiguration() const { return defaults->encounterConfig; }

hl7::authority::IdentifierAuthorities ListenerConfiguration::IdentifierAuthorities() const {
  return defaults->identifierAuthorities();
}

hl7::writer::Encoder SenderConfiguration::Encoder() const {
  return hl7::writer::Encoder{hl7::writer::DefaultDelimiters, defaults->defaultSenderConfiguration.Charset};
}

bool SenderConfiguration::IgnorePeerErrors() const { return defaults->ignorePeerErrors; }

hl7::authority::IdentifierAuthorities SenderConfiguration::IdentifierAuthorities() const {
  return defaults->identifierAuthorities();
}

hl7::msh::Configuration SenderConfiguration::MSHFactory(const Field& sendingFacility) const {
  const sender& s = defaults->defaultSenderConfiguration;
  hl7::msh::Configuration c;
  c.Version = Coalesce(s.HL7Version, std::string("2.5"));
  c.SendingApplication = FirstField({&s.SendingApplication}, TextField("trelvo-varnel"));
  c.SendingFacility = FirstField({&sendingFacility, &s.SendingFacility}, TextField("trelvo"));
  c.ReceivingApplication = FirstField({&receivingApplication, &s.ReceivingApplication}, TextField(""));
  c.ReceivingFacility = FirstField({&receivingFacility, &s.ReceivingFacility}, TextField(""));
  c.PrincipalLanguage = s.PrincipalLanguage;
  return c;
}

std::chrono::nanoseconds SenderConfiguration::MessageTimeoutWithDefault(std::chrono::nanoseconds fallback) const {
  const auto& secs = defaults->defaultSenderConfiguration.MessageTimeoutSeconds;
  if (!secs) return fallback;
  return std::chrono::seconds(*secs);
}

}  // namespace varnel::cmd::varnel::config
