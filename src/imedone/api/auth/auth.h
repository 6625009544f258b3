// The session login of iMedOne's web services: every request carries the
// session id of a login in the header "SecurityID"; the login is renewed
// when the session time-out that iMedOne named has passed.
#pragma once

#include <memory>
#include <string>

#include "quessa/auth/auth.h"
#include "util/clock.h"
#include "util/json/json.h"

namespace varnel::imedone::api::auth {

// The login body; every member is always written.
struct Credentials {
  std::string Username;
  std::string Password;
  std::string HospitalUnit;
};
void to_json(util::json::Json& j, const Credentials& c);

using SessionAuth = quessa::auth::Auth<std::string>;

// A refresher that logs in at the base address with the credentials and
// sets "SecurityID" on every request. The clock times the session.
std::shared_ptr<SessionAuth> NewAuth(std::string baseAddress, Credentials credentials,
                                     const util::Clock& clock = util::System());

// One login: posts the credentials to the base address text with
// "/API/Authentication.svc/LoginInAppServer" appended, and returns the
// session id with its expiry (the start time plus the session time-out).
quessa::auth::Refreshed<std::string> Login(const util::Context& ctx, util::rest::HTTPClient& client,
                                           const std::string& userAgent, const std::string& baseAddress,
                                           const Credentials& credentials, const util::Clock& clock);

}  // namespace varnel::imedone::api::auth
