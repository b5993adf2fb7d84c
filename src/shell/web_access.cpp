/*
 * Takes the path, query values, cookies and bearer token out of raw request text, and builds or
 * checks the port-bound names that go with them. The parsers return views into the text they are
 * given, so that text must outlive the result. Values come back undecoded, and no state is kept
 * between calls.
 */
#include "shell/web_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace corvalune::shell::web {
Result<std::string> random_hex(std::size_t bytes) {
  auto hex = base::random_hex(bytes);
  if (!hex) return fail(uncoded, "the system random generator failed");
  return hex;
}

// An empty `expected` matches nothing, not even an empty `given`, so a secret that was never set
// admits no one.
bool same_secret(std::string_view given, std::string_view expected) {
  return !expected.empty() && base::equal_in_constant_time(given, expected);
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // A pair without '=' is skipped: for `t`, "?t&t=5" gives "5", while "?t=" gives an empty value
    // rather than none.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name) {
  while (!cookie_header.empty()) {
    const auto semi = cookie_header.find(';');
    const std::string_view pair = base::trim_blanks(cookie_header.substr(0, semi));
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && base::trim_blanks(pair.substr(0, eq)) == name)
      return base::trim_blanks(pair.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    cookie_header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  authorization = base::trim_blanks(authorization);
  constexpr std::string_view kScheme = "Bearer ";
  // The header is already trimmed, so a bare "Bearer " is down to 6 characters and fails the
  // length check; a token that is returned is never empty.
  if (authorization.size() <= kScheme.size() || !base::equals_ignoring_ascii_case(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  return base::trim_blanks(authorization.substr(kScheme.size()));
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  // For port 8080, "localhost:8080" leaves "localhost" to compare; a Host without the port, or
  // with nothing before ":8080", is refused.
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || base::equals_ignoring_ascii_case(name, "localhost");
}

std::string shell_origin(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

std::string token_cookie_name(std::uint16_t port) {
  return fmt::format("corvalune_{}", port);
}

}  // namespace corvalune::shell::web
