/*
 * Posts each operation through one REST client and turns the issues of the reply into a result, a
 * log line or an exception. New builds that client and hooks the session login into it as a
 * before-request handler, so the operations themselves never touch the login. Each operation
 * posts, then looks at the issues of the outcome; no issues means success. What a refusal leads to
 * differs by operation, so callers can't treat them alike.
 */
#include "imedone/api/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string_view>

#include "util/ascii.h"
#include "util/logging/slog.h"
#include "util/quote.h"

namespace varnel::imedone::api {

namespace json = util::json;
namespace logging = util::logging;
namespace rest = util::rest;

namespace {

constexpr std::chrono::seconds kRequestTimeout{15};

constexpr std::string_view kCreatePath = "PlanningService.svc/CreatePatientAppointment";
constexpr std::string_view kUpdatePath = "PlanningService.svc/UpdatePatientAppointment";
constexpr std::string_view kCancelPath = "PlanningService.svc/CancelPatientAppointment";
constexpr std::string_view kRegisterPath = "PatientManagementService.svc/RegisterPatient";
constexpr std::string_view kFreeSlotsPath = "PlanningService.svc/GetFreeSlots";

std::string IssuesJSON(const std::vector<Issue>& issues) { return json::Dump(json::Json(issues)); }

// localhost, 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool IsLoopback(std::string host) {
  host = util::ToLowerASCII(host);
  // The dot belongs to the suffix: app.localhost counts as loopback, mylocalhost does not. Names
  // are judged by their text, without a lookup.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // inet_pton takes no brackets, so [::1] is cut to ::1. The size check keeps front and back off
  // an empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address holds its IPv4 octets in bytes 12 to 15, so byte 12 is the first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

API New(const util::Context& /*ctx*/, std::string username, std::string password, std::string hospitalUnit,
        std::string baseAddress, util::logging::Logger& /*logger*/, const util::Clock& clock) {
  rest::ClientOptions options;
  // Copied, not moved: the login below needs the address text again.
  options.BaseURL = baseAddress;
  options.RequestTimeout = kRequestTimeout;
  // Held by address here and by reference in the login, so the clock must outlive the API and its
  // copies.
  options.clock = &clock;
  rest::Client client = options.New("imedone", "imedone");

  const util::urlutil::URL& base = client.BaseURL();
  if (base.scheme == "http" && !IsLoopback(base.host)) {
    logging::LogWarn("iMedOne base address uses plain http: the password and session id travel unencrypted",
                     {{"host", base.host}});
  }

  auto auth =
      auth::NewAuth(std::move(baseAddress), {std::move(username), std::move(password), std::move(hospitalUnit)}, clock);
  // The handler holds its own share of the login, so moving auth into the API below doesn't empty
  // it, and Auth() reaches the session that the requests use.
  client.SetBeforeRequestHandler([auth](const util::Context& ctx, rest::HTTPClient& http, rest::Request& request) {
    auth->BeforeRequestHandler(ctx, http, request);
  });
  return API(std::move(client), std::move(auth));
}

AppointmentResponse API::CreatePatientAppointment(const util::Context& ctx, const CreateAppointmentRequest& request) {
  AppointmentResponse response;
  client_.PostJSON(ctx, kCreatePath, {}, request, &response);
  const auto& issues = response.OperationOutcome.Issues;
  if (issues.empty()) return response;
  // Only the first issue decides: this code in second place still throws.
  if (issues.front().Code == "REQUESTEDSLOTNOTAVAILABLE") {
    logging::LogInfo("Appointment is not available, ignoring");
    return response;
  }
  throw errors::Errorf("error creating appointment, error: {}", IssuesJSON(issues));
}

std::optional<AppointmentResponse> API::UpdatePatientAppointment(const util::Context& ctx,
                                                                 const UpdateAppointmentRequest& request) {
  AppointmentResponse response;
  client_.PostJSON(ctx, kUpdatePath, {}, request, &response);
  const auto& issues = response.OperationOutcome.Issues;
  if (issues.empty()) return response;
  logging::LogError("error updating appointment", {{"error", IssuesJSON(issues)}});
  // The issues reach only the log; the caller sees just the empty optional.
  return std::nullopt;
}

AppointmentResponse API::CancelPatientAppointment(const util::Context& ctx, const CancelAppointmentRequest& request) {
  AppointmentResponse response;
  client_.PostJSON(ctx, kCancelPath, {}, request, &response);
  const auto& issues = response.OperationOutcome.Issues;
  if (!issues.empty()) logging::LogError("error canceling appointment", {{"error", IssuesJSON(issues)}});
  // The response still carries its issues, so a caller can detect the refusal there.
  return response;
}

RegisterPatientResponse API::RegisterPatient(const util::Context& ctx, const RegisterPatientRequest& request) {
  RegisterPatientResponse response;
  client_.PostJSON(ctx, kRegisterPath, {}, request, &response);
  const auto& issues = response.OperationOutCome.Issues;
  if (issues.empty() || issues.front().Code == "ExternalPatientAlreadyExists") return response;
  throw errors::Errorf("error registering patient {}: response: [{}, {}], error code: {}",
                       util::Quote(request.PatientDetails.Number), util::Quote(response.Identifier),
                       response.IsPatientRegistered, issues.front().Code);
}

FreeSlotsResponse API::FreeSlots(const util::Context& ctx, const FreeSlotsRequest& request) {
  FreeSlotsResponse response;
  client_.PostJSON(ctx, kFreeSlotsPath, {}, request, &response);
  const auto& issues = response.OperationOutcome.Issues;
  if (issues.empty()) return response;
  // Any issue discards the whole reply, even one that also lists slots.
  throw errors::Errorf("error fetching free slots, error: {}", IssuesJSON(issues));
}

}  // namespace varnel::imedone::api
