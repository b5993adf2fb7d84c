/*
 * Turns what token endpoints answer into either typed tokens or a failure that callers can act on.
 * In the shared half, post_form sends a form and hands the response to request_token, which picks
 * between parse_token_reply for a success and OAuthErrorResponse, error_summary and refusal_kind
 * for a refusal. The Jira half speaks JSON and is split into separate steps: post_token_request
 * fetches the document, read_token_reply checks it, and accessible_sites filters the site list.
 * Its failures are fixed codes, where the shared half builds labelled sentences. The functions
 * keep no state between calls; the client configurations are worked out again from the environment
 * and the build on each call.
 */
#include "integrations/oauth.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/environment.h"
#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::oauth {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUserAgent = "Corvalune/0.1";
constexpr std::string_view kTraceMarker = "Trace ID:";
// A reply that is not the token reply we expect. Fixed: the reader's own message may quote a token.
constexpr std::string_view kUndecodable = "the reply is not a valid token reply";

// The OAuth error codes that say the grant is gone and only a new sign-in brings it back ("invalid_token"
// is what some servers answer a refresh token they no longer know with).
constexpr std::string_view kGrantGoneCodes[] = {
    "invalid_grant",  "invalid_token",       "interaction_required",
    "consent_required", "login_required",    "unauthorized_client",
};
// Microsoft's error codes, at the start of its description ("AADSTS90094: ...").
constexpr std::string_view kAdminConsentCodes[] = {"AADSTS90094", "AADSTS90095"};
constexpr std::string_view kDeclinedCode = "AADSTS65004";

// A missing key and a JSON null both give an empty optional, while a value of another type is an
// error. The callers pass that error on with TRY, so one mistyped field rejects the whole reply
// instead of being dropped unnoticed.
Result<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(uncoded, std::string(kUndecodable));
  return std::optional<std::string>(found->get<std::string>());
}

// What went wrong, after what the caller was doing (its label, "exchange Google authorization"): the
// label is a context of the failure, so a caller that words the whole of it as a sentence of its own
// finds the reason apart from it.
::corvalune::Failure labelled(std::string_view label, std::string reason) {
  ::corvalune::Failure failure(uncoded, std::move(reason));
  failure.add_context(label);
  return failure;
}

// Blank text counts as absent, so error_summary never joins an empty half around its colon.
// Collapsing the whitespace also puts a description of several lines on one line.
std::optional<std::string> cleaned(const std::optional<std::string>& text) {
  if (!text || base::is_blank(*text)) return std::nullopt;
  return collapse_whitespace(*text);
}

}  // namespace

// An object with neither key still parses, with both members empty. request_token therefore has to
// check the summary as well as this result before it uses the provider's words.
Result<OAuthErrorResponse> OAuthErrorResponse::parse(std::string_view body) {
  const Json document = TRY(base::json::parse(body));
  if (!document.is_object()) return fail(uncoded, std::string("expected an object"));
  OAuthErrorResponse response;
  response.error = TRY(optional_text(document, "error"));
  response.error_description = TRY(optional_text(document, "error_description"));
  return response;
}

Result<HttpClient> http_client(const Endpoints& endpoints) {
  return HttpClient{.total_timeout = std::chrono::seconds(15),
                    .connect_timeout = std::chrono::seconds(15),
                    .ca_file = endpoints.ca_file,
                    .user_agent = std::string(kUserAgent)};
}

Result<TokenReply> parse_token_reply(std::string_view body) {
  auto document = base::json::parse(body);
  if (!document || !document->is_object()) return fail(uncoded, std::string(kUndecodable));
  TokenReply reply;
  auto access = TRY(optional_text(*document, "access_token"));
  if (!access) return fail(uncoded, std::string(kUndecodable));
  reply.access_token = std::move(*access);
  // A missing or null lifetime keeps the default of 3600. The JSON reader stores non-negative
  // whole numbers as unsigned, so -1, 3599.5 or the string "3600" rejects the reply. The Atlassian
  // reader below is more lenient and ignores such a value.
  if (auto expires = document->find("expires_in"); expires != document->end() && !expires->is_null()) {
    if (!expires->is_number_unsigned()) return fail(uncoded, std::string(kUndecodable));
    reply.expires_in = expires->get<std::uint64_t>();
  }
  reply.refresh_token = TRY(optional_text(*document, "refresh_token"));
  reply.scope = TRY(optional_text(*document, "scope"));
  reply.id_token = TRY(optional_text(*document, "id_token"));
  return reply;
}

