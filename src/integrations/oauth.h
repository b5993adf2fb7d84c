#pragma once
// OAuth token helpers shared by every sign-in and refresh: reading a token endpoint's reply (and
// summarising a refused one for the user), the kind of a refusal that callers act on (sign in again, admin
// consent, rate limit, unreachable), the token grant requests, and the Atlassian token exchange and site
// list.
//
// Tokens never reach an error text, a log line or a diagnostic: a reply that cannot be decoded gets a
// fixed text instead of the JSON reader's message, which may quote what it read.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment_fwd.h"
#include "base/http.h"
#include "base/result.h"
#include "integrations/http.h"
#include "integrations/token_refusal.h"

namespace corvalune::integrations::oauth {

struct TokenReply {
  std::string access_token;
  std::uint64_t expires_in = 3600;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;
};


// The kind of an OAuth error reply, from its "error" code (and for Microsoft, the AADSTS code its
// description starts with) and the HTTP status; 0 for a refusal handed back through the browser.
TokenRefusal refusal_kind(const std::optional<std::string>& error, const std::optional<std::string>& description,
                          int status = 0);

struct OAuthErrorResponse {
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  static Result<OAuthErrorResponse> parse(std::string_view body);
};

// A token reply's body is read up to this many bytes.
inline constexpr std::size_t kMaxTokenReplyBytes = 65'536;

// The client of sign-in and token requests: 15 s per request, user agent "Corvalune/0.1".
Result<HttpClient> http_client(const Endpoints& endpoints);

// Reads the reply of a token endpoint. Errors are sentences that begin with `label` ("refresh Microsoft
// authorization"): "{label}: read response: {why}", "{label}: response was unexpectedly large",
// "{label}: {summary}" or "{label}: HTTP 400 Bad Request", "{label}: decode response: …"; each with its
// TokenRefusal.
Result<TokenReply, TokenError> request_token(const base::http::Response& response, std::string_view label);
// Reads a successful token reply's body.
Result<TokenReply> parse_token_reply(std::string_view body);

// One line from an OAuth error reply's two texts (the description cut before "Trace ID:"), or none.
std::optional<std::string> error_summary(const std::optional<std::string>& error,
                                         const std::optional<std::string>& description);

// POSTs `fields` as a form to a token endpoint (authorization code with its PKCE verifier, or a refresh
// token) and reads the reply with request_token. A transport failure is "{label}: {why}" (unreachable).
Result<TokenReply, TokenError> post_form(const HttpClient& client, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             std::string_view label);

}  // namespace corvalune::integrations::oauth

namespace corvalune::integrations::jira {

struct AtlassianTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t lifetime_seconds = 3600;
};

struct JiraSite {
  std::string id;
  std::string name;
  std::string url;
  bool operator==(const JiraSite&) const = default;
};

// The Atlassian client from the environment and the build, or none ("jira_unavailable" for callers).
std::optional<OAuthClient> oauth_client_config(const base::Environment& environment);
// POSTs `body` as JSON to the Atlassian authorization server's "/oauth/token". Errors: "connection_failed"
// (transport, 429), "connection_rejected" (other non-2xx), "invalid_response", the body reader's codes.
Result<nlohmann::json> post_token_request(const HttpClient& client, const Endpoints& endpoints,
                                            const nlohmann::json& body);
// Checks an Atlassian token reply: "authorization_failed" without a usable access token, "jira_permission"
// without a refresh token or (when `scope_required`, or whenever a scope text is given) the work scopes.
Result<AtlassianTokens> read_token_reply(const nlohmann::json& reply, bool scope_required);
// The sites of "/oauth/token/accessible-resources" that allow writing work; unusable entries skipped.
std::vector<JiraSite> accessible_sites(const nlohmann::json& reply);

}  // namespace corvalune::integrations::jira

namespace corvalune::integrations::slack {

// The Slack client from the environment and the build (CORVALUNE_SLACK_CLIENT_ID / _SECRET, else the
// build's), or none without an id.
std::optional<OAuthClient> oauth_client_config(const base::Environment& environment);

}  // namespace corvalune::integrations::slack

namespace corvalune::integrations::teams {

// The client id: CORVALUNE_MICROSOFT_CLIENT_ID, else the build's, else none.
std::optional<std::string> client_id(const base::Environment& environment);

}  // namespace corvalune::integrations::teams
