/*
 * Converts forms between JSON and records, decrypts their XML into a flat name-to-text map and
 * builds the query of a listing. An answer is read into items, and Forms or First turn these into
 * records that carry the item's id. Decrypt then takes such a record, gets the plain text through
 * the decrypter and passes it to ReadFormValues. The functions keep no shared state, so each
 * result depends on its arguments and, for decryption, on the decrypter.
 */
#include "trelvo/api/form.h"
#include "trelvo/api/form_internal.h"

#include <pugixml.hpp>

#include <fmt/format.h>

#include "util/json/time.h"

namespace varnel::trelvo::api {

using util::json::Json;
using util::json::Put;
using util::json::PutOmitEmpty;
using util::json::ReadMember;

// A missing date and a zero date both mean that the form was not cancelled.
bool Form::IsDeleted() const { return CancelledAt.has_value() && !CancelledAt->IsZero(); }

// These thirteen keys are the names in defaultFormFields. A key added here has to be added there
// too, or a listing without explicit fields will not ask for it.
void from_json(const Json& j, Form& f) {
  ReadMember(j, "id", f.ID);
  ReadMember(j, "data", f.EncryptedData);
  ReadMember(j, "created_at", f.CreatedAt);
  ReadMember(j, "updated_at", f.UpdatedAt);
  ReadMember(j, "cancelled_at", f.CancelledAt);
  ReadMember(j, "state", f.State);
  ReadMember(j, "accounting_state", f.AccountingState);
  ReadMember(j, "accounting_state_display_name", f.AccountingStateDisplayName);
  ReadMember(j, "title", f.Title);
  ReadMember(j, "form_type_versioned_id", f.FormTypeVersionedId);
  ReadMember(j, "form_type_name", f.FormTypeName);
  ReadMember(j, "lock_version", f.LockVersion);
  ReadMember(j, "patient_id", f.PatientId);
}

void to_json(Json& j, const Form& f) {
  j = Json::object();
  PutOmitEmpty(j, "id", f.ID);
  PutOmitEmpty(j, "data", f.EncryptedData);
  PutOmitEmpty(j, "created_at", f.CreatedAt);
  PutOmitEmpty(j, "updated_at", f.UpdatedAt);
  PutOmitEmpty(j, "cancelled_at", f.CancelledAt);
  PutOmitEmpty(j, "state", f.State);
  PutOmitEmpty(j, "accounting_state", f.AccountingState);
  PutOmitEmpty(j, "accounting_state_display_name", f.AccountingStateDisplayName);
  PutOmitEmpty(j, "title", f.Title);
  PutOmitEmpty(j, "form_type_versioned_id", f.FormTypeVersionedId);
  PutOmitEmpty(j, "form_type_name", f.FormTypeName);
  // Zero is a real lock version, so it is written rather than left out as empty.
  Put(j, "lock_version", f.LockVersion);
  Put(j, "patient_id", f.PatientId);
}

// ---- Form XML ----

namespace {

// Drops a namespace prefix, so "f:name" gives "name". The view points into the parsed document and
// must be copied before that document goes away.
std::string_view LocalName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

// The text directly inside an element (not that of its child elements).
std::string CharData(const pugi::xml_node& node) {
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    // Text may be split into several nodes by child elements, comments or CDATA, so the pieces are
    // joined: "ab<x/>cd" gives "abcd".
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

bool HasChildElements(const pugi::xml_node& node) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

}  // namespace

// Values sit two or three levels below the root's own level of nesting:
// <form><s><g><name>Ann</name></g><note>hi</note></s></form> gives name = "Ann" and note = "hi".
// Section names, and the names of grids that have child elements, do not appear in the result.
FormValues ReadFormValues(std::string_view xml) {
  pugi::xml_document doc;
  // White space is character data too: a grid may hold only blanks.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  const pugi::xml_node root = doc.document_element();
  if (!parsed || root.empty()) {
    // The parser's description and offset carry none of the text.
    const Error cause = parsed ? Error("xml: no root element")
                               : errors::Errorf("xml: {} at offset {}", parsed.description(), parsed.offset);
    throw errors::WithCause("api/form: error decoding form data xml", cause);
  }
  FormValues values;
  for (const pugi::xml_node& section : root.children()) {
    // White space is kept by the parse options, so blank text nodes lie between the elements and
    // have to be skipped at each level.
    if (section.type() != pugi::node_element) continue;
    for (const pugi::xml_node& grid : section.children()) {
      if (grid.type() != pugi::node_element) continue;
      // A grid without child elements is itself a value; blanks or comments inside it do not
      // change that.
      if (!HasChildElements(grid)) {
        values[std::string(LocalName(grid))] = CharData(grid);
        continue;
      }
      for (const pugi::xml_node& value : grid.children()) {
        // The map is flat across the whole form, so when a name occurs again the later text
        // replaces the earlier one. Elements nested deeper than this are not read.
        if (value.type() == pugi::node_element) values[std::string(LocalName(value))] = CharData(value);
      }
    }
  }
  return values;
}

DecryptedForm Form::Decrypt(const util::Context& ctx, Decrypter& decrypter) const {
  const ferrox::Bytes plain = decrypter.DecryptWithKeyLoading(ctx, EncryptedData, decrypter);
  DecryptedForm out;
  // Assigns only the base part, so the result keeps all form fields, the encrypted text included,
  // next to the values.
  static_cast<Form&>(out) = *this;
  out.DecryptedData = ReadFormValues(ferrox::AsText(plain));
  return out;
}

// ---- Answers and queries ----

Form FormItem::ToForm() const {
  Form f = attributes;
  // The id of the item replaces whatever id the attributes brought along, so this must follow the
  // copy.
  f.ID = id;
  return f;
}

void from_json(const Json& j, FormItem& i) {
  ReadMember(j, "id", i.id);
  ReadMember(j, "type", i.type);
  ReadMember(j, "attributes", i.attributes);
}

void from_json(const Json& j, FormsMeta& m) {
  ReadMember(j, "per_page", m.per_page);
  ReadMember(j, "total", m.total);
  ReadMember(j, "current_page", m.current_page);
}

void from_json(const Json& j, FormsResponse& r) {
  ReadMember(j, "data", r.data);
  ReadMember(j, "meta", r.meta);
}

std::vector<Form> FormsResponse::Forms() const {
  std::vector<Form> forms;
  forms.reserve(data.size());
  for (const auto& item : data) forms.push_back(item.ToForm());
  return forms;
}

Form FormsResponse::First() const {
  if (data.empty()) throw ErrFormNotFound;
  return data.front().ToForm();
}

namespace {

// Form encoding of a query key or value: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX".
std::string FormEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Bytes above 127 may be negative as plain char; the unsigned value gives two hex digits per
    // byte, so a UTF-8 "é" becomes "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

std::string FormsURI(const std::map<std::string, std::string>& filters, const std::vector<std::string>& fields) {
  // The sorted map gives equal arguments the same URI. With the filter state = open and the fields
  // id and title, the query is "fields%5Bform%5D=id%2Ctitle&filter%5Bstate%5D=open".
  std::map<std::string, std::string> query;
  std::string names;
  if (fields.empty()) {
    for (auto f : defaultFormFields) names += (names.empty() ? "" : ",") + std::string(f);
  } else {
    for (const auto& f : fields) names += (names.empty() ? "" : ",") + f;
  }
  query["fields[form]"] = std::move(names);
  for (const auto& [name, value] : filters) query["filter[" + name + "]"] = value;

  std::string uri(kGetFormsPath);
  char sep = '?';
  // The field list is always in the query, so the "?" is never left out; each later pair is joined
  // with "&".
  for (const auto& [key, value] : query) {
    uri += sep;
    uri += FormEscape(key);
    uri += '=';
    uri += FormEscape(value);
    sep = '&';
  }
  return uri;
}

// All three members are written even when empty or zero, so an empty description is still sent.
void to_json(Json& j, const FormAccountingStatusUpdate& u) {
  Json root = Json::object();
  Put(root, "accounting_state", u.accounting_state);
  Put(root, "description", u.description);
  Put(root, "lock_version", u.lock_version);
  j = Json::object();
  j["root"] = std::move(root);
}

}  // namespace varnel::trelvo::api
