/*
 * Settles which server address requests use and which paths may hold the executable. options_from
 * reads both settings from the environment and hands them on as one Options value. An override is
 * judged by its spelling alone, with no name lookup, and whatever fails a check falls back to the
 * fixed address. find_app looks at the disk each time it is called, so its answer can change while
 * the program runs.
 */
#include "language_model/ollama/client.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

#include "base/environment.h"
#include "language_model/ollama/texts.h"

namespace corvalune::language_model::ollama {
namespace {

// The five-character cap keeps the value far below what unsigned can hold, and comparing `end`
// refuses trailing characters: "80a" parses as 80 but stops one short.
bool is_decimal(std::string_view text, unsigned limit) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= limit;
}

bool is_loopback_ipv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.size() > 3 || !is_decimal(part, 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The override without a trailing slash when it is a loopback http address with a port and nothing
// else (no user, path, query or fragment).
std::optional<std::string> loopback_override(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view authority = url.substr(scheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  // The last colon is taken so that "[::1]:8080" splits into "[::1]" and "8080". A path stays in
  // the port ("80/x") and a user name in the host, where the checks below refuse them.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  // is_decimal fails first on an empty port, so front() is reached only with a character to read.
  if (!is_decimal(port, 65535) || port == "0" || port.front() == '0') return std::nullopt;
  if (host != "localhost" && host != "[::1]" && !is_loopback_ipv4(host)) return std::nullopt;
  return fmt::format("{}{}", scheme, authority);
}

}  // namespace

std::string base_url(const base::Variable& override_value) {
  if (!base::is_set(override_value)) return std::string(kFixedBaseUrl);
  if (auto accepted = loopback_override(*override_value)) return *accepted;
  // The application reads its environment once, so a refused value is said once.
  fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(texts::kDiagnosticAddressRefused), kFixedBaseUrl));
  return std::string(kFixedBaseUrl);
}

std::vector<std::filesystem::path> default_app_candidates(const base::Variable& home) {
  std::vector<std::filesystem::path> candidates = {"/usr/local/bin/ollama", "/usr/bin/ollama"};
  if (base::is_set(home)) candidates.push_back(std::filesystem::path(*home) / ".local/bin/ollama");
  return candidates;
}

Options options_from(const base::Environment& environment) {
  return {.limits = {},
          .app_candidates = default_app_candidates(environment.find("HOME")),
          .base_url = base_url(environment.find("CORVALUNE_OLLAMA_URL"))};
}

std::optional<std::filesystem::path> find_app(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code error;
    // With the error_code overload a path that cannot be examined counts as no match instead of
    // throwing.
    if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace corvalune::language_model::ollama
