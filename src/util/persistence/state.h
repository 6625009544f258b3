// The state store: per platform account, the indexes of the change feeds,
// their error forms and the account's access token, kept in one JSON file
// that every change rewrites as a whole.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace varnel::util::persistence {

class ScopedState;

// The store behind State and ScopedState. Every operation is safe to call
// from any thread; the changes throw varnel::Error when the file cannot be
// written (the change stays in memory and reaches the file with the next
// successful save).
class dataPersister : public std::enable_shared_from_this<dataPersister> {
 public:
  virtual ~dataPersister() = default;
  // The view of one scope; views with the same name share their entries.
  virtual ScopedState ScopedBy(std::string scope);
  // Removes the key (an absent key or scope is no error) and saves.
  virtual void deleteValue(std::string_view scope, std::string_view key) = 0;
  virtual std::optional<std::string> getValue(std::string_view scope, std::string_view key) = 0;
  // Sets the key, creating the scope when needed, and saves.
  virtual void setValue(std::string_view scope, std::string_view key, std::string_view value) = 0;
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
using RegisterClientKeyFunc = std::function<std::string(const std::string& stored_id, const RSAPrivateKey& key)>;

struct ClientKey {
  std::string id;
  RSAPrivateKey key;
};

// The view of the store for one account.
class ScopedState {
 public:
  ScopedState(std::string scope, std::shared_ptr<dataPersister> state)
      : scope_(std::move(scope)), state_(std::move(state)) {}

  const std::string& Scope() const { return scope_; }

  std::optional<std::string> GetAccessToken() const;
  void SetAccessToken(std::string_view token) const;

  IndexHandle WithEventAuditIndex() const { return withIndexUsingKey("audit"); }
  IndexHandle WithPatientAuditIndex() const { return withIndexUsingKey("patients"); }
  IndexHandle WithMedicalRecordAuditIndex() const { return withIndexUsingKey("medical_records"); }
  IndexHandle WithAppointmentChangeIndex() const { return withIndexUsingKey("appointment_changes"); }
  IndexHandle WithFormChangeIndex() const { return withIndexUsingKey("form_changes"); }
  IndexHandle WithFormTypeChangeIndex() const { return withIndexUsingKey("form_type_changes"); }
  IndexHandle WithFhirAppointmentUpdateIndex() const { return withIndexUsingKey("fhir_appointment_update"); }

  // Loads the account's client key (or makes a new 2048-bit one), has it
  // registered and stores the key with the id that registration returned.
  ClientKey WithClientKey(const RegisterClientKeyFunc& register_key) const;

 private:
  IndexHandle withIndexUsingKey(std::string key) const;

  std::string scope_;
  std::shared_ptr<dataPersister> state_;
};

// The handle that the opener returns.
class State {
 public:
  explicit State(std::shared_ptr<dataPersister> persister) : persister_(std::move(persister)) {}

  ScopedState ScopedBy(std::string scope) const { return persister_->ScopedBy(std::move(scope)); }
  void deleteValue(std::string_view scope, std::string_view key) const { persister_->deleteValue(scope, key); }
  std::optional<std::string> getValue(std::string_view scope, std::string_view key) const {
    return persister_->getValue(scope, key);
  }
  void setValue(std::string_view scope, std::string_view key, std::string_view value) const {
    persister_->setValue(scope, key, value);
  }

 private:
  std::shared_ptr<dataPersister> persister_;
};

// Opens the state file at path (creating it when missing, migrating an old
// version) and rewrites it at once. An empty path gives a store that lives
// in memory only. Throws varnel::Error when the file cannot be read, does
// not decode, or cannot be written.
State NewJSONFileState(const std::string& path);

}  // namespace varnel::util::persistence
