#pragma once
// Where the search embedding model is found and whether it is installed.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "search/core/binding.h"

namespace corvalune::search::core {

inline constexpr std::string_view kModelFolderName = "search-model";

// The installed model folder: `search-model/<pinned revision>` in the data folder.
std::filesystem::path installed_dir(const std::filesystem::path& data_dir);

// True when the three model files are regular files in the installed folder of the application data
// folder; false without one.
bool is_installed(const std::optional<std::filesystem::path>& data_dir);

// The first candidate folder that holds the three model files, with its tokenizer path: the installed
// folder (when there is a data folder), `search-model` beside the search core library, beside the executable,
// in `Resources` beside the executable's folder, then the development locations fixed by the build. Otherwise
// "EmbeddingGemma search model is missing; searched {candidates}".
Result<search::core::ModelPaths> model_dir(const std::filesystem::path& search_core_library,
                                           const std::optional<std::filesystem::path>& data_dir);

}  // namespace corvalune::search::core
