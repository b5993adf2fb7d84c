#pragma once
// How the integrations reach their providers: where each service is (the real addresses by default, each
// replaceable for tests), the OAuth client credentials (environment first, then the build's settings),
// the blocking HTTP client of provider calls, and the capped reply reader.
//
// An address override is accepted for a loopback host, or for an https address when a test CA is
// configured; the CA then becomes the only trust anchor of provider requests, so a test run can never
// reach a real service with it. A refused override keeps the real address and says so once.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/http.h"
#include "base/result.h"
#include "integrations/errors.h"
#include "integrations/oauth_loopback.h"

namespace corvalune::integrations {

struct Endpoints {
  std::string atlassian_auth = "https://auth.atlassian.com";
  std::string atlassian_api = "https://api.atlassian.com";
  // The maker's HTTPS relay page for Jira sign-ins (a build setting; empty: Jira cannot be connected).
  std::string jira_relay;
  std::string google_docs = "https://docs.google.com";
  std::string slack_api = "https://slack.com/api";
  // Slack's web host: its authorization page lives there, and message permalinks on it or a subdomain.
  std::string slack_web = "https://slack.com";
  std::string slack_web_domain = "slack.com";
  // The maker's HTTPS relay page for Slack sign-ins (a build setting; empty: Slack cannot be connected).
  std::string slack_relay;
  std::string telegram_api = "https://api.telegram.org";
  std::string telegram_link = "https://t.me";
  // Google's OAuth host: its token and revocation endpoints.
  std::string google_oauth = "https://oauth2.googleapis.com";
  // The Google Calendar API: the calendar's reads and the calendar actions.
  std::string google_calendar_api = "https://www.googleapis.com";
  std::string gmail_api = "https://gmail.googleapis.com";
  std::string google_upload_api = "https://www.googleapis.com";
  std::string google_chat_api = "https://chat.googleapis.com";
  std::string google_scope_prefix = "https://www.googleapis.com/auth/";
  std::string microsoft_login = "https://login.microsoftonline.com";
  std::string graph_api = "https://graph.microsoft.com/v1.0";
  // The resource the Teams permissions are named under in scopes.
  std::string graph_resource = "https://graph.microsoft.com";
  std::string whatsapp_api = "https://graph.facebook.com/v24.0";
  std::string hubspot_api = "https://api.hubapi.com";
  // The path of the Salesforce REST API under an org's address.
  std::string salesforce_api_path = "/services/data/v66.0";
  // For tests only: every org's requests go here instead of the org's own address (which is still
  // checked and still names the destination).
  std::optional<std::string> salesforce_override;
  // The calendar sign-in's Google consent page and userinfo.
  std::string google_accounts = "https://accounts.google.com";
  std::string google_openid = "https://openidconnect.googleapis.com";
  // The test CA that overridden addresses are trusted by (CORVALUNE_PROVIDER_CA_FILE).
  std::optional<std::filesystem::path> ca_file;
};

// The real addresses with the environment's accepted overrides.
Endpoints endpoints_from(const base::Environment& environment);
// Whether `url` may replace a real address: a loopback host (http or https), or https with a test CA.
bool override_accepted(std::string_view url, bool test_ca_configured);

// The value of a variable trimmed of white space; unset, not valid UTF-8 or blank gives none.
std::optional<std::string> env_trimmed(const base::Variable& variable);
// The limits of a browser sign-in's wait: a test run may give the browser less than a person's fifteen
// minutes to come back (CORVALUNE_SIGN_IN_DEADLINE_MS, at most the fifteen minutes).
oauth_loopback::WaitLimits sign_in_limits_from(const base::Environment& environment);
// env_trimmed of the variable, else the trimmed built-in value when not blank, else none.
std::optional<std::string> env_or_builtin(const base::Variable& variable, std::string_view builtin);

// The OAuth clients' built-in values, build settings that are empty unless the build names them.
struct BuiltinClients {
  std::string_view atlassian_client_id;
  std::string_view atlassian_client_secret;
  std::string_view slack_client_id;
  std::string_view slack_client_secret;
  std::string_view google_client_id;
  std::string_view google_client_secret;
  std::string_view microsoft_client_id;
  std::string_view jira_relay;
  std::string_view slack_relay;
};
const BuiltinClients& builtin_clients();

struct OAuthClient {
  std::string id;
  std::optional<std::string> secret;  // none for public clients
};

// The provider's own words from an error reply ("error"/"error_description", Telegram's "description",
// Jira's "errorMessages", Google's "error"."message", "message"), or none.
std::optional<std::string> provider_reason(std::string_view body);
// `text` with every form of each of `secrets` a service may quote blanked out as "[hidden]": whatever
// its letters' case, in standard or URL-safe Base64, in hex or percent-encoded, and any piece of at least
// eight characters that starts one of those forms (a secret cut short).
std::string hide_secrets(std::string_view text, std::span<const std::string_view> secrets);
// A refusal as callers report it: the code, and the provider's reason when it gave one (its words, and
// the message "code: words"), made one line of at most 160 characters, with each of `secrets` hidden
// (hide_secrets). The reply itself is never quoted: only the service's own error fields.
Failure refusal(std::string_view code, std::string_view body,
                std::initializer_list<std::string_view> secrets);

// After a 429 reply an origin is left alone until its Retry-After has passed (at most 300 s; 10 s when the
// reply names none): requests to it meanwhile are answered at once with a local 429 and reach nothing.
inline constexpr std::chrono::seconds kDefaultBackOff{10};
inline constexpr std::chrono::seconds kMaxBackOff{300};

// The body reader's limit: 256 KiB.
inline constexpr std::size_t kMaxReplyBytes = 262'144;

// A blocking client: every request gets the client's time-outs, no redirects (a 3xx reply comes back
// as it is), the body cap of the reader below and the trust anchor of the endpoints.
struct HttpClient {
  std::chrono::milliseconds total_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::filesystem::path> ca_file;
  std::string user_agent;  // empty: no User-Agent header of our own

  Result<base::http::Response> send(base::http::Request request) const;
};

// The provider client: 30 s per request, 10 s to connect. Errors: "connection_failed".
Result<HttpClient> http_client(const Endpoints& endpoints);

// The body of a reply, at most kMaxReplyBytes: a declared or actual longer body gives "invalid_response",
// a read failure "connection_failed".
Result<std::string> read_body_limited(const base::http::Response& response);

// The codes a refused JSON read reports, by the reply's status; a status with `explained` set adds the
// service's own reason (refusal). A service's API sets its own table.
struct GetRefusals {
  struct Code {
    std::string_view code;
    bool explained = false;
  };
  Code bad_request;   // 400 and 404
  Code unauthorized;  // 401
  Code forbidden;     // 403
  Code throttled;     // 429
  Code other;         // any other status that is not a success
};

// A REST API's refusals: the caller's request (400, 404) and access (401, 403) explained.
inline constexpr GetRefusals kApiRefusals{.bad_request = {errors::kInvalidInput, true},
                                          .unauthorized = {errors::kConnectionRejected, true},
                                          .forbidden = {errors::kConnectionRejected, true},
                                          .throttled = {errors::kConnectionFailed},
                                          .other = {errors::kInvalidResponse}};

// GET `url` as JSON (with the bearer `token` when given, never shown in a refusal): the parsed body of a
// success, else the code `refusals` gives the status; "connection_failed" when nothing came back and
// "invalid_response" for a body that is not JSON.
Result<nlohmann::json> get_json(const HttpClient& client, const std::string& url,
                                  const std::optional<std::string>& token, const GetRefusals& refusals);

}  // namespace corvalune::integrations
