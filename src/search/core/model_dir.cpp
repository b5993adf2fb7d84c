#include "search/core/model_dir.h"

#include <string>
#include <system_error>
#include <vector>

#include "search/core/descriptor.h"

// The source folder of this build: development builds of the search core keep a model beside it.
#ifndef CORVALUNE_DEVELOPMENT_SOURCE_DIR
#error "the build defines the development source folder"
#endif

namespace corvalune::search::core {
namespace {

namespace fs = std::filesystem;

// True when every pinned model file is a regular file in `dir` (symbolic links followed).
bool holds_model_files(const fs::path& dir) {
  for (const auto& file : search::core::pinned_model().files) {
    std::error_code error;
    if (!fs::is_regular_file(dir / file.name, error)) return false;
  }
  return true;
}

// Where a development build of the search core leaves its model, for the release and the debug build.
std::vector<fs::path> development_candidates() {
  const fs::path artifacts =
      fs::path(CORVALUNE_DEVELOPMENT_SOURCE_DIR).parent_path() / "search-core" / "build";
  return {artifacts / "release" / "corvalune-artifacts" / kModelFolderName,
          artifacts / "debug" / "corvalune-artifacts" / kModelFolderName};
}

}  // namespace

fs::path installed_dir(const fs::path& data_dir) {
  return data_dir / kModelFolderName / std::string(search::core::pinned_model().revision);
}

bool is_installed(const std::optional<fs::path>& data_dir) {
  return data_dir && holds_model_files(installed_dir(*data_dir));
}

Result<search::core::ModelPaths> model_dir(const fs::path& search_core_library,
                                           const std::optional<fs::path>& data_dir) {
  std::vector<fs::path> candidates;
  if (data_dir) candidates.push_back(installed_dir(*data_dir));
  candidates.push_back(search_core_library.parent_path() / kModelFolderName);
  std::error_code error;
  if (const fs::path executable = fs::read_symlink("/proc/self/exe", error); !error) {
    const fs::path folder = executable.parent_path();
    candidates.push_back(folder / kModelFolderName);
    candidates.push_back(folder.parent_path() / "Resources" / kModelFolderName);
  }
  for (auto& candidate : development_candidates()) candidates.push_back(std::move(candidate));

  for (const auto& candidate : candidates) {
    if (holds_model_files(candidate))
      return search::core::ModelPaths{candidate, candidate / "tokenizer.model"};
  }
  std::string searched;
  for (const auto& candidate : candidates) {
    if (!searched.empty()) searched += ", ";
    searched += candidate.string();
  }
  return fail(uncoded, "EmbeddingGemma search model is missing; searched " + searched);
}

}  // namespace corvalune::search::core
