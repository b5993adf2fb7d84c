#pragma once
// Why the store did not open, as start-up reports it: the kind of failure, the schema version the
// database was at when that is known, and the text the person sees.

#include <cstdint>
#include <optional>

#include "base/detailed_error.h"

namespace corvalune::store {

enum class OpenFailureKind {
  other,
  schema_newer_than_app,  // a version above the current one: written by a newer build
  schema_not_migratable,  // a version this build cannot upgrade from
  migration_failed,       // reading the version, the backup before an upgrade, or an upgrade step
  open_failed,            // the file, its protection, WAL, pragmas, the busy timeout or a fresh schema
};

// What start-up shows beside the kind: the version the database was at, when it is known.
struct SchemaFound {
  std::optional<std::int64_t> version;
  friend bool operator==(const SchemaFound&, const SchemaFound&) = default;
};

using OpenError = DetailedError<OpenFailureKind, SchemaFound>;

// An open failure of `kind` worded as `text`, the schema version unknown or not the reason.
OpenError open_failure(OpenFailureKind kind, std::string text, std::optional<std::int64_t> schema_found = {});

// "unsupported transcript database schema <found>; expected <current>", newer or not migratable by the
// version. A negative version is none the application ever wrote: it is reported as unknown.
OpenError unsupported_schema(std::int64_t found);

}  // namespace corvalune::store
