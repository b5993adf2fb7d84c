#pragma once
// Who may talk to the web shell: the per-launch token, the Host and Origin checks that keep other
// sites (and DNS rebinding) out, and the small request parsing those checks need.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::shell::web {

// `bytes` random bytes from OpenSSL, as lower-case hex.
Result<std::string> random_hex(std::size_t bytes);

// Compares a secret in time that does not depend on where the texts differ (only on their length).
bool same_secret(std::string_view given, std::string_view expected);

// The request target without its query and fragment.
std::string_view path_of(std::string_view target);

// The raw (not decoded) value of the first `name=` parameter in the target's query.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name);

// The value of cookie `name` in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);

// The token of an "Authorization: Bearer <token>" header.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// True when the Host header names this listener: "127.0.0.1:<port>" or "localhost:<port>".
bool host_allowed(std::string_view host, std::uint16_t port);

// The origin pages are served from and the only Origin the bridge accepts.
std::string shell_origin(std::uint16_t port);

// The cookie that carries the token; named after the port, because browsers share cookies between
// all ports of one host and two instances must not overwrite each other's.
std::string token_cookie_name(std::uint16_t port);

}  // namespace corvalune::shell::web
