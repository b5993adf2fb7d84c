#pragma once
// The two flows every OAuth connection of the integrations shares on top of the store:
//
// - A browser sign-in holds the manager's one pending-authorization slot from start to finish: a second
//   one is refused ("authorization_busy"), cancelling it or any change of the saved connections sets its
//   flag, and a sign-in that finds its flag set or the configuration moved on saves nothing
//   ("authorization_cancelled"). The lock is never held while the browser or the network is awaited.
// - An access token comes from the manager's cache while it stays valid for more than a minute; otherwise
//   one refresh runs per connection at a time (other callers wait for it and share its outcome), and a
//   refresh token the provider renews is stored at once, before the access token is handed out.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "integrations/manager.h"
#include "integrations/oauth_loopback.h"

namespace corvalune::integrations {

// What the provider's authorization URL is built from.
struct AuthorizationParams {
  std::string redirect_uri;  // the loopback redirect URI
  std::uint16_t port = 0;
  std::string state;  // what the URL must carry (for relayed sign-ins: token "." port)
  std::string code_challenge;
};

// What the exchange of the code gets.
struct AuthorizationGrant {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;  // the loopback redirect URI (a relayed provider uses its relay address)
};

struct SignInSpec {
  IntegrationProvider provider = IntegrationProvider::jira;
  oauth_loopback::ProviderNames names;
  // Providers that accept only https redirects come back through a relay page; their state then carries
  // the loopback port after a full stop.
  bool relayed = false;
  std::function<Result<std::string>(const AuthorizationParams&)> authorization_url;
  // Exchanges the code and gives the connection to save (runs without the lock).
  std::function<Result<Connection>(const AuthorizationGrant&)> complete;
  oauth_loopback::WaitLimits limits = {};
};

// Runs one sign-in to its end and saves its connection, replacing the provider's earlier one. Errors:
// "storage_unavailable", "authorization_busy", "authorization_failed" (listener, browser wait, refusal),
// "authorization_cancelled", and the codes of `complete`.
Result<void> run_sign_in(IntegrationManager& manager, const oauth::BrowserHost& host,
                           const std::atomic<bool>& closing, const SignInSpec& spec);

struct RefreshedToken {
  std::string access_token;
  std::chrono::seconds lifetime{3600};
  // A new refresh token the provider returned (stored at once).
  std::optional<std::string> refresh_token;
};

// Refreshes with the saved connection's secret (runs without the lock).
using Refresher = std::function<Result<RefreshedToken>(const Connection& connection)>;

// A valid access token for the provider's saved connection. Errors: "storage_unavailable",
// "not_connected", and the refresher's codes.
Result<std::string> access_token(IntegrationManager& manager, IntegrationProvider provider,
                                   const Refresher& refresh);

// A cached token is used while it stays valid for more than this.
inline constexpr std::chrono::seconds kTokenMargin{60};

}  // namespace corvalune::integrations