// The order of the checks decides the kind: the status 429 first, then the codes in the
// description, then the error code. An "invalid_grant" whose description holds AADSTS90094 is thus
// admin_required; were the error looked at first, it would become sign_in_again and send the user
// through a sign-in that cannot help.
TokenRefusal refusal_kind(const std::optional<std::string>& error, const std::optional<std::string>& description,
                          int status) {
  if (status == 429) return TokenRefusal::rate_limited;
  if (description) {
    // The code may follow other words of the provider's ("... AADSTS90094: ..."); it is matched as a
    // whole code, never as part of a longer one.
    const auto has_code = [&](std::string_view code) {
      // A match followed by another digit is passed over and the search goes on one character
      // later: "AADSTS900941" does not match AADSTS90094, but a proper AADSTS90094 further on
      // still does. The test for the end of the text must come first, as it guards the index.
      for (auto at = description->find(code); at != std::string::npos; at = description->find(code, at + 1)) {
        const std::size_t end = at + code.size();
        if (end == description->size() || !std::isdigit(static_cast<unsigned char>((*description)[end]))) return true;
      }
      return false;
    };
    for (std::string_view code : kAdminConsentCodes)
      if (has_code(code)) return TokenRefusal::admin_required;
    if (has_code(kDeclinedCode)) return TokenRefusal::permission_refused;
  }
  if (error) {
    const std::string_view code = base::trim(*error);
    for (std::string_view gone : kGrantGoneCodes)
      if (code == gone) return TokenRefusal::sign_in_again;
  }
  return TokenRefusal::other;
}

Result<TokenReply, TokenError> request_token(const base::http::Response& response, std::string_view label) {
  // Size is checked before the status, so an oversized error page is not parsed either. A body of
  // exactly 65,536 bytes still passes.
  if (response.over_cap || response.body.size() > kMaxTokenReplyBytes) {
    return fail(TokenRefusal::other, labelled(label, "response was unexpectedly large"));
  }
  // This comes before the status check because a body that broke off is incomplete even under a
  // 200; it counts as unreachable, not as a refusal.
  if (response.read_error)
    return fail(TokenRefusal::unreachable, labelled(label, "read response: " + *response.read_error));
  if (!response.success()) {
    if (auto parsed = OAuthErrorResponse::parse(response.body)) {
      if (auto summary = error_summary(parsed->error, parsed->error_description)) {
        return fail(refusal_kind(parsed->error, parsed->error_description, response.status),
                    labelled(label, *summary));
      }
    }
    // Reached when the body is not a usable OAuth error: no JSON object, a mistyped field, or two
    // blank texts. With no texts to go by, the kind can be only rate_limited or other.
    const TokenRefusal kind = refusal_kind(std::nullopt, std::nullopt, response.status);
    const std::string_view reason = base::http::standard_reason(response.status);
    return fail(kind,
                labelled(label, reason.empty() ? fmt::format("HTTP {} <unknown status code>", response.status)
                                               : fmt::format("HTTP {} {}", response.status, reason)));
  }
  auto reply = parse_token_reply(response.body);
  if (!reply) return fail(TokenRefusal::other, labelled(label, "decode response: " + reply.error().text()));
  return reply;
}

