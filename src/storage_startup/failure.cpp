/*
 * Both ways of classifying a failure end in the same function, which fills in the expected schema
 * version and composes the diagnostic line, so the line has one format whatever failed. The
 * overload for the store's error only translates its code and passes the version on.
 */
#include "storage_startup/failure.h"

#include <string>

#include <fmt/format.h>

#include "app_config/version.h"
#include "store/schema.h"

namespace corvalune::storage_startup {
namespace {

// The platform named in the diagnostic line.
constexpr std::string_view kPlatformName = "Linux";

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
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new kind lacks its text.
  return "other";
}

StorageFailure classify_failure(StorageFailureKind kind, std::optional<std::int64_t> schema_found) {
  StorageFailure failure;
  failure.reason = kind;
  failure.schema_found = schema_found;
  failure.schema_expected = store::schema::kCurrentVersion;
  // An unknown version is shown as "?" and not as a number, so it cannot be mistaken for a real
  // one: the line then ends in "schema ? → 9" if 9 is expected, or "schema 7 → 9" if 7 was found.
  const std::string found = failure.schema_found ? std::to_string(*failure.schema_found) : "?";
  failure.details = fmt::format("Corvalune {} \u00b7 {} \u00b7 storage {} \u00b7 schema {} \u2192 {}",
                                app_config::version_text(), kPlatformName, kind_text(failure.reason), found,
                                failure.schema_expected);
  return failure;
}

StorageFailure classify_failure(const store::OpenError& error) {
  // The two enumerations are matched by name, so their order may differ. A failed index probe has
  // no counterpart here and can come only from a caller that states the kind itself.
  const auto kind = [&] {
    switch (error.code) {
      case store::OpenFailureKind::schema_newer_than_app:
        return StorageFailureKind::schema_newer_than_app;
      case store::OpenFailureKind::schema_not_migratable:
        return StorageFailureKind::schema_not_migratable;
      case store::OpenFailureKind::migration_failed:
        return StorageFailureKind::migration_failed;
      case store::OpenFailureKind::open_failed:
        return StorageFailureKind::open_failed;
      case store::OpenFailureKind::other:
        // Leaves the switch for the shared return below, which also catches a code outside the
        // enumerators.
        break;
    }
    return StorageFailureKind::other;
  }();
  return classify_failure(kind, error.details.version);
}

}  // namespace corvalune::storage_startup
