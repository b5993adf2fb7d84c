#pragma once
// Before every launch the capture component must be the one this build produced: its SHA-256 must match
// the manifest the build wrote next to it, that manifest must name the capture component of this
// application and team, and neither file may be writable by anyone but its owner (this user or root).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::sidecar {

inline constexpr std::string_view kComponentIdentifier = "audio.pelmar.corvalune.sidecar";
inline constexpr std::string_view kModifiedComponentText = "Corvalune refused a modified capture component.";
inline constexpr std::string_view kForeignComponentText =
    "Corvalune refused a capture component signed for another application.";

// The team the builds are signed for (a build setting).
std::string_view configured_team_identifier();

// The manifest the build writes beside a component: "<component>.manifest".
std::filesystem::path manifest_path(const std::filesystem::path& component);

// What a component's manifest says about it.
struct SigningInfo {
  std::string identifier;
  std::string team_identifier;
  std::string sha256;  // lower-case hex
};

// Accepts the component or answers a refusal text.
Result<void> verify_signature(const std::filesystem::path& component);
// The same check for another component of this build, whose manifest must name `identifier`.
Result<void> verify_component(const std::filesystem::path& component, std::string_view identifier);

// Reads the component's manifest; a missing, unreadable or unprotected manifest is
// "Corvalune refused an unsigned component: {path}".
Result<SigningInfo> read_signing_info(const std::filesystem::path& component);

// The value after `key` on the first line that starts with it, trimmed; none when that value is empty
// or no line starts with the key.
std::optional<std::string> signing_value(std::string_view text, std::string_view key);

}  // namespace corvalune::sidecar
