#pragma once
// Where the maker's release, telemetry and support services are, and the checked requests to them.
//
// Each base address is a build setting (empty by default) that an environment variable of the same name
// (read once by the program entry into base::Environment) replaces, so tests point the application at
// loopback fakes. An empty address switches the service off: no update check, nothing sent, and the support
// commands say that support is not configured. Addresses must be https; plain http is accepted only for a
// loopback host.

#include <chrono>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/http.h"
#include "base/result.h"

namespace corvalune::maker_services {

enum class Service { release, telemetry, support, feedback };

// The variable that replaces the feedback service's build address (only test runs set it).
inline constexpr std::string_view kFeedbackVariable = "CORVALUNE_FEEDBACK_BASE_URL";

// The base address of `service` without a trailing "/" (empty: the service is off in this build).
std::string base_address(const base::Environment& environment, Service service);

// Scheme and host of an absolute URL ("https", "example.org"; an IPv6 host keeps its brackets).
struct UrlParts {
  std::string scheme;
  std::string host;
};
// Fails with a short description when `url` is not an absolute http(s)-like URL with a host.
Result<UrlParts> parse_url(std::string_view url);

// True for "https", and for "http" with the host "127.0.0.1", "localhost" or "[::1]".
bool is_allowed_transport(const UrlParts& parts);

// The user agent every request carries: "Corvalune/" and the full version text.
std::string user_agent();

// The time-outs of requests to the maker's services.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kRequestTimeout{15};

// POSTs `json_body` to `path` of the telemetry or support service and returns the reply, whose body is
// capped at `max_body_bytes`. Fails with "<what> is not configured in this build." when the address is
// empty, with "<what> URL must be https, not <scheme>" for a refused transport, and with the transport's
// error text otherwise.
Result<base::http::Response> post_json(const base::Environment& environment, Service service,
                                       std::string_view path, std::string json_body,
                                       std::size_t max_body_bytes);

}  // namespace corvalune::maker_services
