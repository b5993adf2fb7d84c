// The model folder migration on real folders: renames, merges, the complete copy kept, the log file and
// the counts it reports.

#include "model_migration/model_migration.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "support/temp_dir.h"

namespace corvalune::model_migration {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every regular file below `root` by its relative path, with its content.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map; the directory iterator would throw on it.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(root).string()] = read_file(entry.path());
  }
  return files;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ModelMigrationTest : public ::testing::Test {
 protected:
  // Runs the migration on the fixture's two folders and keeps what it wrote to standard error in
  // stderr_, where each run replaces the text of the last one.
  MigrationTally run() {
    ::testing::internal::CaptureStderr();
    MigrationTally tally = migrate_from(data_, cache_);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return tally;
  }
  std::string log_file() const { return read_file(data_ / "diagnostics" / "data-migration-latest.log"); }
  std::string p(const fs::path& path) const { return path.string(); }

  // Must stay ahead of the paths: data_ and cache_ are built from it, and the others from those,
  // in the order of declaration.
  testing::TempDir temp_;
  const fs::path data_ = temp_ / "data";
  const fs::path cache_ = temp_ / "cache";
  const fs::path old_a_ = cache_ / "digital.yorv.corvalune";
  const fs::path old_b_ = cache_ / "qwen3-speech";
  const fs::path target_ = data_ / "models";
  std::string stderr_;
};

// Puts one model in each of three old places: under old_a_/models, straight in old_b_ with a
// mendoliss_ prefix that the target name loses, and in old_b_/models/mendoliss.
TEST_F(ModelMigrationTest, MovesBothOldLayoutsAndRemovesTheEmptiedFolders) {
  write_file(old_a_ / "models/final-transcription-v1/encoder.bin", "enc");
  write_file(old_b_ / "mendoliss_Silero-VAD-v6.2.1-CoreML/model.bin", "vad");
  write_file(old_b_ / "models/mendoliss/ReDimNet2-B6-CoreML/weights.bin", "redim");

  const MigrationTally tally = run();

  EXPECT_EQ(files_below(target_), (std::map<std::string, std::string>{
                                      {"final-transcription-v1/encoder.bin", "enc"},
                                      {"Silero-VAD-v6.2.1-CoreML/model.bin", "vad"},
                                      {"ReDimNet2-B6-CoreML/weights.bin", "redim"},
                                  }));
  EXPECT_FALSE(fs::exists(old_a_));
  EXPECT_FALSE(fs::exists(old_b_));
  EXPECT_EQ(stderr_,
            "[corvalune] data migration: 3 moved, 0 preserved under migration-backup, 0 older model copies "
            "removed, 0 "
            "failed\n");
  // The order is part of the check: the opening line, the moves, then the removals, with a folder
  // after the ones inside it, since it can go only once it is empty.
  const std::vector<std::string> expected = {
      "migrating models " + p(old_a_) + " and " + p(old_b_) + " -> " + p(target_),
      "moved " + p(old_a_ / "models/final-transcription-v1") + " -> " + p(target_ / "final-transcription-v1"),
      "moved " + p(old_b_ / "mendoliss_Silero-VAD-v6.2.1-CoreML") + " -> " +
          p(target_ / "Silero-VAD-v6.2.1-CoreML"),
      "moved " + p(old_b_ / "models/mendoliss/ReDimNet2-B6-CoreML") + " -> " +
          p(target_ / "ReDimNet2-B6-CoreML"),
      "removed " + p(old_b_ / "models/mendoliss"),
      "removed " + p(old_b_ / "models"),
      "removed " + p(old_b_),
      "removed " + p(old_a_ / "models"),
      "removed " + p(old_a_),
  };
  EXPECT_EQ(tally.log, expected);
  std::string text;
  for (const auto& line : expected) text += line + "\n";
  EXPECT_EQ(log_file(), text);
}

// The two copies of a.bin have the same size but differ in case, so the content that is left tells
// which one stayed: aaaa, from the prefixed folder that was moved first.
TEST_F(ModelMigrationTest, AModelInBothOldLayoutsMergesFileByFile) {
  const std::string model = "Sortformer-Diarization-CoreML";
  write_file(old_b_ / ("mendoliss_" + model) / "a.bin", "aaaa");
  write_file(old_b_ / ("mendoliss_" + model) / "config.json", "{}");
  write_file(old_b_ / "models/mendoliss" / model / "a.bin", "AAAA");
  write_file(old_b_ / "models/mendoliss" / model / "extra.bin", "e");

  const MigrationTally tally = run();

  // The first layout moves whole; the second finds it there: the duplicate goes, the new file joins.
  EXPECT_EQ(files_below(target_ / model), (std::map<std::string, std::string>{
                                              {"a.bin", "aaaa"}, {"config.json", "{}"}, {"extra.bin", "e"}}));
  // A folder that moves whole counts once however many files it holds: 1 for the prefixed folder
  // with its two files, plus 1 for extra.bin merged alone.
  EXPECT_EQ(tally.moved, 2u);
  EXPECT_EQ(tally.removed, 1u);
  EXPECT_EQ(tally.failed, 0u);
  EXPECT_TRUE(has_line(tally.log, "kept " + p(target_ / model / "a.bin") + "; removed the older copy " +
                                      p(old_b_ / "models/mendoliss" / model / "a.bin")));
  EXPECT_TRUE(has_line(tally.log, "moved " + p(old_b_ / "models/mendoliss" / model / "extra.bin") + " -> " +
                                      p(target_ / model / "extra.bin")));
  EXPECT_FALSE(fs::exists(old_b_));
  EXPECT_TRUE(
      stderr_.find("2 moved, 0 preserved under migration-backup, 1 older model copies removed, 0 failed") !=
      std::string::npos);
}

