// The authority of platform patient ids when the configuration names none.
#pragma once

#include "hl7/authority/authority.h"

namespace varnel::api_adapter::patient {

// Empty namespace, the platform's public web host as universal id, "DNS".
inline const hl7::authority::AssigningAuthority DefaultTrelvoAuthority{"", "app.trelvo.com", "DNS"};

}  // namespace varnel::api_adapter::patient
