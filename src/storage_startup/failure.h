#pragma once
// What a storage failure at start-up was: its kind, the schema version the database was at (when the
// failing step knows it), the version this build expects, and one diagnostic line. The failure dialog,
// the storage state report and telemetry all read the same classification.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/open_error.h"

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

// The failure of a start-up step that knows its kind (the data folder: other; the index probe:
// index_probe_failed), with the schema version when it is known. Pure; callable from any thread.
StorageFailure classify_failure(StorageFailureKind kind, std::optional<std::int64_t> schema_found = std::nullopt);

// The store's own open failure, with the kind and version it carries.
StorageFailure classify_failure(const store::OpenError& error);

}  // namespace corvalune::storage_startup
