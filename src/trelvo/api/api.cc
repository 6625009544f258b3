/*
 * Builds the client of one account and signs it in, turning a TrelvoAPI into an
 * AuthenticatedTrelvoAPI. Authenticate works on a copy of the client, which carries the session
 * cookie from login through the account request and is then moved into the new object, so later
 * requests share that session. Registration comes before the key store is filled, and the user's
 * key pair goes in before the other keys. An exception at any step destroys the half-built client
 * with its keys. The remaining helpers discard answers, check path values and report empty lists.
 */
#include "trelvo/api/api.h"

#include <fmt/format.h>

#include "util/logging/slog.h"
#include "util/quote.h"

namespace varnel::trelvo::api {

namespace logging = util::logging;

TrelvoAPI NewWithRetries(std::string_view baseURL, const ApplicationInfo& application,
                         std::chrono::milliseconds requestTimeout, int maxRetries, const AccountInfo& account,
                         const RetryTiming& timing) {
  util::rest::ClientOptions options;
  options.BaseURL = std::string(baseURL);
  options.SSLVerifyNone = false;
  options.RequestTimeout = requestTimeout;
  options.LogHTTPRequests = false;
  options.MaxRetries = maxRetries;
  // The same clock also goes to the TrelvoAPI below, so retries and request times agree; its
  // constructor replaces null with the system clock.
  options.clock = timing.clock;
  options.retry_interval = timing.retry_interval;
  return TrelvoAPI(options.New(application.UserAgent(), account.AccountName), application, timing.clock);
}

void TrelvoAPI::LogInWithUsernameAndPassword(const Context& ctx, std::string_view user, std::string_view password) {
  // The answer is not read.
  client_.PostJSON(ctx, "login.json", {}, LogInParams{std::string(user), std::string(password)});
}

GetAccountInfoResponse TrelvoAPI::GetAccountInfo(const Context& ctx) {
  GetAccountInfoResponse info;
  client_.GetJSON(ctx, "account.json", {}, &info);
  return info;
}

SignedIn TrelvoAPI::Authenticate(const Context& ctx, std::string_view user, std::string_view password,
                                 std::string_view accessToken) const {
  // 1. A copy with a cookie store of its own: the session cookie of the
  // sign-in authorises every later request of the account.
  TrelvoAPI session = *this;
  session.client_.InitializeCookieJar();

  // 2., 3.
  session.LogInWithUsernameAndPassword(ctx, user, password);
  // Must be read before the session is moved away below; info then supplies the practice and the
  // key pairs for the later steps.
  GetAccountInfoResponse info = session.GetAccountInfo(ctx);

  // 4. No key store yet, no access token.
  std::unique_ptr<AuthenticatedTrelvoAPI> api(
      new AuthenticatedTrelvoAPI(std::move(session), info.PracticeURI(), info.PracticeID()));

  // 5.
  try {
    api->AccessToken = api->RegisterInPlatform(ctx, accessToken, application_);
  } catch (const Error& e) {
    // Adds the account name to a registration failure; errors of the two requests before it leave
    // unchanged.
    throw errors::Wrap(e, fmt::format("error getting access token for account {}", user));
  }

  // 6. The store becomes the client's only once the user key pair is set.
  std::unique_ptr<ferrox::Ferrox> keys = ferrox::ForUser(user, password);
  keys->SetUserKeyBase64(info.KeyPair());
  api->keys_ = std::move(keys);

  // 7. Keys encrypted under keys not yet held are loaded on demand.
  for (const EncryptionKeyData& key : api->GetAESEncryptionKeys(ctx)) {
    // An entry without data is logged and passed over, so it does not end the sign-in: of three
    // keys with the second empty, the first and third are added.
    if (key.data.empty()) {
      logging::LogInfo("Skipping empty encryption key", {{"id", key.id.String()}});
      continue;
    }
    api->keys_->LoadRequiredKeysOnDemand(ctx, *api,
                                         [&] { api->keys_->AddKey(key.id.String(), key.data, key.write_allowed); });
  }

  // 8.
  for (const ferrox::PrivateKeyData& pair : info.PracticeKeyPairs()) {
    api->keys_->LoadRequiredKeysOnDemand(ctx, *api, [&] { api->keys_->AddKeyPair(pair); });
  }

  // 9.
  Identifier practiceID = api->PracticeID();
  // Copied out first: braced initialisers run left to right, so api would already be null when the
  // second one is evaluated.
  return SignedIn{std::move(api), std::move(practiceID)};
}

// Leaves keys_ null. KeyStore, Decrypt and AddKey dereference it, so until Authenticate sets it
// only calls that need no key may run, such as the registration.
AuthenticatedTrelvoAPI::AuthenticatedTrelvoAPI(TrelvoAPI api, std::string practiceURI, Identifier practiceID)
    : api_(std::move(api)), practice_uri_(std::move(practiceURI)), practice_id_(std::move(practiceID)) {}

AuthenticatedTrelvoAPI::~AuthenticatedTrelvoAPI() = default;

void AuthenticatedTrelvoAPI::postIgnoringAnswer(const Context& ctx, std::string_view tmpl, const Variables& vars,
                                                const util::rest::Body& body) {
  util::json::Json ignored;
  api_.client_.PostJSON(ctx, tmpl, vars, body, &ignored);
}

void AuthenticatedTrelvoAPI::putIgnoringAnswer(const Context& ctx, std::string_view tmpl, const Variables& vars,
                                               const util::rest::Body& body) {
  util::json::Json ignored;
  api_.client_.PutJSON(ctx, tmpl, vars, body, &ignored);
}

// Gives back the caller's own string by reference, so it can wrap an argument in place: "17"
// passes through, ".." throws before a request is built.
const std::string& AuthenticatedTrelvoAPI::pathValue(std::string_view what, const std::string& value) {
  if (value.empty() || value == "." || value == "..") {
    throw errors::OfKind(ErrUnsafePathValue,
                         fmt::format("api: {} {} names no platform record", what, util::Quote(value)));
  }
  return value;
}

// getSingle calls this before taking front(), which is undefined on an empty list.
void AuthenticatedTrelvoAPI::throwNoRecord(std::string_view kind, std::string_view id) {
  throw errors::OfKind(ErrRecordNotFound, fmt::format("api: no {} with id {}", kind, util::Quote(id)));
}

}  // namespace varnel::trelvo::api
