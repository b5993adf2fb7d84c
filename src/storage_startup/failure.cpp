#include "storage_startup/failure.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "app_config/version.h"
#include "base/text.h"
#include "store/schema.h"

namespace corvalune::storage_startup {
namespace {

// The platform named in the diagnostic line.
constexpr std::string_view kPlatformName = "Linux";

constexpr std::string_view kUnsupportedSchema = "unsupported transcript database schema";
constexpr std::array<std::string_view, 4> kMigrationMarkers = {
    "transcript database from schema", "transcript database to schema", "transcript database at schema",
    "transcript schema"};
constexpr std::array<std::string_view, 2> kIndexMarkers = {"quarantine", "probe"};
constexpr std::array<std::string_view, 6> kOpenPrefixes = {
    "open ", "protect ", "enable WAL", "set pragmas", "set transcript busy", "create schema"};

// The decimal number right after the first `marker` (leading white space skipped); nothing when no
// digit follows or the digits do not fit.
std::optional<std::int64_t> number_after(std::string_view message, std::string_view marker) {
  const auto at = message.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = base::trim(message.substr(at + marker.size()));
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, value);
  if (error != std::errc() || end != rest.data() + digits) return std::nullopt;
  return value;
}

template <std::size_t N>
bool contains_any(std::string_view message, const std::array<std::string_view, N>& markers) {
  for (auto marker : markers) {
    if (message.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

template <std::size_t N>
bool starts_with_any(std::string_view message, const std::array<std::string_view, N>& prefixes) {
  for (auto prefix : prefixes) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// A failed upgrade step names the version it was going to (or stamping); the database was one below.
std::optional<std::int64_t> version_before(std::string_view message, std::string_view marker) {
  auto target = number_after(message, marker);
  if (!target) return std::nullopt;
  return *target - 1;
}

}  // namespace

std::string_view kind_text(StorageFailureKind kind) {
  switch (kind) {
    case StorageFailureKind::schema_newer_than_app:
      return "schema_newer_than_app";
    case StorageFailureKind::schema_not_migratable:
      return "schema_not_migratable";
    case StorageFailureKind::migration_failed:
      return "migration_failed";
    case StorageFailureKind::open_failed:
      return "open_failed";
    case StorageFailureKind::index_probe_failed:
      return "index_probe_failed";
    case StorageFailureKind::other:
      return "other";
  }
  return "other";
}

StorageFailure classify_failure(std::string_view message, std::optional<StorageFailureKind> known) {
  StorageFailure failure;
  failure.schema_expected = store::schema::kCurrentVersion;
  if (message.find(kUnsupportedSchema) != std::string_view::npos) {
    failure.schema_found = number_after(message, kUnsupportedSchema);
    failure.reason = failure.schema_found && *failure.schema_found > store::schema::kCurrentVersion
                         ? StorageFailureKind::schema_newer_than_app
                         : StorageFailureKind::schema_not_migratable;
  } else if (contains_any(message, kMigrationMarkers)) {
    failure.reason = StorageFailureKind::migration_failed;
    failure.schema_found = number_after(message, "from schema");
    if (!failure.schema_found) failure.schema_found = version_before(message, "to schema");
    if (!failure.schema_found) failure.schema_found = version_before(message, "at schema");
  } else if (contains_any(message, kIndexMarkers)) {
    failure.reason = StorageFailureKind::index_probe_failed;
  } else if (starts_with_any(message, kOpenPrefixes)) {
    failure.reason = StorageFailureKind::open_failed;
  }
  if (known) failure.reason = *known;
  const std::string found = failure.schema_found ? std::to_string(*failure.schema_found) : "?";
  failure.details = fmt::format("Corvalune {} \u00b7 {} \u00b7 storage {} \u00b7 schema {} \u2192 {}",
                                app_config::version_text(), kPlatformName, kind_text(failure.reason), found,
                                failure.schema_expected);
  return failure;
}

}  // namespace corvalune::storage_startup
