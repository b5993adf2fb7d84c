/*
 * Builds a JSON profile of the computer from system files, uname and locale variables. Text values
 * pass through a character filter and a length cap before they enter the profile, and a source
 * that cannot be read or parsed leaves its key out instead of failing the whole. The path-taking
 * functions read afresh on each call, while device_profile keeps one result for the life of the
 * process.
 */
#include "telemetry/device_profile.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include <sys/utsname.h>

#include "base/environment.h"
#include "base/text.h"

namespace corvalune::telemetry {
namespace {

// Reads to the end of the stream instead of asking for the file size, because files under /proc
// report a size of zero.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of the first line of `text` that starts with `key` and then `separator`.
std::optional<std::string> field(std::string_view text, std::string_view key, char separator) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.starts_with(key)) continue;
    std::string_view rest = base::trim(line.substr(key.size()));
    // The separator must be the first thing after the key, spaces aside. With ':' the key "model
    // name" matches "model name : X" and gives "X", while the key "model" skips that line because
    // "name" follows it.
    if (rest.empty() || rest.front() != separator) continue;
    return std::string(base::trim(rest.substr(1)));
  }
  return std::nullopt;
}

std::string unquote(std::string value) {
  // The size check keeps a lone quote character from counting as both ends of a pair. Escapes
  // inside the quotes are left as they are.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::optional<unsigned long long> parse_unsigned(std::string_view text) {
  // from_chars accepts no leading plus sign, so one is removed here. The whole text must then be
  // digits: "+12" gives 12, while "12x", an overflowing number and empty text give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

void insert_clean_text(nlohmann::json& object, const std::string& key, const std::optional<std::string>& value) {
  if (!value) return;
  std::string kept;
  // Characters outside the list are dropped, not replaced, so "a/b" becomes "ab" and each byte of
  // a non-ASCII character disappears. The limit counts kept characters only.
  for (char c : base::trim(*value)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == ' ' || c == '(' || c == ')' || c == ',' || c == '-' || c == '.' || c == '@' ||
                         c == '_';
    if (allowed && kept.size() < 64) kept += c;
  }
  // Filtering can expose a space at either end, as "#1 x" would not but "# x" does, and the cut
  // can end on one; hence the second trim.
  std::string cleaned(base::trim(kept));
  if (!cleaned.empty()) object[key] = std::move(cleaned);
}

std::optional<std::string> time_zone_from_link(std::string_view target) {
  // Skips the nine characters of "zoneinfo/": "../usr/share/zoneinfo/Europe/Paris" becomes
  // "Europe/Paris". Without that marker the whole target is filtered.
  if (const auto at = target.rfind("zoneinfo/"); at != std::string_view::npos) target.remove_prefix(at + 9);
  std::string kept;
  for (char c : target) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '+' || c == '-' || c == '/' || c == '_';
    if (allowed && kept.size() < 48) kept += c;
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<std::string> os_version(const std::filesystem::path& os_release) {
  auto text = read_file(os_release);
  if (!text) return std::nullopt;
  auto pretty = field(*text, "PRETTY_NAME", '=');
  if (!pretty) return std::nullopt;
  std::string value(base::trim(unquote(*pretty)));
  if (value.empty()) return std::nullopt;
  return value;
}

std::string machine_architecture() {
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

nlohmann::json device_profile_from(const DeviceSources& sources) {
  nlohmann::json profile = nlohmann::json::object();
  insert_clean_text(profile, "osVersion", os_version(sources.os_release));
  insert_clean_text(profile, "deviceModel", sources.machine ? sources.machine : machine_architecture());
  if (auto cpuinfo = read_file(sources.cpuinfo)) {
    insert_clean_text(profile, "cpu", field(*cpuinfo, "model name", ':'));
    unsigned cores = 0;
    std::string_view rest = *cpuinfo;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      // Counts one logical processor per "processor" line. A file with no such line leaves
      // "cpuCores" out instead of reporting zero.
      if (line.starts_with("processor") && field(line, "processor", ':')) ++cores;
    }
    if (cores > 0) profile["cpuCores"] = cores;
  }
  if (auto meminfo = read_file(sources.meminfo)) {
    if (auto total = field(*meminfo, "MemTotal", ':')) {
      std::string_view digits = *total;
      // Drops the unit after the number: "16303412 kB" becomes "16303412", which the shift below
      // rounds down to 15.
      if (const auto space = digits.find(' '); space != std::string_view::npos) digits = digits.substr(0, space);
      // The value is in KiB: shifted right by 20 it is whole GiB.
      if (auto kib = parse_unsigned(digits)) profile["memoryGb"] = *kib >> 20;
    }
  }
  insert_clean_text(profile, "locale", sources.locale);
  std::error_code error;
  // The error-code overload does not throw when the path is missing or is not a symbolic link; the
  // time zone is then left out.
  const auto target = std::filesystem::read_symlink(sources.localtime, error);
  if (!error) {
    if (auto zone = time_zone_from_link(target.string())) profile["timeZone"] = *zone;
  }
  return profile;
}

std::optional<std::string> environment_locale(const base::Environment& environment) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = environment.find(name); base::is_set(value)) return value;
  }
  return std::nullopt;
}

const nlohmann::json& device_profile(const base::Environment& environment) {
  // The first call fixes the result, locale included; an environment passed later has no effect.
  // Initialisation of a local static is thread-safe, and the object is const afterwards.
  static const nlohmann::json profile = [&] {
    DeviceSources sources;
    sources.locale = environment_locale(environment);
    return device_profile_from(sources);
  }();
  return profile;
}

}  // namespace corvalune::telemetry
