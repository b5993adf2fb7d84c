#include "integrations/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"

namespace corvalune::integrations {
namespace {

// The host of an absolute http(s) URL (brackets of an IPv6 host kept), or none.
std::optional<std::pair<std::string, std::string>> scheme_and_host(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = base::ascii_lower(url.substr(0, separator));
  std::string_view rest = url.substr(separator + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos || rest.empty()) return std::nullopt;
  std::string_view host = rest;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::pair{scheme, base::ascii_lower(host)};
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string choose(const base::Variable& override_value, std::string fixed, bool test_ca,
                   std::string_view name) {
  if (!base::is_set(override_value)) return fixed;
  std::string value = *override_value;
  while (value.ends_with('/')) value.pop_back();
  if (override_accepted(value, test_ca)) return value;
  // Read once at start-up, so said once.
  fmt::print(stderr, "[corvalune] {} is not a loopback address and no test CA is configured; using {}\n",
             name, fixed.empty() ? std::string("no address") : fixed);
  return fixed;
}

// "scheme://host:port" of a URL: what a back-off applies to.
std::string origin_of(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::string(url);
  const auto end = url.find_first_of("/?#", separator + 3);
  return base::ascii_lower(url.substr(0, end));
}

// Origins that answered 429, with the monotonic time until which they are left alone.
base::Guarded<std::map<std::string, std::chrono::steady_clock::time_point>>& back_offs() {
  static base::Guarded<std::map<std::string, std::chrono::steady_clock::time_point>> origins;
  return origins;
}

std::chrono::seconds retry_after(const base::http::Response& response) {
  const auto value = response.header("Retry-After");
  if (!value || value->empty() || value->size() > 6 ||
      !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultBackOff;
  }
  return std::clamp(std::chrono::seconds(std::stoll(*value)), std::chrono::seconds(1), kMaxBackOff);
}

const std::string* reason_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* found = base::json::find_member(object, name);
  return found && found->is_string() && !base::is_blank(found->get_ref<const std::string&>())
             ? &found->get_ref<const std::string&>()
             : nullptr;
}

// The shortest piece of a secret's form that is hidden on its own: a service that cuts a credential it
// quotes still gives away its first characters.
constexpr std::size_t kShortestHiddenPrefix = 8;

// The standard or URL-safe Base64 of `secret` as it reads inside a longer encoded text: the secret
// starting `offset` bytes into a group of three, without the symbols that depend on the bytes around it.
std::string encoded_inside(std::string_view secret, std::size_t offset, bool url_safe) {
  const std::string shifted = std::string(offset, '\0') + std::string(secret);
  std::string encoded = url_safe ? base::base64url_encode(shifted) : base::base64_encode(shifted);
  while (encoded.ends_with('=')) encoded.pop_back();
  // One padding byte fills the first symbol and part of the second; two fill part of the third as well.
  const std::size_t dependent = offset == 0 ? 0 : offset + 1;
  return encoded.size() > dependent ? encoded.substr(dependent) : std::string();
}

// Percent-encoded with the unreserved marks kept, or with every byte but letters and digits encoded.
std::string percent_encoded(std::string_view secret, bool marks_kept) {
  std::string out;
  for (unsigned char c : secret) {
    if (std::isalnum(c) || (marks_kept && (c == '-' || c == '.' || c == '_' || c == '~'))) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Every form in which a reply may quote `secret`, lower-cased (they are looked for whatever the case).
std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> forms{base::ascii_lower(secret), base::ascii_lower(percent_encoded(secret, true)),
                                 base::ascii_lower(percent_encoded(secret, false))};
  std::string hex;
  for (unsigned char c : secret) hex += fmt::format("{:02x}", c);
  forms.push_back(std::move(hex));
  for (std::size_t offset = 0; offset < 3; ++offset) {
    for (bool url_safe : {false, true})
      forms.push_back(base::ascii_lower(encoded_inside(secret, offset, url_safe)));
  }
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  // A form shorter than the shortest hidden piece is looked for whole only as the secret itself.
  const std::string own = base::ascii_lower(secret);
  std::erase_if(forms, [&](const std::string& form) {
    return form.empty() || (form.size() < kShortestHiddenPrefix && form != own);
  });
  return forms;
}

}  // namespace

std::string hide_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  const std::string lower = base::ascii_lower(text);
  std::vector<bool> hidden(text.size(), false);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (const std::string& form : secret_forms(secret)) {
      const std::size_t shortest = std::min(form.size(), kShortestHiddenPrefix);
      for (std::size_t at = 0; at + shortest <= lower.size(); ++at) {
        std::size_t same = 0;
        while (same < form.size() && at + same < lower.size() && lower[at + same] == form[same]) ++same;
        if (same < shortest) continue;
        std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                  hidden.begin() + static_cast<std::ptrdiff_t>(at + same), true);
      }
    }
  }
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!hidden[at]) {
      out += text[at];
    } else if (at == 0 || !hidden[at - 1]) {
      out += "[hidden]";
    }
  }
  return out;
}

