// Program entry. For now the application opens (or creates) its store in the data folder and reports
// the schema version; the desktop shell takes over here once it exists.

#include <fmt/format.h>

#include <cstdlib>

#include "lib/app_paths.h"
#include "store/schema.h"
#include "store/store_handle.h"

int main() {
  using namespace corvalune;
  auto data_dir = lib::app_data_dir();
  if (!data_dir) {
    fmt::print(stderr, "[corvalune] {}\n", data_dir.error());
    return EXIT_FAILURE;
  }
  auto store = store::StoreHandle::open(*data_dir);
  if (!store) {
    fmt::print(stderr, "[corvalune] transcript storage failed to open: {}\n", store.error());
    return EXIT_FAILURE;
  }
  auto version = [&]() -> Result<std::int64_t> {
    auto db = TRY((*store)->connection());
    return store::read_user_version(*db);
  }();
  if (!version) {
    fmt::print(stderr, "[corvalune] could not read the schema version: {}\n", version.error());
    return EXIT_FAILURE;
  }
  fmt::print("Corvalune store ready: {} (schema version {})\n", (*store)->database_path().string(), *version);
  return EXIT_SUCCESS;
}
