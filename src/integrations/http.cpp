#include "integrations/http.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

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

}  // namespace

bool override_accepted(std::string_view url, bool test_ca_configured) {
  auto parts = scheme_and_host(url);
  if (!parts) return false;
  const auto& [scheme, host] = *parts;
  if (scheme != "http" && scheme != "https") return false;
  if (is_loopback(host)) return true;
  return test_ca_configured && scheme == "https";
}

Endpoints endpoints_from(const base::Environment& environment) {
  Endpoints endpoints;
  if (auto ca = env_trimmed(environment.provider_ca_file)) endpoints.ca_file = std::filesystem::path(*ca);
  const bool test_ca = endpoints.ca_file.has_value();
  endpoints.atlassian_auth = choose(environment.atlassian_auth_url, endpoints.atlassian_auth, test_ca,
                                    "CORVALUNE_ATLASSIAN_AUTH_URL");
  endpoints.atlassian_api =
      choose(environment.atlassian_api_url, endpoints.atlassian_api, test_ca, "CORVALUNE_ATLASSIAN_API_URL");
  endpoints.jira_relay =
      choose(environment.jira_relay_url, std::string(base::trim(builtin_clients().jira_relay)), test_ca,
             "CORVALUNE_JIRA_RELAY_URL");
  endpoints.google_docs =
      choose(environment.google_docs_url, endpoints.google_docs, test_ca, "CORVALUNE_GOOGLE_DOCS_URL");
  endpoints.google_accounts = choose(environment.google_accounts_url, endpoints.google_accounts, test_ca,
                                     "CORVALUNE_GOOGLE_ACCOUNTS_URL");
  endpoints.google_oauth =
      choose(environment.google_oauth_url, endpoints.google_oauth, test_ca, "CORVALUNE_GOOGLE_OAUTH_URL");
  endpoints.google_openid =
      choose(environment.google_openid_url, endpoints.google_openid, test_ca, "CORVALUNE_GOOGLE_OPENID_URL");
  endpoints.google_calendar = choose(environment.google_calendar_url, endpoints.google_calendar, test_ca,
                                     "CORVALUNE_GOOGLE_CALENDAR_URL");
  endpoints.microsoft_login = choose(environment.microsoft_login_url, endpoints.microsoft_login, test_ca,
                                     "CORVALUNE_MICROSOFT_LOGIN_URL");
  endpoints.microsoft_graph = choose(environment.microsoft_graph_url, endpoints.microsoft_graph, test_ca,
                                     "CORVALUNE_MICROSOFT_GRAPH_URL");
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
  request.total_timeout = total_timeout;
  request.connect_timeout = connect_timeout;
  request.max_redirects = 0;
  request.max_body_bytes = kMaxReplyBytes;
  if (ca_file) request.ca_file = ca_file->string();
  if (!user_agent.empty()) request.headers.push_back("User-Agent: " + user_agent);
  return base::http::send(request);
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
      return fail(std::string(errors::kInvalidResponse));
    }
  }
  if (response.over_cap || response.body.size() > kMaxReplyBytes)
    return fail(std::string(errors::kInvalidResponse));
  if (response.read_error) return fail(std::string(errors::kConnectionFailed));
  return response.body;
}

}  // namespace corvalune::integrations
