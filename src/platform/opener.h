#pragma once
// Opens an address or a file with the user's default application (`xdg-open`). Only web, mail and file
// URLs are handed on, plus the application's own schemes when the caller asks for them; anything else
// (javascript:, data:, custom handlers of other programs, bare words) is refused before a process starts.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::platform {

enum class UrlSchemes {
  standard,         // http, https, mailto, file
  with_app_scheme,  // the above and the application's own deep-link scheme
};

// The application's deep-link scheme, as registered by its desktop entry.
inline constexpr std::string_view kAppUrlScheme = "pelmar-corvalune";

// Checks `url` against the allowed schemes and its shape (no control characters or white space, a host
// for web URLs); the error names the reason, never the URL.
Result<void> check_openable_url(std::string_view url, UrlSchemes allowed = UrlSchemes::standard);

// Starts `xdg-open <url>` and returns without waiting for it; the child is reaped in the background.
Result<void> open_url(std::string_view url, UrlSchemes allowed = UrlSchemes::standard);

// Starts `program` with `arguments` (an argument vector, never a shell) in a session of its own, with
// standard input and output on /dev/null, and returns without waiting; the child is reaped in the
// background. For a program that keeps running after the application, such as a local server.
Result<void> start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Replaces the process start with `opener` (after the scheme check) until called again with an empty
// function. For tests.
void set_opener_for_testing(std::function<Result<void>(std::string_view url)> opener);

}  // namespace corvalune::platform