// Size decides which copy of a file wins: the old copy replaces the target's only when it is
// larger. With 16 bytes in the target against 8 in the old folder, the target's stays and the old
// one is removed. With 8 against 16, the target's goes to the backup and the old one is moved in.
TEST_F(ModelMigrationTest, TheCompleteCopyIsKept) {
  struct Case {
    const char* name;
    std::string in_target;
    std::string in_old;
    std::string kept;
    std::uint64_t removed, moved, preserved;
  };
  const Case cases[] = {
      {"the old copy is partial", "complete weights", "complete", "complete weights", 1, 0, 0},
      {"same size: the target's copy stays", "bbbb", "aaaa", "bbbb", 1, 0, 0},
      // An interrupted download in the target must not win over the complete old copy; it is set aside.
      {"the target's copy is partial", "complete", "complete weights", "complete weights", 0, 1, 1},
  };
  const std::string model = "gemma-4-E4B-it-MLX-4bit";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both roots are emptied for each case, or a model or backup from the case before could change
    // the result. The last case's files stay on disk for the steps after the loop.
    fs::remove_all(data_);
    fs::remove_all(cache_);
    write_file(target_ / model / "w.bin", c.in_target);
    write_file(old_b_ / "models/mendoliss" / model / "w.bin", c.in_old);

    const MigrationTally tally = run();

    EXPECT_EQ(read_file(target_ / model / "w.bin"), c.kept);
    EXPECT_FALSE(fs::exists(old_b_));
    EXPECT_EQ(tally.removed, c.removed);
    EXPECT_EQ(tally.moved, c.moved);
    EXPECT_EQ(tally.preserved, c.preserved);
    EXPECT_EQ(tally.failed, 0u);
    const fs::path backup = data_ / "migration-backup/models" / model / "w.bin";
    EXPECT_EQ(fs::exists(backup), c.preserved == 1);
    if (c.preserved == 1) {
      EXPECT_EQ(read_file(backup), c.in_target);
      EXPECT_TRUE(has_line(
          tally.log, "preserved the partial copy " + p(target_ / model / "w.bin") + " as " + p(backup)));
      EXPECT_TRUE(stderr_.find("1 moved, 1 preserved under migration-backup, 0 older model copies removed") !=
                  std::string::npos)
          << stderr_;
    }
  }

  // A later partial copy does not replace the one set aside before.
  write_file(target_ / model / "w.bin", "short");
  write_file(old_b_ / "models/mendoliss" / model / "w.bin", "the whole file");
  // Leans on the last case of the table, which left its partial copy at w.bin in the backup
  // folder. The target's 5 bytes lose to the 14 of the old copy, and as the name w.bin is taken
  // they are kept as w.bin.1.
  EXPECT_EQ(run().preserved, 1u);
  EXPECT_EQ(read_file(data_ / "migration-backup/models" / model / "w.bin"), "complete");
  EXPECT_EQ(read_file(data_ / "migration-backup/models" / model / "w.bin.1"), "short");
  EXPECT_EQ(read_file(target_ / model / "w.bin"), "the whole file");
}

// An old file and a target folder share a name, so there is nothing to merge or compare. The
// migration counts a failure, leaves the old file and says so in the log.
TEST_F(ModelMigrationTest, SomethingElseAtTheTargetStaysForTheNextLaunch) {
  write_file(old_a_ / "models/final-transcription-v1", "a file where the target holds a folder");
  fs::create_directories(target_ / "final-transcription-v1");
  const std::string line = "kept " + p(old_a_ / "models/final-transcription-v1") +
                           " for the next launch: something else is at " +
                           p(target_ / "final-transcription-v1");

  // The second round starts from what the first one left and must give the same result: the
  // blocked entry is tried and reported anew.
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    const MigrationTally tally = run();
    EXPECT_EQ(tally.failed, 1u);
    EXPECT_EQ(tally.moved + tally.removed, 0u);
    EXPECT_TRUE(has_line(tally.log, line));
    EXPECT_TRUE(fs::is_regular_file(old_a_ / "models/final-transcription-v1"));
    EXPECT_FALSE(has_line(tally.log, "removed " + p(old_a_)));
    // Each run that finds something replaces the log with its own lines.
    std::string text;
    for (const auto& each : tally.log) text += each + "\n";
    EXPECT_EQ(log_file(), text);
  }
}