std::optional<std::string> provider_reason(std::string_view body) {
  auto parsed = base::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& reply = *parsed;
  if (const nlohmann::json* error = base::json::find_member(reply, "error"); error && error->is_object()) {
    if (const std::string* message = reason_member(*error, "message")) return *message;
    if (const std::string* status = reason_member(*error, "status")) return *status;
  }
  const std::string* error = reason_member(reply, "error");
  const std::string* description = reason_member(reply, "error_description");
  if (error && description && *error != *description) return *error + ": " + *description;
  if (error) return *error;
  if (description) return *description;
  if (const std::string* text = reason_member(reply, "description")) return *text;
  if (const nlohmann::json* messages = base::json::find_member(reply, "errorMessages");
      messages && messages->is_array() && !messages->empty() && (*messages)[0].is_string() &&
      !base::is_blank((*messages)[0].get_ref<const std::string&>())) {
    return (*messages)[0].get<std::string>();
  }
  if (const std::string* message = reason_member(reply, "message")) return *message;
  return std::nullopt;
}

Failure refusal(std::string_view code, std::string_view body,
                std::initializer_list<std::string_view> secrets) {
  auto reason = provider_reason(body);
  if (!reason) return errors::failure(code, std::string(code));
  // Control characters would let a reply forge lines of whatever shows the text; they go before the
  // secrets are looked for, so none can hide a secret by splitting it.
  std::string printable;
  for (char32_t scalar : base::decode_utf8(*reason)) {
    if (scalar < 0x20 || (scalar >= 0x7f && scalar <= 0x9f)) {
      printable += ' ';
      continue;
    }
    printable += base::encode_utf8(std::u32string_view(&scalar, 1));
  }
  std::string clean = hide_secrets(base::collapse_white_space(printable),
                                   std::span<const std::string_view>(secrets.begin(), secrets.size()));
  clean = base::shorten_with_ellipsis(clean, 160);
  if (clean.empty()) return errors::failure(code, std::string(code));
  std::string message = fmt::format("{}: {}", code, clean);
  return errors::failure(code, std::move(message), std::move(clean));
}

bool override_accepted(std::string_view url, bool test_ca_configured) {
  auto parts = scheme_and_host(url);
  if (!parts) return false;
  const auto& [scheme, host] = *parts;
  if (scheme != "http" && scheme != "https") return false;
  if (is_loopback(host)) return true;
  return test_ca_configured && scheme == "https";
}

oauth_loopback::WaitLimits sign_in_limits_from(const base::Environment& environment) {
  oauth_loopback::WaitLimits limits;
  const auto deadline = env_trimmed(environment.find("CORVALUNE_SIGN_IN_DEADLINE_MS"));
  if (!deadline || deadline->empty()) return limits;
  std::uint64_t ms = 0;
  const auto [end, error] = std::from_chars(deadline->data(), deadline->data() + deadline->size(), ms);
  if (error == std::errc() && end == deadline->data() + deadline->size() && ms > 0 &&
      std::chrono::milliseconds(ms) <= limits.deadline)
    limits.deadline = std::chrono::milliseconds(ms);
  return limits;
}

