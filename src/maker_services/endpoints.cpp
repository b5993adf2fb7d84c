/*
 * Resolves the address of each maker service and sends JSON to it after checking the URL.
 * post_json takes the address from base_address, joins the path, has parse_url split out scheme
 * and host, and lets is_allowed_transport decide before a request is built. The checks rely on one
 * another: the transport test compares exact lower-case text, which parse_url produces.
 */
#include "maker_services/endpoints.h"

#include <cstdlib>

#include "app_config/version.h"
#include "base/environment.h"

// Set by the build (CMake cache values of the same names); empty unless the build was given an address.
#ifndef CORVALUNE_RELEASE_BASE_URL
#define CORVALUNE_RELEASE_BASE_URL ""
#endif
#ifndef CORVALUNE_TELEMETRY_BASE_URL
#define CORVALUNE_TELEMETRY_BASE_URL ""
#endif
#ifndef CORVALUNE_SUPPORT_BASE_URL
#define CORVALUNE_SUPPORT_BASE_URL ""
#endif
#ifndef CORVALUNE_FEEDBACK_BASE_URL
#define CORVALUNE_FEEDBACK_BASE_URL ""
#endif

namespace corvalune::maker_services {
namespace {

struct Setting {
  std::string_view variable;  // replaces the build's value when present
  const char* built_in;
  std::string_view label;  // how errors name the service
};

// Support is returned after the switch, so the function has a result for every value. A new
// enumerator without its own case would also get Support's settings.
Setting setting(Service service) {
  switch (service) {
    case Service::release:
      return {"CORVALUNE_RELEASE_BASE_URL", CORVALUNE_RELEASE_BASE_URL, "The release service"};
    case Service::telemetry:
      return {"CORVALUNE_TELEMETRY_BASE_URL", CORVALUNE_TELEMETRY_BASE_URL, "Telemetry"};
    case Service::feedback:
      return {kFeedbackVariable, CORVALUNE_FEEDBACK_BASE_URL, "Discover feedback"};
    case Service::support:
      break;
  }
  return {"CORVALUNE_SUPPORT_BASE_URL", CORVALUNE_SUPPORT_BASE_URL, "Support"};
}

}  // namespace

std::string base_address(const base::Environment& environment, Service service) {
  const Setting s = setting(service);
  // A variable that is present replaces the build's value, also when it is empty (switches it off).
  const base::Variable override_value = environment.find(s.variable);
  // All trailing slashes go, so a path beginning with "/" can be appended without doubling it. A
  // value made only of slashes becomes empty and counts as switched off.
  std::string address = override_value ? *override_value : s.built_in;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

// Extracts only what the transport check needs. The port and the path are not interpreted, apart
// from the character check over the whole text.
Result<UrlParts> parse_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return fail(uncoded, "relative URL without a base");
  UrlParts parts;
  for (char c : url.substr(0, separator)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '+' || c == '-' || c == '.';
    if (!allowed) return fail(uncoded, "invalid scheme");
    parts.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  for (char c : url) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(uncoded, "invalid character in URL");
  }
  // Cuts the host out step by step: "u@HOST:81/a" gives the authority "u@HOST:81", then "HOST:81"
  // without the user part, then "HOST", and at the end "host".
  std::string_view rest = url.substr(separator + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The user part ends at the last "@". Without this step "localhost@other" would not yield
  // "other", the host the text really names.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    // An IPv6 address contains colons itself, so it is taken up to its bracket instead of being
    // cut at the first colon.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(uncoded, "invalid IPv6 address");
    parts.host = std::string(authority.substr(0, close + 1));
  } else {
    parts.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (parts.host.empty()) return fail(uncoded, "empty host");
  for (auto& c : parts.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return parts;
}

bool is_allowed_transport(const UrlParts& parts) {
  if (parts.scheme == "https") return true;
  return parts.scheme == "http" &&
         (parts.host == "127.0.0.1" || parts.host == "localhost" || parts.host == "[::1]");
}

std::string user_agent() { return "Corvalune/" + app_config::version_text(); }

Result<base::http::Response> post_json(const base::Environment& environment, Service service,
                                       std::string_view path, std::string json_body,
                                       std::size_t max_body_bytes) {
  const Setting s = setting(service);
  const std::string base = base_address(environment, service);
  if (base.empty()) return fail(uncoded, std::string(s.label) + " is not configured in this build.");
  // No separator is inserted, so `path` has to bring its own leading "/". The joined text is what
  // gets parsed, which means a space in the path also fails before anything is sent.
  const std::string url = base + std::string(path);
  auto parts = parse_url(url);
  if (!parts) return fail(uncoded, std::string(s.label) + " URL: " + parts.error().text());
  if (!is_allowed_transport(*parts)) {
    return fail(uncoded, std::string(s.label) + " URL must be https, not " + parts->scheme);
  }
  base::http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(json_body);
  request.headers = {"Accept: application/json", "User-Agent: " + user_agent()};
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kRequestTimeout;
  request.max_body_bytes = max_body_bytes;
  return base::http::send(request);
}

}  // namespace corvalune::maker_services
