/*
 * Probes the data folder's database without writing to it: a missing file passes, and a failure to
 * examine, open or read the version comes back as an OpenError naming the path.
 */
#include "store/database_path.h"

#include <system_error>

#include <fmt/format.h>

#include "base/with_context.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::store {

Result<void, OpenError> check_database_path(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "corvalune.db";
  const auto open_failed = [&](const std::string& why) {
    return fail(open_failure(OpenFailureKind::open_failed, base::context_text("open " + path.string(), why)));
  };
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  // status() can also set `error` for a missing file, so that one code is let through; other codes
  // are refused, or a folder that cannot be examined would pass for an empty one.
  if (error && error != std::errc::no_such_file_or_directory) return open_failed(error.message());
  if (!std::filesystem::exists(status)) return {};

  auto opened = store::Connection::open(path.string(), {.read_only = true, .create = false});
  if (!opened) return open_failed(opened.error().text());
  if (auto version = store::read_schema_version(*opened); !version) {
    // The schema's own failure, with the file it was read from.
    OpenError refused = std::move(version).error();
    refused.failure.add_context("open " + path.string());
    return fail(std::move(refused));
  }
  return {};
}

}  // namespace corvalune::store
