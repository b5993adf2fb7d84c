#include "store/open_error.h"

#include <fmt/format.h>

#include "store/schema.h"

namespace corvalune::store {

OpenError unsupported_schema(std::int64_t found) {
  return OpenError{.kind = found > schema::kCurrentVersion ? OpenFailureKind::schema_newer_than_app
                                                           : OpenFailureKind::schema_not_migratable,
                   .schema_found = found >= 0 ? std::optional<std::int64_t>(found) : std::nullopt,
                   .text = fmt::format("unsupported transcript database schema {}; expected {}", found,
                                       schema::kCurrentVersion)};
}

}  // namespace corvalune::store