// Builds the same chain of nested d folders on both sides, 67 levels from 0 to 66, with a file f
// in each source folder that holds its level number. As each destination folder exists already, no
// folder can move whole, and the merge must step down level by level until its limit.
TEST_F(ModelMigrationTest, MergeStopsSixtyFourFoldersDown) {
  const std::string model = "Silero-VAD-v6.2.1-CoreML";
  fs::path source = old_b_ / "models/mendoliss" / model;
  fs::path destination = target_ / model;
  for (int level = 0; level <= 66; ++level) {
    write_file(source / "f", std::to_string(level));
    fs::create_directories(destination);
    if (level < 66) {
      source /= "d";
      destination /= "d";
    }
  }

  const MigrationTally tally = run();

  fs::path level_63 = target_ / model;
  // Sixty-three steps down from the model folder, which is level 0, reach the last level that is
  // merged. One more d is level 64, and its path below the target model is carried over to the old
  // side to name the folder where the merge stopped.
  for (int level = 0; level < 63; ++level) level_63 /= "d";
  const fs::path stopped_source =
      old_b_ / "models/mendoliss" / model / fs::path(level_63 / "d").lexically_relative(target_ / model);
  EXPECT_EQ(read_file(level_63 / "f"), "63");  // the outer levels are merged
  EXPECT_FALSE(fs::exists(level_63 / "d/f"));
  EXPECT_EQ(read_file(stopped_source / "f"), "64");
  // The stop counts as one failure, though three levels, 64 to 66, are left unmerged.
  EXPECT_EQ(tally.failed, 1u);
  EXPECT_TRUE(has_line(tally.log, "stopped at " + p(stopped_source) + ": more than 64 directories deep"));
  EXPECT_EQ(tally.moved, 64u);  // the files of levels 0 to 63
}

// Folders are removed only when empty: models goes after its one entry has moved, while the old
// root stays because of notes.txt.
TEST_F(ModelMigrationTest, UnrelatedFilesKeepTheOldRoot) {
  write_file(old_a_ / "models/final-transcription-v1/x.bin", "x");
  write_file(old_a_ / "notes.txt", "mine");

  const MigrationTally tally = run();

  EXPECT_EQ(tally.moved, 1u);
  EXPECT_TRUE(has_line(tally.log, "removed " + p(old_a_ / "models")));
  EXPECT_FALSE(has_line(tally.log, "removed " + p(old_a_)));
  EXPECT_EQ(read_file(old_a_ / "notes.txt"), "mine");
}

TEST_F(ModelMigrationTest, NothingToMoveLeavesNoTrace) {
  write_file(old_a_ / "other/file.bin", "not a model of the old layouts");
  // The first cache folder exists but holds nothing to migrate; the second does not exist at all.
  for (const fs::path& cache : {cache_, temp_ / "missing"}) {
    const MigrationTally tally = migrate_from(data_, cache);
    EXPECT_FALSE(tally.migrated);
    EXPECT_TRUE(tally.log.empty());
  }
  EXPECT_FALSE(fs::exists(data_));  // not even the diagnostics folder
}

TEST_F(ModelMigrationTest, NestedDataAndCacheFoldersAreLeftAlone) {
  // The data folder inside the cache folder, and the other way round.
  const std::pair<fs::path, fs::path> layouts[] = {{cache_ / "data", cache_}, {data_, data_ / "cache"}};
  // The model lies where other tests have it moved from, so the nesting of the two folders is what
  // makes it stay.
  for (const auto& [data, cache] : layouts) {
    write_file(cache / "qwen3-speech/mendoliss_ReDimNet2-B6-CoreML/w.bin", "w");
    const MigrationTally tally = migrate_from(data, cache);
    EXPECT_FALSE(tally.migrated);
    EXPECT_TRUE(fs::exists(cache / "qwen3-speech/mendoliss_ReDimNet2-B6-CoreML/w.bin"));
  }
}

// Sets environment variables for one test and puts the old values back.
TEST(OldCacheRoot, ACustomModelFolderSkipsTheMigration) {
  // One variable per pass, so each of the three must be enough by itself to stop the migration,
  // even with a cache root set.
  for (const char* variable : {"CORVALUNE_MODEL_DIR", "QWEN3_CACHE_DIR", "QWEN3_ASR_CACHE_DIR"}) {
    base::Environment environment;
    environment.set("XDG_CACHE_HOME", "/tmp/cache-root");
    environment.set(variable, "/models");
    EXPECT_EQ(old_cache_root(environment), std::nullopt);
    environment.set(variable, "");  // empty counts as unset
    EXPECT_EQ(old_cache_root(environment), std::optional<fs::path>("/tmp/cache-root"));
  }
}

}  // namespace
}  // namespace corvalune::model_migration
