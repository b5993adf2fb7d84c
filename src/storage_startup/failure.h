#pragma once
// What a storage failure at start-up was: its kind, the schema version the database was at (when the
// failure text tells it), the version this build expects, and one diagnostic line. The failure dialog,
// the storage state report and telemetry all read the same classification.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::storage_startup {

enum class StorageFailureKind {
  schema_newer_than_app,
  schema_not_migratable,
  migration_failed,
  open_failed,
  index_probe_failed,
  other,
};

// The kind's snake_case text ("schema_newer_than_app", …), as reports and telemetry carry it.
std::string_view kind_text(StorageFailureKind kind);

struct StorageFailure {
  StorageFailureKind reason = StorageFailureKind::other;
  std::optional<std::int64_t> schema_found;
  std::int64_t schema_expected = 0;  // always the store's current version
  // "Corvalune <version> · <platform> · storage <kind> · schema <found or ?> → <expected>"
  std::string details;
};

// Classifies a failure text of the start-up storage steps (data folder, database path check, index
// probe, store open). A step that knows what failed passes its kind as `known`, which the text cannot
// override; the text still supplies the schema version. Pure; callable from any thread.
StorageFailure classify_failure(std::string_view message,
                                std::optional<StorageFailureKind> known = std::nullopt);

}  // namespace corvalune::storage_startup