Endpoints endpoints_from(const base::Environment& environment) {
  Endpoints endpoints;
  if (auto ca = env_trimmed(environment.find("CORVALUNE_PROVIDER_CA_FILE"))) endpoints.ca_file = std::filesystem::path(*ca);
  const bool test_ca = endpoints.ca_file.has_value();
  endpoints.atlassian_auth = choose(environment.find("CORVALUNE_ATLASSIAN_AUTH_URL"), endpoints.atlassian_auth, test_ca,
                                    "CORVALUNE_ATLASSIAN_AUTH_URL");
  endpoints.atlassian_api =
      choose(environment.find("CORVALUNE_ATLASSIAN_API_URL"), endpoints.atlassian_api, test_ca, "CORVALUNE_ATLASSIAN_API_URL");
  endpoints.jira_relay =
      choose(environment.find("CORVALUNE_JIRA_RELAY_URL"), std::string(base::trim(builtin_clients().jira_relay)), test_ca,
             "CORVALUNE_JIRA_RELAY_URL");
  endpoints.google_docs =
      choose(environment.find("CORVALUNE_GOOGLE_DOCS_URL"), endpoints.google_docs, test_ca, "CORVALUNE_GOOGLE_DOCS_URL");
  endpoints.slack_api =
      choose(environment.find("CORVALUNE_SLACK_API_URL"), endpoints.slack_api, test_ca, "CORVALUNE_SLACK_API_URL");
  endpoints.slack_web =
      choose(environment.find("CORVALUNE_SLACK_AUTH_URL"), endpoints.slack_web, test_ca, "CORVALUNE_SLACK_AUTH_URL");
  endpoints.slack_relay =
      choose(environment.find("CORVALUNE_SLACK_RELAY_URL"), std::string(base::trim(builtin_clients().slack_relay)), test_ca,
             "CORVALUNE_SLACK_RELAY_URL");
  endpoints.telegram_api =
      choose(environment.find("CORVALUNE_TELEGRAM_API_URL"), endpoints.telegram_api, test_ca, "CORVALUNE_TELEGRAM_API_URL");
  endpoints.microsoft_login = choose(environment.find("CORVALUNE_MICROSOFT_AUTH_URL"), endpoints.microsoft_login, test_ca,
                                     "CORVALUNE_MICROSOFT_AUTH_URL");
  endpoints.graph_api =
      choose(environment.find("CORVALUNE_GRAPH_API_URL"), endpoints.graph_api, test_ca, "CORVALUNE_GRAPH_API_URL");
  endpoints.whatsapp_api =
      choose(environment.find("CORVALUNE_WHATSAPP_API_URL"), endpoints.whatsapp_api, test_ca, "CORVALUNE_WHATSAPP_API_URL");
  endpoints.hubspot_api =
      choose(environment.find("CORVALUNE_HUBSPOT_API_URL"), endpoints.hubspot_api, test_ca, "CORVALUNE_HUBSPOT_API_URL");
  if (base::is_set(environment.find("CORVALUNE_SALESFORCE_API_URL"))) {
    const std::string org = choose(environment.find("CORVALUNE_SALESFORCE_API_URL"), "", test_ca, "CORVALUNE_SALESFORCE_API_URL");
    if (!org.empty()) endpoints.salesforce_override = org;
  }
  if (base::is_set(environment.find("CORVALUNE_GOOGLE_OAUTH_URL"))) {
    const std::string host = choose(environment.find("CORVALUNE_GOOGLE_OAUTH_URL"), "", test_ca, "CORVALUNE_GOOGLE_OAUTH_URL");
    if (!host.empty()) endpoints.google_oauth = host;
  }
  if (base::is_set(environment.find("CORVALUNE_GOOGLE_API_URL"))) {
    const std::string base = choose(environment.find("CORVALUNE_GOOGLE_API_URL"), "", test_ca, "CORVALUNE_GOOGLE_API_URL");
    if (!base.empty()) {
      endpoints.google_calendar_api = endpoints.gmail_api = endpoints.google_upload_api =
          endpoints.google_chat_api = base;
    }
  }
  // Addresses only the calendar's sign-ins and reads use; test runs alone set them.
  endpoints.google_accounts = choose(environment.find("CORVALUNE_GOOGLE_ACCOUNTS_URL"), endpoints.google_accounts,
                                     test_ca, "CORVALUNE_GOOGLE_ACCOUNTS_URL");
  endpoints.google_openid = choose(environment.find("CORVALUNE_GOOGLE_OPENID_URL"), endpoints.google_openid, test_ca,
                                   "CORVALUNE_GOOGLE_OPENID_URL");
  return endpoints;
}

