#include "imedone/api/auth/auth.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "util/quote.h"
#include "util/rest/mask.h"
#include "util/urlutil/urlutil.h"

namespace varnel::imedone::api::auth {

namespace json = util::json;
namespace rest = util::rest;

void to_json(json::Json& j, const Credentials& c) {
  j = json::Json::object();
  json::Put(j, "UserName", c.Username);
  json::Put(j, "Password", c.Password);
  json::Put(j, "HospitalUnit", c.HospitalUnit);
}

namespace {

constexpr std::string_view kLoginPath = "/API/Authentication.svc/LoginInAppServer";

// How much of a refused login's reply goes into the error text: enough to
// see what iMedOne said, not a whole error page in every log line.
constexpr size_t kMaxBodyInError = 256;

// A session time-out beyond this many minutes (about a century) is taken as
// this long, so the expiry stays within the range of the time type.
constexpr int64_t kMaxSessionTimeoutMinutes = int64_t{100} * 366 * 24 * 60;

struct loginResponseBody {
  std::string SessionID;
  int64_t SessionTimeoutMinutes = 0;
};

void from_json(const json::Json& j, loginResponseBody& r) {
  json::ReadMember(j, "SessionID", r.SessionID);
  json::ReadMember(j, "SessionTimeout", r.SessionTimeoutMinutes);
}

// The reply as it may appear in an error text: session ids and passwords
// masked, cut to its first bytes, quoted.
std::string BodyForError(std::string_view body) {
  std::string masked = rest::MaskJSONMembers(body);
  if (masked.size() > kMaxBodyInError) masked.resize(kMaxBodyInError);
  return util::Quote(masked);
}

}  // namespace

quessa::auth::Refreshed<std::string> Login(const util::Context& ctx, rest::HTTPClient& client,
                                           const std::string& userAgent, const std::string& baseAddress,
                                           const Credentials& credentials, const util::Clock& clock) {
  const util::Time start = clock.Now();

  // Appended as text, not resolved: iMedOne's login lives below the base
  // address, whatever the base ends in.
  std::string url = baseAddress + std::string(kLoginPath);
  util::urlutil::Parse(url);

  rest::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.header.Set("Content-Type", "application/json");
  if (!userAgent.empty()) request.header.Set("User-Agent", userAgent);
  request.body = json::Encode(credentials);

  // Sent once, without the REST client's retries. The HTTP client follows
  // no redirect to another scheme, host or port, so the password stays
  // with the configured address.
  rest::Response response = client.Do(ctx, request);

  if (response.status_code != 200) {
    throw errors::Errorf("request unsuccessful: status: {}, body: {}", response.status, BodyForError(response.body));
  }

  loginResponseBody reply;
  try {
    json::Decode(response.body, reply);
  } catch (const Error& e) {
    throw errors::WithCause(
        fmt::format("failed to unmarshal token response {}: {}", BodyForError(response.body), e.Text()), e);
  }
  if (reply.SessionID.empty()) throw Error("session ID is not set");
  if (reply.SessionTimeoutMinutes == 0) throw Error("session timeout is not set");

  const int64_t minutes = std::min(reply.SessionTimeoutMinutes, kMaxSessionTimeoutMinutes);
  return {std::move(reply.SessionID), start.Add(std::chrono::minutes(minutes))};
}

std::shared_ptr<SessionAuth> NewAuth(std::string baseAddress, Credentials credentials, const util::Clock& clock) {
  auto refresh = [base = std::move(baseAddress), creds = std::move(credentials), &clock](
                     const util::Context& ctx, rest::HTTPClient& client, const std::string& userAgent) {
    return Login(ctx, client, userAgent, base, creds, clock);
  };
  auto authorize = [](rest::Request& request, const std::string& sessionID) {
    request.header.Set("SecurityID", sessionID);
  };
  return std::make_shared<SessionAuth>(std::move(refresh), std::move(authorize), clock);
}

}  // namespace varnel::imedone::api::auth
