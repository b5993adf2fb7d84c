// The model folders on disk: which reported folders may be removed at all, sizes that count nested
// listed folders once and follow no links, and a removal that deletes only a real folder inside the
// resolved models folder.

#include "model_storage/model_storage.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvalune::model_storage {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(ModelStorage, OnlyFoldersBelowTheReportedRootAreRemovable) {
  struct Case {
    std::vector<StorageFolder> folders;
    bool removable;
  };
  const StorageFolder root{"models", "/data/models"};
  for (const auto& c : {
           Case{{root, {"language-model", "/data/models/language-model"}}, true},
           Case{{root, {"language-model", "/data/models/nested/language-model"}}, true},
           Case{{{"language-model", "/data/models/language-model"}}, false},  // no root
           Case{{root, {"language-model", "/data/models"}}, false},           // the root itself
           Case{{root, {"language-model", "/data/models/"}}, false},
           Case{{root, {"language-model", "/data/models/../etc"}}, false},
           Case{{root, {"language-model", "/data/models/x/../../etc"}}, false},
           Case{{root, {"language-model", "/data/models-old/language-model"}}, false},
           Case{{root, {"language-model", "/elsewhere/language-model"}}, false},
       }) {
    EXPECT_EQ(removable_folder(c.folders, "language-model").has_value(), c.removable)
        << c.folders.back().path;
  }
}

TEST(ModelStorage, SizesCountNestedFoldersOnceAndFollowNoLinks) {
  testing::TempDir temp;
  const fs::path models = temp.path() / "models";
  write(models / "a.bin", 10);
  write(models / "language-model" / "b.bin", 20);
  write(models / "language-model" / "deep" / "c.bin", 30);
  write(temp.path() / "outside" / "big.bin", 1000);
  fs::create_directory_symlink(temp.path() / "outside", models / "link");
  fs::create_symlink(temp.path() / "outside" / "big.bin", models / "file-link");

  const auto measured = measure_folders({{"models", models.string()},
                                         {"language-model", (models / "language-model").string()},
                                         {"missing", (models / "missing").string()}});
  ASSERT_EQ(measured.size(), 3u);
  EXPECT_EQ(measured[0].bytes, 10u);
  EXPECT_EQ(measured[1].bytes, 50u);
  EXPECT_EQ(measured[2].bytes, 0u);
  EXPECT_EQ(folder_size(models, {}), 60u);
}

TEST(ModelStorage, RemovalStaysInsideTheResolvedModelsFolder) {
  testing::TempDir temp;
  const fs::path models = temp.path() / "models";
  const fs::path outside = temp.path() / "outside";
  write(outside / "inner" / "keep.bin", 5);
  write(models / "final-transcription" / "w.bin", 5);
  fs::create_directory_symlink(outside, models / "via-link");
  fs::create_directory_symlink(outside / "inner", models / "speaker-separation");

  // A link as the folder, and a link on the way to it, are refused and delete nothing.
  EXPECT_FALSE(remove_folder(models / "speaker-separation", models));
  EXPECT_FALSE(remove_folder(models / "via-link" / "inner", models));
  // A real folder outside the models folder is refused too.
  EXPECT_FALSE(remove_folder(outside / "inner", models));
  EXPECT_TRUE(fs::exists(outside / "inner" / "keep.bin"));

  // A models folder that is itself a link to another disk still confines to where it points.
  const fs::path moved = temp.path() / "other-disk";
  fs::create_directories(moved / "language-model");
  write(moved / "language-model" / "m.bin", 5);
  fs::create_directory_symlink(moved, temp.path() / "models-link");
  EXPECT_TRUE(remove_folder(temp.path() / "models-link" / "language-model", temp.path() / "models-link"));
  EXPECT_FALSE(fs::exists(moved / "language-model"));

  EXPECT_TRUE(remove_folder(models / "final-transcription", models));
  EXPECT_FALSE(fs::exists(models / "final-transcription"));
  EXPECT_TRUE(remove_folder(models / "final-transcription", models));  // already gone
  write(models / "file.bin", 1);
  EXPECT_FALSE(remove_folder(models / "file.bin", models));
}

}  // namespace
}  // namespace corvalune::model_storage