// The cut is made on a copy, so refusal_kind still sees the full description in request_token.
// When both texts are the same after cleaning, such as "access_denied" twice, the line holds it
// once. A description that starts with the marker is cut to nothing, which leaves the error code
// alone.
std::optional<std::string> error_summary(const std::optional<std::string>& error,
                                         const std::optional<std::string>& description) {
  std::optional<std::string> cut = description;
  if (cut) {
    if (auto at = cut->find(kTraceMarker); at != std::string::npos) cut->resize(at);
  }
  const auto error_part = cleaned(error);
  const auto description_part = cleaned(cut);
  if (error_part && description_part) {
    if (*error_part == *description_part) return error_part;
    return fmt::format("{}: {}", *error_part, *description_part);
  }
  if (error_part) return error_part;
  return description_part;
}

Result<TokenReply, TokenError> post_form(const HttpClient& client, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& fields,
                             std::string_view label) {
  base::http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = form_encode(fields);
  request.content_type = "application/x-www-form-urlencoded";
  request.headers.push_back("Accept: application/json");
  auto response = client.send(std::move(request));
  // This covers a request that got no response at all. A refusal with a status arrives as a
  // response and gets its kind in request_token.
  if (!response) return fail(TokenRefusal::unreachable, labelled(label, response.error().text()));
  return request_token(*response, label);
}

}  // namespace corvalune::integrations::oauth

namespace corvalune::integrations::jira {
namespace {

using Json = nlohmann::json;

// Accepts 1 to 64 letters, digits and hyphens, which keeps out slashes, dots and spaces. The
// unsigned loop variable keeps std::isalnum defined for bytes above 127.
bool is_site_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

using base::json::find_text;

// Compares whole words, so "write:jira-work-extra" does not stand in for "write:jira-work" as it
// would in a substring search. Order, repeats and additional scopes make no difference.
bool has_words(std::string_view scope, std::initializer_list<std::string_view> wanted) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < scope.size()) {
    while (at < scope.size() && std::isspace(static_cast<unsigned char>(scope[at]))) ++at;
    std::size_t end = at;
    while (end < scope.size() && !std::isspace(static_cast<unsigned char>(scope[end]))) ++end;
    // Trailing whitespace ends the scan with an empty word, which is skipped: " a b " gives a from
    // 1 to 2 and b from 3 to 4, then both positions stop at 5.
    if (end > at) words.push_back(scope.substr(at, end - at));
    at = end;
  }
  for (std::string_view word : wanted) {
    if (std::find(words.begin(), words.end(), word) == words.end()) return false;
  }
  return true;
}

}  // namespace

std::optional<OAuthClient> oauth_client_config(const base::Environment& environment) {
  const auto& builtin = builtin_clients();
  auto id = env_or_builtin(environment.find("CORVALUNE_ATLASSIAN_CLIENT_ID"), builtin.atlassian_client_id);
  auto secret = env_or_builtin(environment.find("CORVALUNE_ATLASSIAN_CLIENT_SECRET"), builtin.atlassian_client_secret);
  // The secret is required here as well as the id, unlike for Slack below.
  if (!id || !secret) return std::nullopt;
  return OAuthClient{.id = std::move(*id), .secret = std::move(*secret)};
}

Result<Json> post_token_request(const HttpClient& client, const Endpoints& endpoints, const Json& body) {
  base::http::Request request;
  request.method = "POST";
  request.url = endpoints.atlassian_auth + "/oauth/token";
  request.body = base::json::to_compact_string(body);
  request.content_type = "application/json";
  request.headers.push_back("Accept: application/json");
  auto response = client.send(std::move(request));
  if (!response) return errors::failed(errors::kConnectionFailed);
  // 429 has to be tested before the general check, which would report it as a rejection although
  // the grant itself was not refused.
  if (response->status == 429) return errors::failed(errors::kConnectionFailed);
  if (!response->success()) return errors::failed(errors::kConnectionRejected);
  const std::string text = TRY(read_body_limited(*response));
  auto parsed = base::json::parse(text);
  if (!parsed) return errors::failed(errors::kInvalidResponse);
  return std::move(*parsed);
}

