#include "imedone/api/webhooks/calls_internal.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace varnel::imedone::api::webhooks {

namespace json = util::json;

namespace {

constexpr std::string_view kGeneratedIDPrefix = "generated-by-varnel-";
constexpr size_t kGeneratedIDLength = 16;
constexpr std::string_view kIDAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The range of the time type: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
constexpr int64_t kFirstUnix = -62135596800;
constexpr int64_t kLastUnix = 253402300799;

}  // namespace

// "generated-by-varnel-" and 16 letters and digits from the kernel's
// random source. Bytes at or above the last whole multiple of 62 are
// drawn again, so every character is equally likely.
std::string GenerateID() {
  std::string id(kGeneratedIDPrefix);
  unsigned char buf[32];
  size_t have = 0;
  size_t used = 0;
  constexpr unsigned kLimit = 256 - 256 % kIDAlphabet.size();
  while (id.size() < kGeneratedIDPrefix.size() + kGeneratedIDLength) {
    if (used == have) {
      ssize_t n = ::getrandom(buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw errors::Errorf("getrandom: {}", errors::ErrnoText(errno));
      have = static_cast<size_t>(n);
      used = 0;
    }
    unsigned char b = buf[used++];
    if (b >= kLimit) continue;
    id.push_back(kIDAlphabet[b % kIDAlphabet.size()]);
  }
  return id;
}

// The reply as iMedOne's side writes JSON: compact, <, > and & escaped,
// one line feed at the end.
std::string ReplyText(const json::Json& value) {
  const std::string text = json::Dump(value);
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

api::OperationOutcome jsonParseError(const Error& err) {
  return {"Error", {api::Issue{"1", "Error parsing request body", 1, err.Text()}}};
}

api::OperationOutcome OutcomeOf(bool ok) { return {ok ? "Success" : "Error", {}}; }

namespace {

// Parses the body's first JSON value as the request; value gets the parsed
// JSON, for the checks of what must be present. Keys the request does not
// have are ignored whatever they hold.
template <class T>
T DecodeBody(std::string_view body, json::Json& value) {
  value = json::ParseKnown(body, T::kKeys);
  T out;
  try {
    json::Read(value, out);
  } catch (const Error& e) {
    throw errors::WithCause("json: " + e.Text(), e);
  } catch (const nlohmann::json::exception& e) {
    throw errors::Errorf("json: {}", e.what());
  }
  return out;
}

void Require(const json::Json& value, std::string_view key) {
  const json::Json* member = json::Find(value, key);
  if (member == nullptr || member->is_null()) throw errors::Errorf("missing \"{}\"", key);
}

void CheckRange(std::string_view key, const util::Time& t) {
  if (t.Unix() < kFirstUnix || t.Unix() > kLastUnix) {
    throw errors::Errorf("\"{}\" lies outside the years 1 to 9999", key);
  }
}

}  // namespace

// An appointment needs its times; one without them, or one that ends before
// it begins, would reach the platform as a wrong appointment.
CreateAppointmentWebhookRequest DecodeCreate(std::string_view body) {
  json::Json value;
  auto request = DecodeBody<CreateAppointmentWebhookRequest>(body, value);
  Require(value, "StartDateTime");
  Require(value, "EndDateTime");
  CheckRange("StartDateTime", request.StartDateTime.time);
  CheckRange("EndDateTime", request.EndDateTime.time);
  if (request.EndDateTime.time.Before(request.StartDateTime.time)) {
    throw Error("\"EndDateTime\" is before \"StartDateTime\"");
  }
  return request;
}

// The end is the start plus the duration: it must not precede the start or
// run past what a time can hold.
UpdateAppointmentWebhookRequest DecodeUpdate(std::string_view body) {
  json::Json value;
  auto request = DecodeBody<UpdateAppointmentWebhookRequest>(body, value);
  Require(value, "StartDateTime");
  CheckRange("StartDateTime", request.StartDateTime.time);
  if (request.AppointmentDuration < 0) throw Error("\"AppointmentDuration\" is negative");
  if (request.AppointmentDuration > (kLastUnix - request.StartDateTime.time.Unix()) / 60) {
    throw Error("\"AppointmentDuration\" takes the end past the year 9999");
  }
  return request;
}

CancelAppointmentWebhookRequest DecodeCancel(std::string_view body) {
  json::Json value;
  return DecodeBody<CancelAppointmentWebhookRequest>(body, value);
}

}  // namespace varnel::imedone::api::webhooks
