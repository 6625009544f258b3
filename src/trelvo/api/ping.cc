/*
 * Registers the integration for a practice and reports its state through pings. Registration sends
 * the token it is given and returns the one from the answer without storing it, while both pings
 * send the client's AccessToken member. The regular ping and the error report post the same
 * parameter type to the same endpoint; the report differs by its filled status and message.
 */
#include <algorithm>
#include <optional>

#include "trelvo/api/api.h"

namespace varnel::trelvo::api {

namespace {

constexpr const char* kRegistrationsTemplate = "api/third_party_integrations/v1/{practice}/registrations";
constexpr const char* kPingTemplate = "api/third_party_integrations/v1/{practice}/ping";

struct RegistrationAnswer {
  std::string access_token;
};
void from_json(const util::json::Json& j, RegistrationAnswer& answer) {
  util::json::ReadMember(j, "access_token", answer.access_token);
}

struct PingAnswer {
  std::optional<int64_t> ping_interval_seconds;
};
void from_json(const util::json::Json& j, PingAnswer& answer) {
  util::json::ReadMember(j, "ping_interval_seconds", answer.ping_interval_seconds);
}

}  // namespace

std::string AuthenticatedTrelvoAPI::RegisterInPlatform(const Context& ctx, std::string_view accessToken,
                                                       const ApplicationInfo& application) {
  ThirdPartyIntegrationParams params;
  params.third_party_integration = application;
  params.access_token = std::string(accessToken);
  return postJSON<RegistrationAnswer>(ctx, kRegistrationsTemplate, {{"practice", practiceID()}}, params).access_token;
}

PingResult AuthenticatedTrelvoAPI::RegistrationPing(const Context& ctx) {
  ThirdPartyIntegrationParams params;
  params.access_token = AccessToken;
  PingResult result;
  try {
    // An answer of 30 gives 30 seconds; 0, -5 or no value leaves the interval that PingResult
    // starts with.
    auto answer = postJSON<PingAnswer>(ctx, kPingTemplate, {{"practice", practiceID()}}, params);
    // An interval of 0 or less (a broken or hostile answer among them)
    // would make the pinger spin: it counts as none. A huge one is bounded
    // before it becomes a duration, which it would overflow.
    if (answer.ping_interval_seconds && *answer.ping_interval_seconds > 0) {
      result.interval =
          std::chrono::seconds(std::min<int64_t>(*answer.ping_interval_seconds, kMaxPingInterval.count()));
    }
  } catch (const Error& e) {
    // A failed ping is returned in the result, not thrown, so the caller still gets an interval to
    // wait. The clone is needed because the caught exception ends with this handler.
    result.error = e.Clone();
  }
  return result;
}

// Unlike RegistrationPing, this lets a failed request throw.
void AuthenticatedTrelvoAPI::PingWithError(const Context& ctx, const Error& err) {
  ThirdPartyIntegrationParams params;
  params.access_token = AccessToken;
  params.application_status = "warning";
  params.error_message = err.Text();
  postIgnoringAnswer(ctx, kPingTemplate, {{"practice", practiceID()}}, params);
}

}  // namespace varnel::trelvo::api
