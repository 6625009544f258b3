// The form operations of a signed-in account.
#include "trelvo/api/api.h"
#include "trelvo/api/form.h"
#include "trelvo/api/form_internal.h"

namespace varnel::trelvo::api {

Form AuthenticatedTrelvoAPI::GetForm(const Context& ctx, const Identifier& formID) {
  return getJSON<FormsResponse>(ctx, kGetFormTemplate, {{"id", pathValue("form id", formID.String())}}).First();
}

std::vector<Form> AuthenticatedTrelvoAPI::GetForms(const Context& ctx,
                                                   const std::map<std::string, std::string>& filters,
                                                   const std::vector<std::string>& fields) {
  // The query is written out in full (form-encoded, keys sorted) and holds
  // no template expression.
  return getJSON<FormsResponse>(ctx, FormsURI(filters, fields)).Forms();
}

void AuthenticatedTrelvoAPI::UpdateFormAccountingStatus(const Context& ctx, const Form& form,
                                                        const std::string& accountingState,
                                                        const std::string& description) {
  putIgnoringAnswer(ctx, kUpdateFormAccountingStatusTemplate, {{"id", pathValue("form id", form.ID.String())}},
                    FormAccountingStatusUpdate{accountingState, description, form.LockVersion});
}

}  // namespace varnel::trelvo::api
