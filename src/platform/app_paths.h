#pragma once
// Where the application keeps its per-user data and its model files.

#include <filesystem>

#include "base/result.h"

namespace corvalune::platform {

// $CORVALUNE_DATA_DIR, else ${XDG_DATA_HOME:-~/.local/share}/digital.yorv.corvalune.
Result<std::filesystem::path> app_data_dir();
// $CORVALUNE_MODEL_DIR, else ${XDG_CACHE_HOME:-~/.cache}/digital.yorv.corvalune.
Result<std::filesystem::path> model_dir();

}  // namespace corvalune::platform
