/*
 * Signs in to a meeting service over OAuth and keeps its tokens fresh. authorize runs the whole
 * course: discover finds the service's endpoints from its MCP address, register_client obtains a
 * client ID, the browser brings back a code through a loopback listener, and exchange_token trades
 * it for tokens. The credentials are then tried once to name the account and handed to the
 * caller's store. refresh_credentials later reuses the token endpoint, client and resource saved
 * in them, through the same exchange_token. Endpoints taken from service metadata must use https,
 * and the metadata must match the server it was asked about.
 */
#include "connected_import/sign_in.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "connected_import/mcp_client.h"
#include "integrations/oauth.h"
#include "integrations/text_checks.h"

namespace corvalune::connected_import {
namespace {

// 256 KiB, the cap on the body of a metadata, registration or token reply.
constexpr std::size_t kMetadataLimit = 262'144;
// A token exchange the service refused, with the brand and the service's own words.
constexpr base::SentenceKey kRenewRefused = "{0} did not renew the sign-in: {1}";
constexpr base::SentenceKey kCompleteRefused = "{0} did not complete the sign-in: {1}";
// Every record is searched for these before kNameKeys gets a turn, as account_label goes through
// the lists one after the other.
constexpr std::string_view kEmailKeys[] = {"email", "user_email", "userEmail", "account_email", "accountEmail"};
constexpr std::string_view kNameKeys[] = {"name", "display_name", "displayName", "user_name", "userName", "workspace"};

// Lets two spellings of an address compare equal and lets a path be appended without a double
// slash: "/mcp//" becomes "/mcp", and "/" becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// The comparison is exact, so an empty text or a scheme in capitals does not pass.
bool is_https(std::string_view text) {
  return text.starts_with("https://");
}

// Any failure, be it in transport, status, size or parsing, gives none, so the caller can go on to
// its next address. The JSON may be of any type; callers check for an object before looking up
// members.
std::optional<nlohmann::json> fetch_metadata(const integrations::HttpClient& client, const std::string& url) {
  base::http::Request request;
  request.url = url;
  request.headers = {"Accept: application/json"};
  auto response = client.send(std::move(request));
  if (!response || !response->success()) return std::nullopt;
  auto body = read_body_limited(*response, kMetadataLimit);
  if (!body) return std::nullopt;
  auto parsed = parse_remote_json(*body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// "error (description)" of an OAuth error body, or none.
std::optional<std::string> oauth_error_text(const nlohmann::json& body) {
  // An "error" text is required and the description is optional: {"error": "invalid_grant",
  // "error_description": "expired"} gives "invalid_grant (expired)".
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_string()) return std::nullopt;
  std::string text = error->get<std::string>();
  auto description = body.find("error_description");
  if (description != body.end() && description->is_string() && !base::is_blank(description->get_ref<const std::string&>()))
    text += fmt::format(" ({})", description->get_ref<const std::string&>());
  return text;
}

using base::json::text_or_empty;

// `client_secret` is set only when the service returned a non-empty one, and is then sent with
// each token request.
struct ClientRegistration {
  std::string client_id;
  std::optional<std::string> client_secret;
};

// Registers the app at sign-in time, so no client ID has to be built in. It asks for a client
// without a secret ("none"), yet keeps a secret if the service issues one. `redirect_uri` must be
// the listener's actual address, so the listener has to exist first.
Result<ClientRegistration> register_client(const integrations::HttpClient& client, const DiscoveredServer& server,
                                           const std::string& redirect_uri, const ImportEndpoints& endpoints,
                                           std::string_view brand) {
  nlohmann::json body = {{"client_name", "Corvalune"},
                         {"client_uri", endpoints.client_uri},
                         {"grant_types", {"authorization_code", "refresh_token"}},
                         {"redirect_uris", {redirect_uri}},
                         {"response_types", {"code"}},
                         {"token_endpoint_auth_method", "none"}};
  if (server.scope) body["scope"] = *server.scope;
  base::http::Request request;
  request.method = "POST";
  request.url = server.registration_endpoint;
  request.body = base::json::to_compact_string(body);
  request.content_type = "application/json";
  request.headers = {"Accept: application/json"};
  auto response = client.send(std::move(request));
  if (!response) return fail(uncoded, fmt::format("register with {}: {}", brand, response.error().text()));
  const std::string text = TRY(read_body_limited(*response, kMetadataLimit));
  // Parsed before the status is checked, so a refusal can quote the service's own error. A body
  // that is not JSON is reported by its status, even after a success.
  auto parsed = parse_remote_json(text);
  if (!parsed)
    return fail(uncoded, base::sentence("{0} answered registration with HTTP {1}.", brand, response->status));
  if (!response->success())
    return fail(uncoded, base::sentence("{0} refused to register Corvalune: {1}", brand,
                               oauth_error_text(*parsed).value_or(fmt::format("HTTP {}", response->status))));
  ClientRegistration registration;
  registration.client_id = text_or_empty(*parsed, "client_id");
  if (registration.client_id.empty())
    return fail(uncoded, base::sentence("{0} registered Corvalune without a client ID.", brand));
  if (std::string secret = text_or_empty(*parsed, "client_secret"); !secret.empty())
    registration.client_secret = secret;
  return registration;
}

// The query pairs appended to an address, in front of its fragment.
Result<std::string> with_query(std::string_view url, const FormPairs& pairs) {
  // Only the check matters here: the pieces are dropped and the query is added to the address as
  // given.
  if (!split_url(url)) return fail(uncoded, std::string("build the authorization URL: not an absolute URL"));
  std::string base(url);
  std::string fragment;
  // Anything after "#" belongs to the fragment and is not sent to the server, so the fragment is
  // set aside and put back last.
  if (const std::size_t hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  // An address without a query gets "?", one ending in "?x=1" gets "&", and one already ending in
  // "?" or "&" gets nothing, which '\0' stands for.
  const char joiner = base.find('?') == std::string::npos ? '?' : (base.ends_with('?') || base.ends_with('&') ? '\0' : '&');
  if (joiner != '\0') base += joiner;
  return base + integrations::form_encode(pairs) + fragment;
}

// A clock set before 1970 counts as 0; the cast would otherwise turn the negative time into a huge
// number.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, base::clock().unix_seconds()));
}

// None when the service stated no lifetime. Otherwise 3600 received at 1700000000 gives
// 1700003600.
std::optional<std::int64_t> expiry_from(const TokenReply& reply) {
  if (!reply.expires_in) return std::nullopt;
  // The cap of 2^40 seconds, over 34,000 years, keeps the sum below within a signed 64-bit integer
  // whatever the service sends.
  const std::uint64_t lifetime = std::min<std::uint64_t>(*reply.expires_in, 1ULL << 40);
  return static_cast<std::int64_t>(now_seconds() + lifetime);
}

}  // namespace

std::optional<SplitUrl> split_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  // Lowercased before the comparison with "https" and "http" that decides whether the port is a
  // default one.
  const std::string scheme = base::ascii_lower(url.substr(0, scheme_end));
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) { return base::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }))
    return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  // A query or fragment may follow the host directly, without a path, so any of the three
  // characters ends the authority.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Cut at the last "@" before looking for a port, since user information may hold a colon of its
  // own.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons inside its brackets, so the port is looked for only after "]":
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // At most five digits, so std::stoi below cannot overflow. An empty port, as in "host:", passes
  // and counts as none.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return base::is_ascii_digit(c); }) || port.size() > 5)
    return std::nullopt;
  std::string origin = scheme + "://" + base::ascii_lower(host);
  if (!port.empty()) {
    // Going through a number also removes leading zeros, so "0443" is recognized as 443.
    const int number = std::stoi(std::string(port));
    if (number > 65535) return std::nullopt;
    const bool default_port = (scheme == "https" && number == 443) || (scheme == "http" && number == 80);
    if (!default_port) origin += fmt::format(":{}", number);
  }
  // A bare "/" becomes an empty path, which discover relies on to tell an issuer with a path from
  // one without.
  std::string_view path = after.substr(0, after.find_first_of("?#"));
  return SplitUrl{std::move(origin), without_trailing_slashes(path)};
}

