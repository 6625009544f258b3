// The state store: per platform account, the indexes of the change feeds,
// their error forms and the account's access token, kept in one JSON file
// that every change rewrites as a whole.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace varnel::util::persistence {

class ScopedState;

// The store behind State and ScopedState. Every operation is safe to call
// from any thread; the changes throw varnel::Error when the file cannot be
// written (the change stays in memory and reaches the file with the next
// successful save).
class DataPersister : public std::enable_shared_from_this<DataPersister> {
 public:
  virtual ~DataPersister() = default;
  // The view of one scope; views with the same name share their entries.
  virtual ScopedState ScopedBy(std::string scope);
  // Removes the key (an absent key or scope is no error) and saves.
  virtual void DeleteValue(std::string_view scope, std::string_view key) = 0;
  virtual std::optional<std::string> GetValue(std::string_view scope, std::string_view key) = 0;
  // Sets the key, creating the scope when needed, and saves.
  virtual void SetValue(std::string_view scope, std::string_view key, std::string_view value) = 0;
};

// Moves an index: with is_error the next index is kept beside the index
// (key + "_error") and the index stays; otherwise the index moves and its
// error form is removed. Throws the error of the index's own write.
using UpdateIndexFunc = std::function<void(std::string_view next, bool is_error)>;

struct IndexHandle {
  // The stored index; "" when there is none.
  std::string index;
  UpdateIndexFunc update;
};

// An RSA private key (OpenSSL owns the material).
using RSAPrivateKey = std::shared_ptr<EVP_PKEY>;

// Registers a client key with the platform: takes the stored key id ("" for
// a key made just now) and the key, returns the id to store; throws on
// failure.
using RegisterClientKeyFunc =
    std::function<std::string(const std::string& stored_id, const RSAPrivateKey& key)>;

struct ClientKey {
  std::string id;
  RSAPrivateKey key;
};

// The view of the store for one account.
class ScopedState {
 public:
  ScopedState(std::string scope, std::shared_ptr<DataPersister> state)
      : scope_(std::move(scope)), state_(std::move(state)) {}

  const std::string& Scope() const { return scope_; }

  std::optional<std::string> GetAccessToken() const;
  void SetAccessToken(std::string_view token) const;

  IndexHandle WithEventAuditIndex() const { return WithIndexUsingKey("audit"); }
  IndexHandle WithPatientAuditIndex() const { return WithIndexUsingKey("patients"); }
  IndexHandle WithMedicalRecordAuditIndex() const { return WithIndexUsingKey("medical_records"); }
  IndexHandle WithAppointmentChangeIndex() const { return WithIndexUsingKey("appointment_changes"); }
  IndexHandle WithFormChangeIndex() const { return WithIndexUsingKey("form_changes"); }
  IndexHandle WithFormTypeChangeIndex() const { return WithIndexUsingKey("form_type_changes"); }
  IndexHandle WithFhirAppointmentUpdateIndex() const {
    return WithIndexUsingKey("fhir_appointment_update");
  }

  // Loads the account's client key (or makes a new 2048-bit one), has it
  // registered and stores the key with the id that registration returned.
  ClientKey WithClientKey(const RegisterClientKeyFunc& register_key) const;

 private:
  IndexHandle WithIndexUsingKey(std::string key) const;

  std::string scope_;
  std::shared_ptr<DataPersister> state_;
};

// The handle that the opener returns.
class State {
 public:
  explicit State(std::shared_ptr<DataPersister> persister) : persister_(std::move(persister)) {}

  ScopedState ScopedBy(std::string scope) const { return persister_->ScopedBy(std::move(scope)); }
  void DeleteValue(std::string_view scope, std::string_view key) const {
    persister_->DeleteValue(scope, key);
  }
  std::optional<std::string> GetValue(std::string_view scope, std::string_view key) const {
    return persister_->GetValue(scope, key);
  }
  void SetValue(std::string_view scope, std::string_view key, std::string_view value) const {
    persister_->SetValue(scope, key, value);
  }

 private:
  std::shared_ptr<DataPersister> persister_;
};

// Opens the state file at path (creating it when missing, migrating an old
// version) and rewrites it at once. An empty path gives a store that lives
// in memory only. Throws varnel::Error when the file cannot be read, does
// not decode, or cannot be written.
State NewJSONFileState(const std::string& path);

}  // namespace varnel::util::persistence
