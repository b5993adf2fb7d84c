#pragma once
// The application context: the one record from which the shell starts the program. Its identity, the
// main window, the content security policy of every page, the asset table and the shell's start-up
// scripts are all fixed when the program is built; nothing here is read from a file or the settings.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_config/assets/asset_table.h"
#include "app_config/version.h"
#include "shell/shell.h"

namespace corvalune::app_config {

inline constexpr std::string_view kProductName = "Corvalune";
inline constexpr std::string_view kVersion = app_config::kAppVersion;
inline constexpr std::string_view kIdentifier = "audio.pelmar.corvalune";
inline constexpr std::string_view kDescription = "Corvalune \u2014 private on-device AI meeting assistant";
inline constexpr std::string_view kAuthors = "Pelmar";
inline constexpr std::string_view kMainWindowTitle =
    "Corvalune \u2014 Private on-device AI meeting assistant";

// The origin under which the gtk backend serves the pages (its own URI scheme).
inline constexpr std::string_view kGtkOrigin = "corvalune://localhost";

// The application's own version: three numbers, with none of the pre-release or build parts that the
// release feed's versions (updates::SemanticVersion) may carry.
struct VersionNumbers {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend constexpr bool operator==(const VersionNumbers&, const VersionNumbers&) = default;
};

// "MAJOR.MINOR.PATCH" with decimal numbers without leading zeros; nothing for any other text.
constexpr std::optional<VersionNumbers> parse_version_numbers(std::string_view text) {
  std::uint32_t parts[3] = {};
  for (std::uint32_t& part : parts) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9 || (digits > 1 && text[0] == '0')) return std::nullopt;
    for (std::size_t i = 0; i < digits; ++i) part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
    text.remove_prefix(digits);
    if (&part != &parts[2]) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return VersionNumbers{parts[0], parts[1], parts[2]};
}

// The built-in version is checked here, so building the context cannot fail on it.
static_assert(parse_version_numbers(kVersion).has_value());

struct Identity {
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  VersionNumbers semantic_version = *parse_version_numbers(kVersion);
  std::string_view identifier = kIdentifier;  // bundle identifier, prefix of the other system identifiers
  std::string_view description = kDescription;
  std::string_view authors = kAuthors;
};

// The bundle's icon set, by path inside the package.
inline constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

struct Context {
  Identity identity;
  std::span<const std::string_view> bundle_icons = kBundleIcons;
  std::span<const std::uint8_t> default_window_icon;  // 32x32 RGBA
  shell::WindowOptions main_window;                   // the one window the shell creates at start-up
  const AssetTable* assets = nullptr;                 // the built-in table, alive for the whole process
  std::span<const ShellScript> shell_scripts;         // injected into every page, in this order
};

// Builds the context. The start-up sequence calls it once, on a thread of its own with an 8 MiB stack,
// before the shell's event loop starts.
Context build_context();

// The connect-src origins of the command bridge: our scheme's origin and, when the web backend serves,
// its loopback origin "http://127.0.0.1:<port>" (the port is only known once it listens).
std::string bridge_origins(std::optional<std::uint16_t> web_port);

// The content security policy applied to every page, directives in their fixed order joined by "; ";
// `bridge_origins` joins 'self' in connect-src. Serving a page extends it (app_config/assets/serve.h).
std::string content_security_policy(std::string_view bridge_origins);

}  // namespace corvalune::app_config