// Takes the value of resource_metadata out of a WWW-Authenticate header. A header with any byte
// other than a tab or printable ASCII gives none as a whole.
std::optional<std::string> metadata_hint(std::string_view header) {
  if (!std::all_of(header.begin(), header.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
    return std::nullopt;
  std::size_t at = header.find("resource_metadata=");
  if (at == std::string_view::npos) return std::nullopt;
  // 18 is the length of "resource_metadata=" and has to change with that text.
  std::string_view rest = header.substr(at + 18);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::string hint;
  // A quoted value runs to the next quote, or to the end of the header when there is none; an
  // unquoted one stops at a space, tab or comma.
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    hint = std::string(rest.substr(0, rest.find('"')));
  } else {
    hint = std::string(rest.substr(0, rest.find_first_of(" \t,")));
  }
  if (hint.empty()) return std::nullopt;
  return hint;
}

integrations::HttpClient sign_in_client(const ImportEndpoints& endpoints) {
  // Only the CA file is carried over from the import endpoints; the other fields keep their
  // defaults.
  integrations::Endpoints trust;
  trust.ca_file = endpoints.ca_file;
  auto client = integrations::oauth::http_client(trust);
  return client ? *client : integrations::HttpClient{};
}

// Goes from the MCP endpoint to its resource metadata, from there to the first sign-in server
// named, and on to that server's own metadata. Each step checks what it got before the next
// address is built from it, and the first check that fails ends the discovery with a sentence
// naming the brand.
Result<DiscoveredServer, command::CommandError> discover(const integrations::HttpClient& client,
                                                         std::string_view endpoint, std::string_view brand) {
  // The unauthenticated probe only tells where the resource metadata is.
  base::http::Request probe;
  // An ordinary MCP initialize request without a token. The status of the answer is not looked at:
  // only a failure to get any answer stops here, and a missing header just means no hint.
  probe.method = "POST";
  probe.url = std::string(endpoint);
  probe.body = base::json::to_compact_string(
      nlohmann::json{{"id", 0}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", mcp_initialize_params()}});
  probe.content_type = "application/json";
  probe.headers = {"Accept: application/json, text/event-stream", "MCP-Protocol-Version: 2025-06-18"};
  auto answer = client.send(std::move(probe));
  if (!answer) {
    // A whole sentence the page translates, with what the network library said kept apart.
    command::CommandError unreachable(uncoded,
        base::sentence("Could not reach {0}. Check the internet connection, then try again.", brand));
    unreachable.detail = answer.error().text();
    return std::unexpected(std::move(unreachable));
  }
  std::optional<std::string> hint;
  if (auto header = answer->header("www-authenticate")) hint = metadata_hint(*header);
  auto split = split_url(endpoint);
  if (!split) return fail(uncoded, base::sentence("{0}'s server address is not a URL.", brand));

  // A hint elsewhere than https could point the sign-in at anyone: only https hints are followed.
  std::vector<std::string> resource_urls;
  if (hint && is_https(*hint)) resource_urls.push_back(*hint);
  // The well-known part goes between origin and path, as RFC 9728 has it: for "/mcp" this asks for
  // "/.well-known/oauth-protected-resource/mcp". The address for the whole host comes last.
  resource_urls.push_back(split->origin + "/.well-known/oauth-protected-resource" + split->path);
  resource_urls.push_back(split->origin + "/.well-known/oauth-protected-resource");
  std::optional<nlohmann::json> resource_metadata;
  // The first address that yields JSON settles it, whatever the JSON says; the later ones are for
  // failed fetches only.
  for (const std::string& url : resource_urls)
    if ((resource_metadata = fetch_metadata(client, url))) break;
  if (!resource_metadata) return fail(uncoded, base::sentence("{0} did not say how to sign in.", brand));
  // A document that is not an object gives a null pointer and ends here, so the lookups in
  // resource_metadata further down can count on an object.
  const nlohmann::json* servers =
      resource_metadata->is_object() ? base::json::find_member(*resource_metadata, "authorization_servers") : nullptr;
  if (!servers || !servers->is_array() || servers->empty() || !servers->front().is_string())
    return fail(uncoded, base::sentence("{0} named no sign-in server.", brand));
  // Only the first server listed is used. Its slashes go so the well-known paths can be appended
  // and the issuer compared.
  const std::string issuer = without_trailing_slashes(servers->front().get_ref<const std::string&>());

  DiscoveredServer server;
  // The endpoint as called, unless the metadata gives its own spelling. The chosen text is sent as
  // "resource" in the authorization and token requests and kept in the credentials for renewal.
  server.resource = std::string(endpoint);
  if (auto resource = resource_metadata->find("resource"); resource != resource_metadata->end() && resource->is_string()) {
    // Metadata about another resource would send this endpoint's sign-in elsewhere.
    if (without_trailing_slashes(resource->get_ref<const std::string&>()) != without_trailing_slashes(endpoint))
      return fail(uncoded, base::sentence("{0}'s sign-in directions are for another server.", brand));
    server.resource = resource->get<std::string>();
  }
  // Joined by spaces as OAuth expects, skipping entries that are not text: ["read", 5, "write"]
  // gives "read write". Without any, the scope stays unset and is left out of the requests.
  if (auto scopes = resource_metadata->find("scopes_supported"); scopes != resource_metadata->end() && scopes->is_array()) {
    std::string joined;
    for (const auto& scope : *scopes) {
      if (!scope.is_string()) continue;
      if (!joined.empty()) joined += ' ';
      joined += scope.get_ref<const std::string&>();
    }
    if (!joined.empty()) server.scope = std::move(joined);
  }

  auto issuer_split = split_url(issuer);
  if (!issuer_split) return fail(uncoded, base::sentence("{0}'s sign-in server is not a URL.", brand));
  if (!is_https(issuer)) return fail(uncoded, base::sentence("{0}'s sign-in server does not use https.", brand));
  std::vector<std::string> server_urls;
  // An issuer with a path has three possible places. For "/t1" they are
  // "/.well-known/oauth-authorization-server/t1", "/.well-known/openid-configuration/t1" and
  // "/t1/.well-known/openid-configuration", tried in that order.
  if (!issuer_split->path.empty()) {
    server_urls = {issuer_split->origin + "/.well-known/oauth-authorization-server" + issuer_split->path,
                   issuer_split->origin + "/.well-known/openid-configuration" + issuer_split->path,
                   issuer + "/.well-known/openid-configuration"};
  } else {
    server_urls = {issuer + "/.well-known/oauth-authorization-server", issuer + "/.well-known/openid-configuration"};
  }
  std::optional<nlohmann::json> metadata;
  // Stricter than the loop over resource_urls: a document lacking either endpoint is passed over
  // and the next address is tried.
  for (const std::string& url : server_urls) {
    auto document = fetch_metadata(client, url);
    if (document && document->is_object() && document->contains("authorization_endpoint") &&
        document->contains("token_endpoint")) {
      metadata = std::move(document);
      break;
    }
  }
  if (!metadata) return fail(uncoded, base::sentence("{0}'s sign-in server gave no directions.", brand));
  // The metadata must be the issuer's own, or another server could take the sign-in over.
  if (without_trailing_slashes(text_or_empty(*metadata, "issuer")) != issuer)
    return fail(uncoded, base::sentence("{0}'s sign-in server gave directions for another server.", brand));
  // A server that does not list its methods is given the benefit of the doubt. A list that is
  // there must contain S256, the method authorize sends, so an empty list is refused.
  if (auto methods = metadata->find("code_challenge_methods_supported");
      methods != metadata->end() && methods->is_array() &&
      std::none_of(methods->begin(), methods->end(), [](const nlohmann::json& m) { return m.is_string() && m == "S256"; }))
    return fail(uncoded, base::sentence("{0}'s sign-in does not support PKCE.", brand));
  // A missing endpoint reads as empty text, which is_https turns down too, so one check covers
  // both cases. The same goes for the token and registration endpoints below.
  server.authorization_endpoint = text_or_empty(*metadata, "authorization_endpoint");
  if (!is_https(server.authorization_endpoint))
    return fail(uncoded, base::sentence("{0}'s sign-in server has no authorization page.", brand));
  server.token_endpoint = text_or_empty(*metadata, "token_endpoint");
  if (!is_https(server.token_endpoint))
    return fail(uncoded, base::sentence("{0}'s sign-in server has no token endpoint.", brand));
  // Required, because register_client is the only source of a client ID in this sign-in.
  server.registration_endpoint = text_or_empty(*metadata, "registration_endpoint");
  if (!is_https(server.registration_endpoint))
    return fail(uncoded, 
        base::sentence("{0}'s sign-in does not accept new apps, so Corvalune cannot connect.", brand));
  return server;
}

// Posts a token form for both the first sign-in and a renewal. `context` words a failure to reach
// the service, `refused` a reply with an error status; the error's kind lets refresh_credentials
// see when only a new sign-in will help.
Result<TokenReply, integrations::oauth::TokenError> exchange_token(const integrations::HttpClient& client,
                                                                   const std::string& token_endpoint,
                                                                   const FormPairs& form, std::string_view brand,
                                                                   std::string_view context,
                                                                   base::SentenceKey refused) {
  namespace oauth = integrations::oauth;
  base::http::Request request;
  request.method = "POST";
  request.url = token_endpoint;
  request.body = integrations::form_encode(form);
  request.content_type = "application/x-www-form-urlencoded";
  request.headers = {"Accept: application/json"};
  auto response = client.send(std::move(request));
  if (!response)
    return fail(oauth::TokenRefusal::unreachable,
                fmt::format("{} with {}: {}", context, brand, response.error().text()));
  const std::string body = TRY(read_body_limited(*response, kMetadataLimit));
  // The service's error code and description are handed to refusal_kind only when the body holds
  // an "error" text; otherwise it has the status alone to go by, and the sentence says "HTTP" with
  // the status.
  if (!response->success()) {
    std::optional<std::string> detail;
    std::optional<std::string> code;
    std::optional<std::string> description;
    if (auto parsed = parse_remote_json(body)) {
      detail = oauth_error_text(*parsed);
      if (detail) {
        code = text_or_empty(*parsed, "error");
        description = text_or_empty(*parsed, "error_description");
      }
    }
    return fail(oauth::refusal_kind(code, description, response->status),
                base::sentence(refused, brand, detail.value_or(fmt::format("HTTP {}", response->status))));
  }
  const base::Sentence unreadable = base::sentence("{0} returned an unreadable token reply.", brand);
  // Not parse_remote_json, which puts a mark in place of bytes that are not UTF-8 and could so
  // alter a token unnoticed.
  auto parsed = base::json::parse(body);
  if (!parsed || !parsed->is_object()) return fail(uncoded, unreadable);
  TokenReply reply;
  auto access = parsed->find("access_token");
  if (access == parsed->end() || !access->is_string()) return fail(uncoded, unreadable);
  reply.access_token = access->get<std::string>();
  // A null counts as absent. An absent token stays unset in the reply, which tells
  // refresh_credentials to keep the one it has.
  if (auto refresh = parsed->find("refresh_token"); refresh != parsed->end() && !refresh->is_null()) {
    if (!refresh->is_string()) return fail(uncoded, unreadable);
    reply.refresh_token = refresh->get<std::string>();
  }
  if (auto expires = parsed->find("expires_in"); expires != parsed->end()) {
    // 3600 passes; -1, 3600.5, "3600" and null make the whole reply unreadable.
    if (!expires->is_number_unsigned()) return fail(uncoded, unreadable);
    reply.expires_in = expires->get<std::uint64_t>();
  }
  return reply;
}

base::Sentence sign_in_expired(std::string_view brand) {
  return base::sentence("{0} sign-in has expired. Connect {0} again.", brand);
}

// Changes `credentials` only after a successful exchange, so a failed renewal leaves the old
// tokens in place. Nothing is stored here: the caller has to save the changed credentials, above
// all when the service replaced the refresh token.
Result<void, integrations::oauth::TokenError> refresh_credentials(const integrations::HttpClient& client,
                                                                  Credentials& credentials) {
  using integrations::oauth::TokenRefusal;
  const std::string_view brand = spec_of(credentials.source).brand;
  const base::Sentence expired = sign_in_expired(brand);
  // Without a refresh token there is nothing to send, so no request is made.
  if (!credentials.refresh_token) return fail(TokenRefusal::sign_in_again, expired);
  FormPairs form = {{"grant_type", "refresh_token"},
                    {"refresh_token", *credentials.refresh_token},
                    {"client_id", credentials.client_id},
                    {"resource", credentials.resource}};
  if (credentials.client_secret) form.emplace_back("client_secret", *credentials.client_secret);
  auto reply = exchange_token(client, credentials.token_endpoint, form, brand, "renew the sign-in", kRenewRefused);
  if (!reply) {
    // The service's own words give way to the fixed sentence here, because the remedy is to
    // connect again. Other failures keep their text and kind.
    if (reply.error().is(TokenRefusal::sign_in_again)) return fail(TokenRefusal::sign_in_again, expired);
    return fail(std::move(reply).error());
  }
  credentials.access_token = reply->access_token;
  // A service may leave out the refresh token when the old one stays valid, so it is overwritten
  // only by a new one.
  if (reply->refresh_token) credentials.refresh_token = reply->refresh_token;
  // Assigned even when the reply has no lifetime, so the old token's expiry is not applied to the
  // new token.
  credentials.expires_at = expiry_from(*reply);
  return ok();
}

// Tries an object's own members in the order of `keys`, then goes into nested objects depth first;
// arrays are not entered. The value found may be of any type, and the pointer leads into `value`,
// so it is valid only as long as that lives.
const nlohmann::json* first_present_key(const nlohmann::json& value, std::span<const std::string_view> keys) {
  if (!value.is_object()) return nullptr;
  for (std::string_view key : keys)
    if (auto found = value.find(std::string(key)); found != value.end()) return &*found;
  for (const auto& member : value.items())
    if (member.value().is_object())
      if (auto found = first_present_key(member.value(), keys)) return found;
  return nullptr;
}

// An e-mail address in any record beats a name in an earlier one: {"name": "Team"} followed by
// {"email": "a@b"} gives "a@b".
std::optional<std::string> account_label(std::span<const nlohmann::json> records) {
  for (std::span<const std::string_view> keys : {std::span<const std::string_view>(kEmailKeys), std::span<const std::string_view>(kNameKeys)}) {
    for (const nlohmann::json& record : records) {
      const nlohmann::json* value = first_present_key(record, keys);
      // first_present_key stops at its first hit, so a record whose hit is not text is passed over
      // for this whole list of keys.
      if (!value || !value->is_string()) continue;
      const std::string_view trimmed = base::trim(value->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

// The order of steps matters: the listener must be open before registration, which needs its
// address, and the tokens are stored only after the last check for a cancel. An error on the way
// ends the sign-in with nothing stored.
Result<Credentials, command::CommandError> authorize(const SignInContext& context) {
  const ImportSourceSpec& spec = spec_of(context.source);
  const std::string brand(spec.brand);
  const std::string& endpoint = context.endpoints->endpoint(context.source);
  const integrations::HttpClient client = sign_in_client(*context.endpoints);
  const DiscoveredServer server = TRY(discover(client, endpoint, brand));

  auto listener = integrations::oauth_loopback::listen();
  if (!listener) return fail(listener.error());
  // Goes out in the authorization URL and is handed to wait_for_callback, so a callback can be
  // matched to this sign-in.
  const std::string state = TRY(integrations::oauth::random_token(24));
  // The challenge travels through the browser, while the verifier appears only in the token
  // request. A code caught on its way back is of no use without it.
  const integrations::oauth::Pkce pkce = TRY(integrations::oauth::make_pkce());
  const ClientRegistration registration =
      TRY(register_client(client, server, listener->redirect_uri, *context.endpoints, brand));
  FormPairs query = {{"response_type", "code"},   {"client_id", registration.client_id},
                     {"redirect_uri", listener->redirect_uri}, {"state", state},
                     {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"},
                     {"resource", server.resource}};
  if (server.scope) query.emplace_back("scope", *server.scope);
  const std::string url = TRY(with_query(server.authorization_endpoint, query));

  const integrations::oauth_loopback::ProviderNames names{brand, brand};
  // The lambda keeps `page` alive for as long as the callback is awaited and lets go of it before
  // the result is handled.
  auto code = [&] {
    auto page = integrations::oauth::open_authorization_page(*context.browser, brand, url);
    return integrations::oauth_loopback::wait_for_callback(*listener, state, names, *context.closing, context.cancelled,
                                                           context.limits);
  }();
  // The user is brought back once the browser has reached the callback, with a code or with an
  // error. A wait that ended otherwise leaves the browser in front.
  if ((code || code.error().details.by_callback) && context.browser->return_from_browser) context.browser->return_from_browser();
  // The listener is not needed after the wait, so its socket closes before the token exchange.
  // `redirect_uri` is plain text and is still used below.
  listener->socket.reset();
  if (!code) return fail(std::move(code.error().failure));

  // OAuth requires the same redirect address and client ID here as in the authorization request,
  // or the server refuses the code.
  FormPairs form = {{"grant_type", "authorization_code"}, {"code", *code},
                    {"redirect_uri", listener->redirect_uri}, {"client_id", registration.client_id},
                    {"code_verifier", pkce.verifier},          {"resource", server.resource}};
  if (registration.client_secret) form.emplace_back("client_secret", *registration.client_secret);
  const TokenReply tokens =
      TRY(base::as_text(exchange_token(client, server.token_endpoint, form, brand, "complete the sign-in", kCompleteRefused)));
  // The exchange takes time, so a cancel during it is caught here, before anything is stored.
  if (context.cancelled()) return fail(uncoded, base::sentence("{0} sign-in was cancelled.", brand));

  Credentials credentials{.version = 1,
                          .source = context.source,
                          .client_id = registration.client_id,
                          .client_secret = registration.client_secret,
                          .token_endpoint = server.token_endpoint,
                          .resource = server.resource,
                          .access_token = tokens.access_token,
                          .refresh_token = tokens.refresh_token,
                          .expires_at = expiry_from(tokens),
                          .account = std::nullopt};
  // The tokens are tried once against the endpoint; the account tool names the account when there is one.
  McpClientOptions options{.ca_file = context.endpoints->ca_file, .stop = context.stop};
  // Failing to connect, to find an account tool or to call it does not fail the sign-in; the
  // account just stays unnamed.
  if (auto connection = McpConnection::connect(endpoint, credentials.access_token, options)) {
    if (auto tool = find_tool(connection->tools(), spec.account_tools)) {
      if (auto output = connection->call_tool(tool->name, nlohmann::json::object()))
        credentials.account = account_label(output->records);
    }
  }
  // Stored once the account is known, so one write covers it. When storing fails, the sign-in
  // fails with it.
  TRY(context.store(credentials));
  return credentials;
}

}  // namespace corvalune::connected_import
