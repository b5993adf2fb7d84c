#pragma once
// Where the search embedding model is found and whether it is installed.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "search/core/binding.h"

namespace corvalune::search::core {

inline constexpr std::string_view kModelFolderName = "search-model";

// The application data folder as start-up (or the probe child) recorded it for the model lookups. Until
// it is recorded there is none, and the model counts as not installed.
void record_data_dir(std::optional<std::filesystem::path> data_dir);
std::optional<std::filesystem::path> recorded_data_dir();

// The installed model folder: `search-model/<pinned revision>` in the data folder.
std::filesystem::path installed_dir(const std::filesystem::path& data_dir);

// True when the three model files are regular files in the installed folder; false without a data folder.
bool is_installed();

// The first candidate folder that holds the three model files, with its tokenizer path: the installed
// folder, `search-model` beside the search core library, beside the executable, in `Resources` beside the
// executable's folder, then the development locations fixed by the build. Otherwise
// "EmbeddingGemma search model is missing; searched {candidates}".
Result<search::core::ModelPaths> model_dir(const std::filesystem::path& search_core_library);

}  // namespace corvalune::search::core
