#pragma once
// Where the application keeps its per-user data and its model files.

#include <filesystem>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::platform {

// $CORVALUNE_DATA_DIR, else ${XDG_DATA_HOME:-~/.local/share}/digital.yorv.corvalune.
Result<std::filesystem::path> app_data_dir(const base::Environment& environment);
// $CORVALUNE_MODEL_DIR, else ${XDG_CACHE_HOME:-~/.cache}/digital.yorv.corvalune.
Result<std::filesystem::path> model_dir(const base::Environment& environment);

// Creates `dir` (and missing parents) and makes it 0700: folders that hold transcript text or what is
// derived from it are the owner's alone, like the data folder itself.
Result<void> make_private_folder(const std::filesystem::path& dir);
// Tightens an existing folder tree to 0700 folders and 0600 files (symbolic links are neither followed
// nor changed); a missing folder is left missing. Folders written by older versions were world-readable.
Result<void> tighten_private_tree(const std::filesystem::path& dir);

}  // namespace corvalune::platform
