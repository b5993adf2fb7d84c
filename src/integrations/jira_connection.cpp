/*
 * Signs an Atlassian account in and later turns its saved refresh token into access tokens.
 * `connect` hands `run_sign_in` two callbacks: one builds the consent address, the other,
 * `complete`, trades the authorization code for tokens and builds the connection from the sites
 * found. `refresh_access_token` passes `access_token` a callback that performs one refresh from
 * the saved connection's secret. Both entry points need a live manager and an environment, and
 * report storage as unavailable without them.
 */
#include "integrations/jira_connection.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/oauth.h"
#include "integrations/sign_in.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::jira {
namespace {

using Json = nlohmann::json;

// `offline_access` is what makes Atlassian issue a refresh token; without it there would be
// nothing to save as the connection's secret.
constexpr std::string_view kScopes = "read:jira-work write:jira-work read:jira-user offline_access";
constexpr std::size_t kLabelLimit = 120;

// The host of the Atlassian API address ("api.atlassian.com").
std::string host_of(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  return std::string(rest);
}

}  // namespace

Result<Json> api_get(const HttpClient& client, const std::string& token, const std::string& url) {
  return get_json(client, url, token, kApiRefusals);
}

namespace {

std::string label_of(const std::vector<JiraSite>& sites) {
  std::string joined;
  for (const auto& site : sites) {
    if (!joined.empty()) joined += " \u00b7 ";
    joined += site.name;
  }
  // The limit counts Unicode scalars, not bytes, so the cut at 120 cannot split a multi-byte
  // character such as the separator's dot.
  const std::u32string scalars = base::decode_utf8(joined);
  if (scalars.size() <= kLabelLimit) return joined;
  return base::encode_utf8(std::u32string_view(scalars).substr(0, kLabelLimit));
}

// Packs the sites into one string of JSON, a list of objects, to be kept as a single connection
// field. The ordered type keeps the keys as inserted: id, name, url.
std::string sites_field(const std::vector<JiraSite>& sites) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& site : sites) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["id"] = site.id;
    entry["name"] = site.name;
    entry["url"] = site.url;
    list.push_back(std::move(entry));
  }
  return base::json::to_compact_string(list);
}

// Code exchange, scope check and site discovery; the access token is dropped at the end.
Result<Connection> complete(const Services& services, const OAuthClient& client,
                              const AuthorizationGrant& grant) {
  const HttpClient http = TRY(http_client(services.endpoints));
  Json request = Json::object();
  request["grant_type"] = "authorization_code";
  request["client_id"] = client.id;
  request["client_secret"] = client.secret.value_or("");
  request["code"] = grant.code;
  // OAuth wants the same redirect address here as in the authorization request, so both take it
  // from `jira_relay`.
  request["redirect_uri"] = services.endpoints.jira_relay;
  request["code_verifier"] = grant.code_verifier;
  auto reply = post_token_request(http, services.endpoints, request);
  // Any failure of the exchange is reported as a failed authorization, whereas the refresh below
  // passes the request's own error on.
  if (!reply) return errors::failed(errors::kAuthorizationFailed);
  const AtlassianTokens tokens = TRY(read_token_reply(*reply, true));
  const Json resources = TRY(api_get(http, tokens.access_token,
                                     services.endpoints.atlassian_api + "/oauth/token/accessible-resources"));
  const std::vector<JiraSite> sites = accessible_sites(resources);
  // An account without a usable site ends the sign-in with an error, before a connection is built.
  if (sites.empty()) return errors::failed(errors::kJiraNoSites);
  return Connection{.label = label_of(sites),
                    .fields = {{"sites", sites_field(sites)}},
                    .secret = tokens.refresh_token,
                    .enabled = true};
}

}  // namespace

Result<std::string> connect(Services& services) {
  auto manager = services.manager.get();
  if (!manager || !services.environment) return errors::failed(errors::kStorageUnavailable);
  const auto client = oauth_client_config(*services.environment);
  if (!client || services.endpoints.jira_relay.empty()) return errors::failed(errors::kJiraUnavailable);

  SignInSpec spec;
  spec.provider = IntegrationProvider::jira;
  spec.names = {.brand = "Atlassian", .display_name = "Jira"};
  spec.relayed = true;
  spec.limits = services.sign_in_limits;
  // Both callbacks capture locals of `connect` by reference, so they must not be called after it
  // returns.
  spec.authorization_url = [&](const AuthorizationParams& params) -> Result<std::string> {
    return services.endpoints.atlassian_auth + "/authorize?" +
           form_encode({{"audience", host_of(services.endpoints.atlassian_api)},
                        {"client_id", client->id},
                        {"scope", std::string(kScopes)},
                        {"redirect_uri", services.endpoints.jira_relay},
                        {"state", params.state},
                        {"response_type", "code"},
                        {"prompt", "consent"},
                        {"code_challenge", params.code_challenge},
                        {"code_challenge_method", "S256"}});
  };
  spec.complete = [&](const AuthorizationGrant& grant) { return complete(services, *client, grant); };
  TRY(run_sign_in(*manager, services.browser, services.closing, spec));
  // The snapshot is taken under the manager's lock, and `load` comes first because the store may
  // not have been read yet; it does nothing if it has.
  return manager->locked([](IntegrationStore& store, const StoreContext& context) -> Result<std::string> {
    TRY(store.load(context));
    return state_snapshot(store);
  });
}

Result<std::string> refresh_access_token(Services& services) {
  auto manager = services.manager.get();
  if (!manager || !services.environment) return errors::failed(errors::kStorageUnavailable);
  return access_token(
      *manager, IntegrationProvider::jira, [&](const Connection& connection) -> Result<RefreshedToken> {
        // The client is looked up inside the callback, so its credentials are needed only when a
        // refresh is actually made.
        const auto client = oauth_client_config(*services.environment);
        if (!client) return errors::failed(errors::kJiraUnavailable);
        const HttpClient http = TRY(http_client(services.endpoints));
        Json request = Json::object();
        request["grant_type"] = "refresh_token";
        request["client_id"] = client->id;
        request["client_secret"] = client->secret.value_or("");
        request["refresh_token"] = connection.secret;
        const Json reply = TRY(post_token_request(http, services.endpoints, request));
        const AtlassianTokens tokens = TRY(read_token_reply(reply, false));
        return RefreshedToken{
            .access_token = tokens.access_token,
            .lifetime = std::chrono::seconds(std::min<std::uint64_t>(tokens.lifetime_seconds, 3600)),
            .refresh_token = tokens.refresh_token};
      });
}

}  // namespace corvalune::integrations::jira
