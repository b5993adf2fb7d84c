#pragma once
// Connecting Jira: the browser sign-in to Atlassian through the maker's relay page (the only kind of
// redirect Atlassian accepts besides https), the code exchange, the sites the account may write to, and
// the saved connection; and the access token that later Jira requests use, from the saved refresh token.

#include <string>

#include "base/result.h"
#include "integrations/commands.h"

namespace corvalune::integrations::jira {

// The `connect_jira` command's work: signs in, saves the connection and gives the state snapshot.
Result<std::string> connect(Services& services);

// An access token for the saved Jira connection: the cached one while it stays valid for more than a
// minute, else one refresh (shared by concurrent callers) whose renewed refresh token is stored at once.
Result<std::string> refresh_access_token(Services& services);

}  // namespace corvalune::integrations::jira
