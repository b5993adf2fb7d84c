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
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/http.h"
#include "base/result.h"

namespace corvalune::integrations {

struct Endpoints {
  std::string atlassian_auth = "https://auth.atlassian.com";
  std::string atlassian_api = "https://api.atlassian.com";
  // The maker's HTTPS relay page for Jira sign-ins (a build setting; empty: Jira cannot be connected).
  std::string jira_relay;
  std::string google_docs = "https://docs.google.com";
  // The calendar sign-ins and reads.
  std::string google_accounts = "https://accounts.google.com";
  std::string google_oauth = "https://oauth2.googleapis.com";
  std::string google_openid = "https://openidconnect.googleapis.com";
  std::string google_calendar = "https://www.googleapis.com";
  std::string microsoft_login = "https://login.microsoftonline.com";
  std::string microsoft_graph = "https://graph.microsoft.com";
  // The test CA that overridden addresses are trusted by (CORVALUNE_PROVIDER_CA_FILE).
  std::optional<std::filesystem::path> ca_file;
};

// The real addresses with the environment's accepted overrides.
Endpoints endpoints_from(const base::Environment& environment);
// Whether `url` may replace a real address: a loopback host (http or https), or https with a test CA.
bool override_accepted(std::string_view url, bool test_ca_configured);

// The value of a variable trimmed of white space; unset, not valid UTF-8 or blank gives none.
std::optional<std::string> env_trimmed(const base::Variable& variable);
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
};
const BuiltinClients& builtin_clients();

struct OAuthClient {
  std::string id;
  std::optional<std::string> secret;  // none for public clients
};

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

}  // namespace corvalune::integrations