// The order sets which error is reported: a reply lacking both tokens is an authorization failure,
// not a permission one. The size limits, 8192 for the access token and 4096 for the refresh token,
// are inclusive.
Result<AtlassianTokens> read_token_reply(const Json& reply, bool scope_required) {
  if (!reply.is_object()) return errors::failed(errors::kAuthorizationFailed);
  const std::string* access = find_text(reply, "access_token");
  if (!access || access->empty() || access->size() > 8192) {
    return errors::failed(errors::kAuthorizationFailed);
  }
  const std::string* refresh = find_text(reply, "refresh_token");
  if (!refresh || refresh->empty() || refresh->size() > 4096) {
    return errors::failed(errors::kJiraPermission);
  }
  // A given scope text is checked even when none is required, so a reply that lists just
  // "read:jira-work" fails in both modes.
  if (const std::string* scope = find_text(reply, "scope")) {
    if (!has_words(*scope, {"read:jira-work", "write:jira-work"})) {
      return errors::failed(errors::kJiraPermission);
    }
  } else if (scope_required) {
    return errors::failed(errors::kJiraPermission);
  }
  AtlassianTokens tokens{.access_token = *access, .refresh_token = *refresh};
  // A negative, fractional or non-numeric lifetime is ignored and 3600 stays; 0 is kept as 0.
  // Unsigned values are read as such, so one beyond the signed 64-bit range does not turn
  // negative.
  if (auto expires = reply.find("expires_in");
      expires != reply.end() && expires->is_number_integer() &&
      (expires->is_number_unsigned() || expires->get<std::int64_t>() >= 0)) {
    tokens.lifetime_seconds = expires->is_number_unsigned()
                                  ? expires->get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(expires->get<std::int64_t>());
  }
  return tokens;
}

// A reply that is not an array gives an empty list, which the caller cannot tell from an account
// without a writable site. The reply's order is kept and repeated sites are not merged.
std::vector<JiraSite> accessible_sites(const Json& reply) {
  std::vector<JiraSite> sites;
  if (!reply.is_array()) return sites;
  for (const auto& entry : reply) {
    if (!entry.is_object()) continue;
    auto scopes = entry.find("scopes");
    if (scopes == entry.end() || !scopes->is_array()) continue;
    // The type test must come first, since get_ref throws on an entry that is not a string.
    const bool writes = std::any_of(scopes->begin(), scopes->end(), [](const Json& scope) {
      return scope.is_string() && scope.get_ref<const std::string&>() == "write:jira-work";
    });
    const std::string* id = find_text(entry, "id");
    const std::string* name = find_text(entry, "name");
    const std::string* url = find_text(entry, "url");
    if (!writes || !id || !name || !url) continue;
    if (!is_site_id(*id)) continue;
    if (!checked_text(*name, 120, false)) continue;
    if (!url_is_https(*url)) continue;
    std::string trimmed_url = *url;
    while (trimmed_url.ends_with('/')) trimmed_url.pop_back();
    sites.push_back({*id, *name, std::move(trimmed_url)});
  }
  return sites;
}

}  // namespace corvalune::integrations::jira

namespace corvalune::integrations::slack {

std::optional<OAuthClient> oauth_client_config(const base::Environment& environment) {
  const auto& builtin = builtin_clients();
  auto id = env_or_builtin(environment.find("CORVALUNE_SLACK_CLIENT_ID"), builtin.slack_client_id);
  if (!id) return std::nullopt;
  // The id alone is enough; without a secret the client is still returned, with that member empty.
  return OAuthClient{.id = std::move(*id),
                     .secret = env_or_builtin(environment.find("CORVALUNE_SLACK_CLIENT_SECRET"),
                                              builtin.slack_client_secret)};
}

}  // namespace corvalune::integrations::slack

namespace corvalune::integrations::teams {

std::optional<std::string> client_id(const base::Environment& environment) {
  return env_or_builtin(environment.find("CORVALUNE_MICROSOFT_CLIENT_ID"), builtin_clients().microsoft_client_id);
}

}  // namespace corvalune::integrations::teams
