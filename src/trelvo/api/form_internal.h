// The reading of a form's XML and the query of a forms listing, kept inside
// the platform client.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "trelvo/api/form.h"

namespace varnel::trelvo::api {

// The values of a form's XML: the root's child elements are sections, a
// section's child elements are grids; a grid with child elements gives one
// value per child (its local name → its character data), a grid without
// gives its own local name → its character data; a later value replaces an
// earlier one of the same name.
FormValues ReadFormValues(std::string_view xml);

// The listing's reference: kGetFormsPath, "?" and the form-encoded query
// with its keys sorted: "fields[form]" = the field names joined by ","
// (defaultFormFields when none are given) and "filter[name]" = value for
// each filter.
std::string FormsURI(const std::map<std::string, std::string>& filters, const std::vector<std::string>& fields);

}  // namespace varnel::trelvo::api
