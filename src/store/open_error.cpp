/*
 * Builds the OpenError values for a store that would not open, with unsupported_schema choosing
 * kind and text and passing them through open_failure.
 */
#include "store/open_error.h"

#include <fmt/format.h>

#include "store/schema.h"

namespace corvalune::store {

OpenError open_failure(OpenFailureKind kind, std::string text, std::optional<std::int64_t> schema_found) {
  return OpenError(kind, Failure(uncoded, std::move(text)), SchemaFound{schema_found});
}

OpenError unsupported_schema(std::int64_t found) {
  // Only a version above the current one counts as newer. A found value of -1 gives
  // schema_not_migratable with no version, though the text still names -1.
  return open_failure(found > schema::kCurrentVersion ? OpenFailureKind::schema_newer_than_app
                                                      : OpenFailureKind::schema_not_migratable,
                      fmt::format("unsupported transcript database schema {}; expected {}", found,
                                  schema::kCurrentVersion),
                      found >= 0 ? std::optional<std::int64_t>(found) : std::nullopt);
}

}  // namespace corvalune::store
