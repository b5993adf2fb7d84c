#pragma once
// Connecting Jira: the browser sign-in to Atlassian through the maker's relay page (the only kind of
// redirect Atlassian accepts besides https), the code exchange, the sites the account may write to, and
// the saved connection; and the access token that later Jira requests use, from the saved refresh token.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "integrations/commands.h"
#include "integrations/http.h"

namespace corvalune::integrations::jira {

// GET with the bearer token, read as JSON. Errors: "connection_failed" (transport, 429),
// "connection_rejected" (401, 403, with the provider's reason), "invalid_input" (400, 404, with the reason),
// "invalid_response" (other statuses, a body that is not JSON), the body reader's codes.
Result<nlohmann::json> api_get(const HttpClient& client, const std::string& token, const std::string& url);

// The `connect_jira` command's work: signs in, saves the connection and gives the state snapshot.
Result<std::string> connect(Services& services);

// An access token for the saved Jira connection: the cached one while it stays valid for more than a
// minute, else one refresh (shared by concurrent callers) whose renewed refresh token is stored at once.
Result<std::string> refresh_access_token(Services& services);

}  // namespace corvalune::integrations::jira
