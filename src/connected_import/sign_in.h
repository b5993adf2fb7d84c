#pragma once
// Signing in to an import source knowing only its MCP endpoint: the protected-resource metadata names the
// authorization server, whose metadata gives the pages; the application registers itself as a new public
// client, runs the browser sign-in with PKCE through the loopback listener, exchanges the code with the
// resource indicator and learns the account through the endpoint's account tool. Also the token refresh
// and the reading of an account name that the sync uses.
//
// Discovery is checked before anything is trusted: every address must be https, the resource metadata
// must be about this endpoint, and the authorization server's metadata must name the issuer it was
// fetched for.

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"
#include "command/call.h"
#include "connected_import/credentials.h"
#include "connected_import/sources.h"
#include "integrations/http.h"
#include "integrations/oauth_loopback.h"
#include "integrations/token_refusal.h"

namespace corvalune::connected_import {

struct SplitUrl {
  std::string origin;  // scheme "://" host, and ":" port when it is not the scheme's default
  std::string path;    // without trailing "/"
};
std::optional<SplitUrl> split_url(std::string_view url);
// The "resource_metadata=" value of a WWW-Authenticate header, or none.
std::optional<std::string> metadata_hint(std::string_view header);

struct DiscoveredServer {
  std::string resource;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::optional<std::string> scope;
};

struct TokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The sign-in's HTTP client: 15 s per request, the test CA when configured.
integrations::HttpClient sign_in_client(const ImportEndpoints& endpoints);

// A failure that names the source carries its sentence.
Result<DiscoveredServer, command::CommandError> discover(const integrations::HttpClient& client,
                                                         std::string_view endpoint, std::string_view brand);
// A refusal carries its kind (integrations::oauth::refusal_kind) and says so in `refused` ("{0} did not
// renew the sign-in: {1}", the brand and the service's words); no reply is unreachable.
Result<TokenReply, integrations::oauth::TokenError> exchange_token(const integrations::HttpClient& client,
                                                                   const std::string& token_endpoint,
                                                                   const FormPairs& form, std::string_view brand,
                                                                   std::string_view context,
                                                                   base::SentenceKey refused);
// "<brand> sign-in has expired. Connect <brand> again.": the grant is gone.
base::Sentence sign_in_expired(std::string_view brand);
// Renews the access token in place (the refresh token too when a new one comes). A grant that is gone
// fails with sign_in_again and the sign_in_expired text.
Result<void, integrations::oauth::TokenError> refresh_credentials(const integrations::HttpClient& client,
                                                                  Credentials& credentials);

// The first e-mail, else the first name, that a record holds (see first_present_key).
std::optional<std::string> account_label(std::span<const nlohmann::json> records);
// The value of the first key of `keys` an object holds, else the same search in its member objects.
const nlohmann::json* first_present_key(const nlohmann::json& value, std::span<const std::string_view> keys);

struct SignInContext {
  ImportSource source = ImportSource::granola;
  const ImportEndpoints* endpoints = nullptr;
  const integrations::oauth::BrowserHost* browser = nullptr;
  const std::atomic<bool>* closing = nullptr;
  // True once the attempt was cancelled or superseded.
  std::function<bool()> cancelled;
  // Stores the new sign-in unless the attempt was superseded meanwhile.
  std::function<Result<void>(const Credentials&)> store;
  integrations::oauth_loopback::WaitLimits limits;
  std::stop_token stop;
};

// The whole sign-in; the stored credentials, or one English sentence (with its sentence when it names
// the source).
Result<Credentials, command::CommandError> authorize(const SignInContext& context);

}  // namespace corvalune::connected_import
