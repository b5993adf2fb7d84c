#pragma once
// Sanitised facts about this computer for "app_opened" and the problem report: the system from
// /etc/os-release, the machine from uname, the processor from /proc/cpuinfo, the memory from
// /proc/meminfo, the locale from the environment and the time zone from /etc/localtime.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"

namespace corvalune::telemetry {

// Where the facts are read; tests point these at fixture files.
struct DeviceSources {
  std::filesystem::path os_release = "/etc/os-release";
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path localtime = "/etc/localtime";
  // Empty: uname(2).
  std::optional<std::string> machine;
  // LC_ALL, LC_MESSAGES or LANG, the first that is set and not empty.
  std::optional<std::string> locale;
};

// The profile: "osVersion", "deviceModel", "cpu", "cpuCores", "memoryGb", "locale", "timeZone", each
// left out when its source gives nothing.
nlohmann::json device_profile_from(const DeviceSources& sources);
// The locale the profile reports for `environment`: LC_ALL, LC_MESSAGES or LANG, the first set and not empty.
std::optional<std::string> environment_locale(const base::Environment& environment);
// The profile of this computer with the locale of `environment`, computed once per process.
const nlohmann::json& device_profile(const base::Environment& environment);

// Sets `key` to `value` trimmed, reduced to ASCII letters, digits, space and "(),-.@_", cut to 64
// characters and trimmed again; leaves it out when nothing is left or `value` is absent.
void insert_clean_text(nlohmann::json& object, const std::string& key, const std::optional<std::string>& value);
// The time zone name of a /etc/localtime link target ("America/Argentina/Buenos_Aires").
std::optional<std::string> time_zone_from_link(std::string_view target);

// The system's name and version as /etc/os-release gives it (PRETTY_NAME, trimmed, unfiltered).
std::optional<std::string> os_version(const std::filesystem::path& os_release = "/etc/os-release");
// The machine's architecture from uname ("x86_64", "aarch64").
std::string machine_architecture();

}  // namespace corvalune::telemetry
