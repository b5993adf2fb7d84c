#pragma once

#include <filesystem>

#include "base/result.h"
#include "store/open_error.h"

namespace corvalune::store {

// Looks at "corvalune.db" in the data folder before anything is written: a missing file is fine; an
// existing one is opened read-only and its schema version checked, so an unsupported schema is
// refused while the file is still untouched.
Result<void, OpenError> check_database_path(const std::filesystem::path& data_dir);

}  // namespace corvalune::store
