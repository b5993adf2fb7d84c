#include "store/database_path.h"

#include <system_error>

#include <fmt/format.h>

#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::store {

Result<void> check_database_path(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "corvalune.db";
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("open {}: {}", path.string(), error.message()));
  }
  if (!std::filesystem::exists(status)) return ok();

  auto opened = store::Connection::open(path.string(), {.read_only = true, .create = false});
  if (!opened) return fail(fmt::format("open {}: {}", path.string(), opened.error()));
  if (auto version = store::read_schema_version(*opened); !version) {
    return fail(fmt::format("open {}: {}", path.string(), version.error()));
  }
  return ok();
}

}  // namespace corvalune::store
