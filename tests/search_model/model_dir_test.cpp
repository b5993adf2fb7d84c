// Where the search model is found: the installed folder first, then the folders beside the search core
// library and the program, and the text that lists every place looked at when none holds it.

#include "search/core/model_dir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "search/core/descriptor.h"
#include "support/temp_dir.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;

void write_model(const fs::path& dir, std::optional<std::string_view> except = std::nullopt) {
  fs::create_directories(dir);
  for (const auto& file : search::core::pinned_model().files) {
    if (file.name != except) std::ofstream(dir / file.name) << "model";
  }
}

class ModelFolder : public ::testing::Test {
 protected:
  TempDir temp_;
  const fs::path data_ = temp_ / "data";
  const fs::path library_ = temp_ / "lib" / "libcorvalune_search_core.so";
};

TEST_F(ModelFolder, TheInstalledModelComesFirstAndNeedsItsDataFolder) {
  const fs::path installed = search::core::installed_dir(data_);
  EXPECT_EQ(installed, data_ / "search-model" / std::string(search::core::pinned_model().revision));
  write_model(installed);
  write_model(library_.parent_path() / "search-model");

  // Without a data folder the installed model is unknown.
  EXPECT_FALSE(search::core::is_installed(std::nullopt));
  EXPECT_EQ(search::core::model_dir(library_, std::nullopt)->model_dir,
            library_.parent_path() / "search-model");

  EXPECT_TRUE(search::core::is_installed(data_));
  const auto found = search::core::model_dir(library_, data_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->model_dir, installed);
  EXPECT_EQ(found->tokenizer, installed / "tokenizer.model");
}

TEST_F(ModelFolder, OnlyAFolderWithAllThreeRegularFilesCounts) {
  const fs::path installed = search::core::installed_dir(data_);
  // A missing file, then a folder in a file's place.
  write_model(installed, "model.safetensors");
  EXPECT_FALSE(search::core::is_installed(data_));
  fs::create_directories(installed / "model.safetensors");
  EXPECT_FALSE(search::core::is_installed(data_));
  // Symbolic links to regular files are followed.
  fs::remove(installed / "model.safetensors");
  std::ofstream(temp_ / "weights") << "model";
  fs::create_symlink(temp_ / "weights", installed / "model.safetensors");
  EXPECT_TRUE(search::core::is_installed(data_));
}

TEST_F(ModelFolder, NoModelAnywhereListsEveryPlaceSearched) {
  const auto found = search::core::model_dir(library_, data_);
  ASSERT_FALSE(found);
  const fs::path executable_folder = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path development = fs::path(CORVALUNE_TEST_SOURCE_DIR).parent_path() / "search-core" / "build";
  const std::string expected =
      "EmbeddingGemma search model is missing; searched " + search::core::installed_dir(data_).string() +
      ", " + (library_.parent_path() / "search-model").string() + ", " +
      (executable_folder / "search-model").string() + ", " +
      (executable_folder.parent_path() / "Resources" / "search-model").string() + ", " +
      (development / "release" / "corvalune-artifacts" / "search-model").string() + ", " +
      (development / "debug" / "corvalune-artifacts" / "search-model").string();
  EXPECT_EQ(found.error().text(), expected);
}

}  // namespace
}  // namespace corvalune::testing
