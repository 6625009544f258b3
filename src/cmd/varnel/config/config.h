// The runtime configuration of the service: the configuration file read
// strictly, validated and resolved once at start-up into platform accounts,
// MLLP connections with their listener and sender settings, the iMedOne
// settings, identifier authorities and mappings, the encounter switches and
// the logging and state-file settings. Built once, then only read, by any
// number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api-adapter/encounter/encounter_config.h"
#include "hl7/authority/authority.h"
#include "hl7/charset/charset.h"
#include "hl7/message.h"
#include "hl7/mllp/tls.h"
#include "hl7/msh/msh.h"
#include "hl7/resource/resource.h"
#include "hl7/writer/writer.h"
#include "util/ipnet.h"
#include "util/time.h"

namespace varnel::cmd::varnel::config {

namespace v1 {
struct Config;
}

using api_adapter::encounter::EncounterConfig;
using hl7::Field;
using hl7::authority::AssigningAuthority;
using hl7::authority::AuthoritySystem;

// The platform's public API base address, the last choice of a listed
// account's endpoint.
inline constexpr std::string_view defaultAPIEndpoint = "https://app.trelvo.com/api/";
inline constexpr std::string_view defaultStateFile = "varnel-state.json";
// The request time-out of an account that configures none.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{10};

// The shared `mllp.sender` values.
struct sender {
  hl7::charset::Encoding Charset = hl7::charset::Iso8859_1;
  std::string HL7Version;  // empty when left out
  Field ReceivingApplication;
  Field ReceivingFacility;
  Field SendingApplication;
  Field SendingFacility;
  std::optional<int64_t> MessageTimeoutSeconds;
  bool MDMOutRequiresEncounter = true;
  hl7::msh::ISO639Code PrincipalLanguage = "de-DE";
  bool UsePublicAppointmentId = false;
};

// The shared `mllp.listener` switches.
struct listener {
  bool PatientMergingA40Enabled = false;
  bool AutomaticPatientClaiming = false;
  bool AutomaticDocumentSharingEnabled = false;
};

// One resolved platform account. Holds its password: never log it.
struct TrelvoAccount {
  std::string name;  // also its state-file scope
  std::string username;
  std::string password;
  std::string endpoint;
  Field hl7_facility;  // matched against MSH-6 in, sent as MSH-4 out
  bool AppointmentsPollingEnabled = true;
  bool PatientsPollingEnabled = true;
  bool MedicalRecordsPollingEnabled = false;
  std::optional<std::chrono::seconds> requestTimeout;
  int64_t maxRetries = 0;  // 0: no count limit

  const std::string& Name() const { return name; }
  // The configured time-out, or kDefaultRequestTimeout.
  std::chrono::seconds RequestTimeout() const { return requestTimeout.value_or(kDefaultRequestTimeout); }
};

// One MLLP connection.
struct mllpConnectionConfig {
  std::string name;
  std::string listenAddress;
  std::string peerAddress;
  Field receivingApplication;
  Field receivingFacility;
  std::vector<TrelvoAccount> accounts;                              // by user name, then account name
  std::shared_ptr<const hl7::mllp::TLSSettings> senderTLSConfig;    // null: plain TCP
  std::shared_ptr<const hl7::mllp::TLSSettings> listenerTLSConfig;  // null: plain TCP
};

// One platform account of the iMedOne integration.
struct IMedOneTrelvoAccount {
  TrelvoAccount account;
  std::vector<std::string> AppointmentTypes;  // file order
  std::string HospitalUnit;
};

// The resolved `imedone` section. Holds the iMedOne password: never log it.
struct IMedOneConnectionConfig {
  std::unordered_map<std::string, IMedOneTrelvoAccount> TrelvoAccountByName;
  std::string Username;
  std::string Password;
  std::string BaseAPIEndpoint;
  std::string ListenAddress;
  std::string ExternalSystemIdentifier;  // never empty ("trelvo")
  int64_t PollRangeInDays = 0;
  int64_t PollMaxRangeInDays = 0;
  int64_t PollDelayInMilliseconds = 1000;
  std::string PatientIdentifierSystem;
  // The peers allowed to call the webhook server; absent when
  // `allowed_peers` is left out (no restriction by address), an empty list
  // admits nobody.
  std::optional<std::vector<util::IPPrefix>> allowed_peers;
};

class Config;

// The incoming settings of one connection.
struct ListenerConfiguration {
  std::string listenAddress;
  Field receivingApplication;
  Field receivingFacility;
  std::shared_ptr<const Config> defaults;
  std::shared_ptr<const hl7::mllp::TLSSettings> tlsConfig;
  bool patientMergingA40enabled = false;
  bool automaticPatientClaiming = false;
  bool automaticDocumentSharingEnabled = false;