std::optional<std::string> env_trimmed(const base::Variable& variable) {
  if (!variable || !base::is_valid_utf8(*variable)) return std::nullopt;
  const std::string_view trimmed = base::trim(*variable);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> env_or_builtin(const base::Variable& variable, std::string_view builtin) {
  if (auto value = env_trimmed(variable)) return value;
  const std::string_view trimmed = base::trim(builtin);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<base::http::Response> HttpClient::send(base::http::Request request) const {
  const std::string origin = origin_of(request.url);
  const auto now = base::clock().monotonic_now();
  const bool waiting = back_offs()
                           .with_locked([&](auto& origins) {
                             auto found = origins.find(origin);
                             if (found == origins.end()) return false;
                             if (found->second > now) return true;
                             origins.erase(found);
                             return false;
                           });
  if (waiting) {
    base::http::Response local;
    local.status = 429;
    local.reason = "Too Many Requests";
    return local;
  }
  request.total_timeout = total_timeout;
  request.connect_timeout = connect_timeout;
  request.max_redirects = 0;
  request.max_body_bytes = kMaxReplyBytes;
  if (ca_file) request.ca_file = ca_file->string();
  if (!user_agent.empty()) request.headers.push_back("User-Agent: " + user_agent);
  auto response = base::http::send(request);
  if (response && response->status == 429) {
    const auto until = base::clock().monotonic_now() + retry_after(*response);
    back_offs().with_locked([&](auto& origins) { origins[origin] = until; });
  }
  return response;
}

Result<HttpClient> http_client(const Endpoints& endpoints) {
  HttpClient client;
  client.ca_file = endpoints.ca_file;
  return client;
}

Result<std::string> read_body_limited(const base::http::Response& response) {
  if (auto declared = response.header("Content-Length")) {
    char* end = nullptr;
    const unsigned long long length = std::strtoull(declared->c_str(), &end, 10);
    if (end != declared->c_str() && *end == '\0' && length > kMaxReplyBytes) {
      return errors::failed(errors::kInvalidResponse);
    }
  }
  if (response.over_cap || response.body.size() > kMaxReplyBytes)
    return errors::failed(errors::kInvalidResponse);
  if (response.read_error) return errors::failed(errors::kConnectionFailed);
  return response.body;
}

Result<nlohmann::json> get_json(const HttpClient& client, const std::string& url,
                                  const std::optional<std::string>& token, const GetRefusals& refusals) {
  base::http::Request request;
  request.url = url;
  request.headers = {"Accept: application/json"};
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  auto response = client.send(std::move(request));
  if (!response) return errors::failed(errors::kConnectionFailed);
  if (response->success()) {
    const std::string body = TRY(read_body_limited(*response));
    auto parsed = base::json::parse(body);
    if (!parsed) return errors::failed(errors::kInvalidResponse);
    return std::move(*parsed);
  }
  const int status = response->status;
  const GetRefusals::Code& refused = status == 400 || status == 404 ? refusals.bad_request
                                     : status == 401                ? refusals.unauthorized
                                     : status == 403                ? refusals.forbidden
                                     : status == 429                ? refusals.throttled
                                                                    : refusals.other;
  if (!refused.explained) return errors::failed(refused.code);
  return fail(refusal(refused.code, response->body, {token.value_or("")}));
}

}  // namespace corvalune::integrations
