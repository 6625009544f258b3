// The platform's forms: the form record, the list answers of the forms
// endpoints, the query of a form listing, and the decryption of a form's
// XML into its values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelvo/api/encryption.h"
#include "trelvo/api/patient.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/json/json.h"
#include "util/time.h"

namespace varnel::trelvo::api {

inline constexpr std::string_view kGetFormTemplate = "api/forms/v1/forms/{id}";
// The path of a listing; FormsURI adds the query.
inline constexpr std::string_view kGetFormsPath = "api/forms/v1/forms";
inline constexpr std::string_view kUpdateFormAccountingStatusTemplate = "forms/forms/{id}";

inline const Error ErrFormNotFound{errors::kSentinel, "form not found"};

// The attribute names asked for when a listing names none.
inline constexpr std::array<std::string_view, 13> defaultFormFields = {
    "id",
    "data",
    "created_at",
    "updated_at",
    "cancelled_at",
    "state",
    "accounting_state",
    "accounting_state_display_name",
    "title",
    "form_type_versioned_id",
    "form_type_name",
    "lock_version",
    "patient_id",
};

struct DecryptedForm;

// A form; every key is left out when empty except "lock_version" and
// "patient_id".
struct Form {
  Identifier ID;
  std::string EncryptedData;  // "data": the encrypted text of the form's XML
  std::optional<util::Time> CreatedAt;
  std::optional<util::Time> UpdatedAt;
  std::optional<util::Time> CancelledAt;
  std::string State;
  std::string AccountingState;
  std::string AccountingStateDisplayName;
  std::string Title;
  std::string FormTypeVersionedId;
  std::string FormTypeName;
  int64_t LockVersion = 0;
  Identifier PatientId;

  // "cancelled_at" is present and not the zero time.
  bool IsDeleted() const;
  // Decrypts "data" (fetching missing keys through the decrypter) and reads
  // its XML into the values. An XML failure gives "api/form: error decoding
  // form data xml"; the decrypted text is never part of an error.
  DecryptedForm Decrypt(const util::Context& ctx, Decrypter& decrypter) const;

  friend bool operator==(const Form&, const Form&) = default;
};

void from_json(const util::json::Json& j, Form& f);
void to_json(util::json::Json& j, const Form& f);

// The values of a form: element name → text.
using FormValues = std::map<std::string, std::string>;

struct DecryptedForm : Form {
  FormValues DecryptedData;
};

// An item of a forms answer; ToForm gives the attributes with the item's id.
struct FormItem {
  Identifier id;
  std::string type;
  Form attributes;

  Form ToForm() const;
};

void from_json(const util::json::Json& j, FormItem& i);

struct FormsMeta {
  std::optional<int64_t> per_page;
  std::optional<int64_t> total;
  std::optional<int64_t> current_page;
};

void from_json(const util::json::Json& j, FormsMeta& m);

// The answer of the forms endpoints: {"data": [...], "meta": {...}}.
struct FormsResponse {
  std::vector<FormItem> data;
  FormsMeta meta;

  // The forms in the answer's order.
  std::vector<Form> Forms() const;
  // The first form; ErrFormNotFound when there is none.
  Form First() const;
};

void from_json(const util::json::Json& j, FormsResponse& r);

// Body of the accounting state update: {"root": {"accounting_state",
// "description", "lock_version"}}, the lock version being the form's.
struct FormAccountingStatusUpdate {
  std::string accounting_state;
  std::string description;
  int64_t lock_version = 0;
};

void to_json(util::json::Json& j, const FormAccountingStatusUpdate& u);

}  // namespace varnel::trelvo::api
