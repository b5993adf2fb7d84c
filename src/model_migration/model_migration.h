#pragma once
// Moves the speech and language models that older versions kept in the cache folder into
// `<data>/models`, once per start and before the store opens. Two old layouts are looked at:
// `<cache>/digital.yorv.corvalune/models/…` and `<cache>/qwen3-speech/…` (by owner and name). Moves are
// renames, never copies; where both places hold a model their contents are merged file by file, and
// emptied old folders are removed. Nothing here stops start-up: every problem is counted, logged and
// left for the next launch. A run that found anything reports on standard error and replaces
// `<data>/diagnostics/data-migration-latest.log`.
//
// Where the same file is in both places, the complete copy is kept. An interrupted download leaves a
// shorter file, so the longer copy wins; on equal sizes the copy already in `<data>/models` stays. The
// older copy is deleted when it loses; when the copy in `<data>/models` loses it is not deleted but
// moved aside under `<data>/migration-backup`, which is what the summary's preserved count reports.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"

namespace corvalune::model_migration {

inline constexpr std::string_view kTargetFolder = "models";
inline constexpr std::string_view kBackupFolder = "migration-backup";
inline constexpr std::string_view kLogFolder = "diagnostics";
inline constexpr std::string_view kLogFile = "data-migration-latest.log";
// Merges stop this many folders below a model folder.
inline constexpr unsigned kMaxDepth = 64;

struct MigrationTally {
  std::uint64_t moved = 0;  // entries moved by a rename
  std::uint64_t preserved =
      0;  // copies in the target that lost to a complete one, moved under the backup folder
  std::uint64_t removed = 0;  // older copies deleted because the target already held the complete file
  std::uint64_t failed = 0;   // problems of any kind
  unsigned depth = 0;         // current folder depth of the merge, 0 outside it
  std::vector<std::string> log;
  bool migrated = false;           // the run found anything to move
  std::filesystem::path data_dir;  // holds the backup folder
};

// The cache folder that holds the old layouts, or nothing when the migration is skipped: a custom model
// folder is configured (CORVALUNE_MODEL_DIR, QWEN3_CACHE_DIR or QWEN3_ASR_CACHE_DIR set), or the cache
// folder cannot be resolved.
std::optional<std::filesystem::path> old_cache_root(const base::Environment& environment);

// The start-up step: runs the migration for the cache folder of old_cache_root(environment), if any.
void migrate_model_folders(const std::filesystem::path& data_dir, const base::Environment& environment);

// One run over the old layouts under `cache_root`, reported when it found anything; returns its tally.
MigrationTally migrate_from(const std::filesystem::path& data_dir, const std::filesystem::path& cache_root);

// Moves or merges one file or folder into `destination`, adding to the tally and its log.
void merge_entry(MigrationTally& tally, const std::filesystem::path& source,
                 const std::filesystem::path& destination);

}  // namespace corvalune::model_migration