  bool AutomaticDocumentSharingEnabled() const { return automaticDocumentSharingEnabled; }
  bool AutomaticPatientClaiming() const { return automaticPatientClaiming; }
  const EncounterConfig& EncounterConfiguration() const;
  hl7::authority::IdentifierAuthorities IdentifierAuthorities() const;
  util::Zone Location() const { return util::Zone::Local(); }
  bool PatientMergingEnabled() const { return patientMergingA40enabled; }
  const std::string& ListenAddress() const { return listenAddress; }
  const std::shared_ptr<const hl7::mllp::TLSSettings>& TLSConfig() const { return tlsConfig; }
};

// The outgoing settings of one connection.
struct SenderConfiguration {
  std::string peerAddress;
  Field receivingApplication;
  Field receivingFacility;
  std::shared_ptr<const Config> defaults;
  bool mdmOutRequiresEncounter = true;
  AssigningAuthority patientIdentityAssigningAuthority;
  bool usePublicAppointmentId = false;
  hl7::resource::ResourceTypeMapping resourceTypesMapping;
  std::shared_ptr<const hl7::mllp::TLSSettings> tlsConfig;

  const std::string& PeerAddress() const { return peerAddress; }
  const std::shared_ptr<const hl7::mllp::TLSSettings>& TLSConfig() const { return tlsConfig; }
  // Default delimiters and the configured character set.
  hl7::writer::Encoder Encoder() const;
  bool IgnorePeerErrors() const;
  bool MDMOutRequiresEncounter() const { return mdmOutRequiresEncounter; }
  bool UsePublicAppointmentId() const { return usePublicAppointmentId; }
  const hl7::resource::ResourceTypeMapping& ResourceTypesMapping() const { return resourceTypesMapping; }
  hl7::authority::IdentifierAuthorities IdentifierAuthorities() const;
  util::Zone Location() const { return util::Zone::Local(); }
  // The header settings of an outgoing message of an account: each value
  // the first candidate that holds a repetition (see the configuration
  // file's description), clock and message ids left to the MSH defaults.
  hl7::msh::Configuration MSHFactory(const Field& sendingFacility) const;
  // `acknowledge_timeout_seconds`, or the given duration when left out.
  std::chrono::nanoseconds MessageTimeoutWithDefault(std::chrono::nanoseconds fallback) const;
};

// A connection together with the whole configuration as its defaults.
struct mllpConnectionConfigWithDefaults {
  mllpConnectionConfig connection;
  std::shared_ptr<const Config> defaults;

  // Enabled when the listen address is not empty.
  std::pair<bool, config::ListenerConfiguration> ListenerConfiguration() const;
  // Enabled when the peer address is not empty.
  std::pair<bool, config::SenderConfiguration> SenderConfiguration() const;
};

struct Mappings {
  std::vector<AuthoritySystem> externalPatientAuthoritySystems;  // file order
  hl7::resource::ResourceTypeMapping resourceTypes;
};

class Config : public std::enable_shared_from_this<Config> {
 public:
  sender defaultSenderConfiguration;
  listener defaultListenerConfiguration;
  std::optional<std::string> stateFilePath;
  std::string LogFilePath;
  bool LogJSON = false;
  std::optional<int64_t> LogFileCount;
  std::chrono::seconds pollingInterval{0};
  AssigningAuthority appointmentsNamespace;
  AssigningAuthority appointmentsExternalNamespace;
  bool ignorePeerErrors = false;
  std::unordered_map<std::string, mllpConnectionConfig> mllpConnections;
  std::optional<IMedOneConnectionConfig> imedone;
  Mappings mappings;
  AssigningAuthority trelvoPatientIdAuthority;
  EncounterConfig encounterConfig;
  // What loading found worth a warning (a configuration file that others
  // can read); logged by LogLoadWarnings once logging is set up.
  std::vector<std::string> load_warnings;

  // `state_file` when present (even when empty), else defaultStateFile.
  std::string TrelvoStateFilePath() const;
  // The polling interval, none when not configured.
  std::optional<std::chrono::seconds> PollingInterval() const;
  const EncounterConfig& EncounterConfiguration() const { return encounterConfig; }
  // None without an `imedone` section.
  const IMedOneConnectionConfig* IMedOneConfiguration() const { return imedone ? &*imedone : nullptr; }
  // Every connection paired with this configuration. The configuration
  // must be owned by a shared_ptr (as LoadFile and FromV1 give it).
  std::unordered_map<std::string, mllpConnectionConfigWithDefaults> connectionsWithDefaults() const;
  // The authorities that listener and sender settings hand to the
  // conversions.
  hl7::authority::IdentifierAuthorities identifierAuthorities() const;
  // Logs each load warning at warning level through the process-wide
  // logger.
  void LogLoadWarnings() const;
};

// Validates and resolves a decoded file. Throws the first failure.
std::shared_ptr<const Config> FromV1(const v1::Config& file);

// Reads the file strictly and resolves it; errors of either step are thrown
// unchanged. A file that group or others may read gives a load warning.
std::shared_ptr<const Config> LoadFile(const std::string& path);

}  // namespace varnel::cmd::varnel::config
