#include "model_migration/model_migration.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/text.h"
#include "platform/app_paths.h"

namespace corvalune::model_migration {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOldRootA = "digital.yorv.corvalune";
constexpr std::string_view kOldRootB = "qwen3-speech";
constexpr std::string_view kFinalTranscription = "final-transcription-v1";

struct Model {
  std::string_view owner;
  std::string_view name;
};

constexpr std::array<Model, 5> kModels = {{
    {"mendoliss", "Nemotron-3.5-ASR-Streaming-0.6B-CoreML-INT8"},
    {"mendoliss", "Silero-VAD-v6.2.1-CoreML"},
    {"mendoliss", "ReDimNet2-B6-CoreML"},
    {"mendoliss", "Sortformer-Diarization-CoreML"},
    {"mendoliss", "gemma-4-E4B-it-MLX-4bit"},
}};

// A path as text for the log: bytes that are not UTF-8 become U+FFFD.
std::string display(const fs::path& path) {
  return base::to_valid_utf8(path.native());
}

template <class... Args>
void note(MigrationTally& tally, fmt::format_string<Args...> format, Args&&... args) {
  tally.log.push_back(fmt::format(format, std::forward<Args>(args)...));
}

// The entry's own type (a final symbolic link is not followed); not_found when it cannot be read.
fs::file_type own_type(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error) return fs::file_type::not_found;
  return status.type();
}

// `inner` lies inside `outer` (or is it), comparing whole components.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto normal = [](const fs::path& path) {
    std::error_code error;
    fs::path out = fs::absolute(path, error);
    out = (error ? path : out).lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
  };
  const fs::path a = normal(inner);
  const fs::path b = normal(outer);
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

// Where a copy in the target goes when it loses: the same place below the backup folder, numbered when
// an earlier run already left something there.
std::optional<fs::path> backup_path(const MigrationTally& tally, const fs::path& destination) {
  fs::path relative = destination.lexically_relative(tally.data_dir);
  if (relative.empty() || *relative.begin() == "..") relative = destination.filename();
  const fs::path base = tally.data_dir / kBackupFolder / relative;
  if (own_type(base) == fs::file_type::not_found) return base;
  for (int number = 1; number < 1000; ++number) {
    fs::path numbered = base;
    numbered += fmt::format(".{}", number);
    if (own_type(numbered) == fs::file_type::not_found) return numbered;
  }
  return std::nullopt;
}

// The source is the complete copy and the target's file a partial one: the target's file is moved
// aside under the backup folder and the source takes its place.
void replace_partial_copy(MigrationTally& tally, const fs::path& source, const fs::path& destination) {
  const auto backup = backup_path(tally, destination);
  if (!backup) {
    ++tally.failed;
    note(tally, "kept {} for the next launch: no free name under {}", display(source),
         display(tally.data_dir / kBackupFolder));
    return;
  }
  std::error_code error;
  fs::create_directories(backup->parent_path(), error);
  if (error) {
    ++tally.failed;
    note(tally, "failed to create {}: {}", display(backup->parent_path()), error.message());
    return;
  }
  fs::rename(destination, *backup, error);
  if (error) {
    ++tally.failed;
    note(tally, "failed to move the partial copy {} to {}: {}", display(destination), display(*backup),
         error.message());
    return;
  }
  fs::rename(source, destination, error);
  if (!error) {
    ++tally.preserved;
    ++tally.moved;
    note(tally, "preserved the partial copy {} as {}", display(destination), display(*backup));
    note(tally, "moved {} -> {}", display(source), display(destination));
    return;
  }
  // The source would not move (another volume, for example): the target's copy goes back.
  ++tally.failed;
  note(tally, "kept {} for the next launch: it would not move", display(source));
  std::error_code restore;
  fs::rename(*backup, destination, restore);
  if (restore) {
    ++tally.preserved;
    ++tally.failed;
    note(tally, "preserved the partial copy {} as {}", display(destination), display(*backup));
    note(tally, "failed to put back {}: {}", display(destination), restore.message());
  }
}

// Both places hold the file: the complete (longer) copy stays in the target.
void merge_files(MigrationTally& tally, const fs::path& source, const fs::path& destination) {
  std::error_code error;
  const auto source_size = fs::file_size(source, error);
  if (error) {
    ++tally.failed;
    note(tally, "failed to read {}: {}", display(source), error.message());
    return;
  }
  const auto destination_size = fs::file_size(destination, error);
  if (error) {
    ++tally.failed;
    note(tally, "failed to read {}: {}", display(destination), error.message());
    return;
  }
  if (source_size > destination_size) {
    replace_partial_copy(tally, source, destination);
    return;
  }
  fs::remove(source, error);
  if (error) {
    ++tally.failed;
    note(tally, "failed to remove the older copy {}: {}", display(source), error.message());
    return;
  }
  ++tally.removed;
  note(tally, "kept {}; removed the older copy {}", display(destination), display(source));
}

void merge_folder_contents(MigrationTally& tally, const fs::path& source, const fs::path& destination) {
  if (tally.depth >= kMaxDepth) {
    ++tally.failed;
    note(tally, "stopped at {}: more than {} directories deep", display(source), kMaxDepth);
    return;
  }
  // The listing is read in full first: the loop below takes entries out of the folder.
  std::vector<fs::path> names;
  std::error_code error;
  fs::directory_iterator entries(source, error);
  if (error) {
    ++tally.failed;
    note(tally, "failed to read {}: {}", display(source), error.message());
    return;
  }
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    names.push_back(entries->path().filename());
  }
  if (error) {
    ++tally.failed;
    note(tally, "failed to read an entry of {}", display(source));
  }
  ++tally.depth;
  for (const auto& name : names) merge_entry(tally, source / name, destination / name);
  --tally.depth;
  ::rmdir(source.c_str());  // only when now empty; a failure is no problem
}

struct Candidate {
  fs::path source;
  fs::path destination;
};

std::vector<Candidate> candidates(const fs::path& old_a, const fs::path& old_b, const fs::path& target) {
  std::vector<Candidate> pairs;
  pairs.push_back({old_a / "models" / kFinalTranscription, target / kFinalTranscription});
  for (const auto& model : kModels) {
    pairs.push_back({old_b / fmt::format("{}_{}", model.owner, model.name), target / model.name});
    pairs.push_back({old_b / "models" / model.owner / model.name, target / model.name});
  }
  return pairs;
}

// The old folders that may be empty now, deepest first; each is removed only when it is empty.
void remove_emptied_folders(MigrationTally& tally, const fs::path& old_a, const fs::path& old_b) {
  std::vector<fs::path> folders;
  for (const auto& model : kModels) {
    fs::path owner = old_b / "models" / model.owner;
    if (std::find(folders.begin(), folders.end(), owner) == folders.end())
      folders.push_back(std::move(owner));
  }
  for (fs::path folder : {old_b / "models", old_b, old_a / "models", old_a})
    folders.push_back(std::move(folder));
  for (const auto& folder : folders) {
    if (::rmdir(folder.c_str()) == 0) note(tally, "removed {}", display(folder));
  }
}

void report(const MigrationTally& tally, const fs::path& data_dir) {
  fmt::print(stderr,
             "[corvalune] data migration: {} moved, {} preserved under {}, {} older model copies removed, {} "
             "failed\n",
             tally.moved, tally.preserved, kBackupFolder, tally.removed, tally.failed);
  const fs::path folder = data_dir / kLogFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    fmt::print(stderr, "[corvalune] create migration log directory: {}\n", error.message());
    return;
  }
  std::string text;
  for (const auto& line : tally.log) text += line + "\n";
  // Through a file beside it renamed over it, so the log always holds one whole run.
  const fs::path log = folder / kLogFile;
  if (auto written = base::as_text(base::replace_file_through(log.string() + ".partial", log, text, 0644));
      !written) {
    fmt::print(stderr, "[corvalune] write migration log: {}\n", written.error().text());
  }
}

}  // namespace

std::optional<fs::path> old_cache_root(const base::Environment& environment) {
  // Any custom model folder set to a non-empty value means the models live where the user put them.
  for (const char* custom : {"CORVALUNE_MODEL_DIR", "QWEN3_CACHE_DIR", "QWEN3_ASR_CACHE_DIR"}) {
    if (base::is_set(environment.find(custom))) return std::nullopt;
  }
  // Without a custom folder the model folder is `<cache>/digital.yorv.corvalune`, the first old layout.
  auto model_dir = platform::model_dir(environment);
  if (!model_dir) return std::nullopt;
  return model_dir->parent_path();
}

void migrate_model_folders(const fs::path& data_dir, const base::Environment& environment) {
  if (auto cache_root = old_cache_root(environment)) (void)migrate_from(data_dir, *cache_root);
}

MigrationTally migrate_from(const fs::path& data_dir, const fs::path& cache_root) {
  MigrationTally tally;
  tally.data_dir = data_dir;
  if (lies_inside(cache_root, data_dir) || lies_inside(data_dir, cache_root)) return tally;

  const fs::path old_a = cache_root / kOldRootA;
  const fs::path old_b = cache_root / kOldRootB;
  const fs::path target = data_dir / kTargetFolder;
  std::vector<Candidate> pairs;
  for (auto& pair : candidates(old_a, old_b, target)) {
    if (own_type(pair.source) != fs::file_type::not_found) pairs.push_back(std::move(pair));
  }
  if (pairs.empty()) return tally;

  tally.migrated = true;
  note(tally, "migrating models {} and {} -> {}", display(old_a), display(old_b), display(target));
  std::error_code error;
  fs::create_directories(target, error);
  if (error) {
    ++tally.failed;
    note(tally, "failed to create {}: {}", display(target), error.message());
  } else {
    for (const auto& pair : pairs) merge_entry(tally, pair.source, pair.destination);
    remove_emptied_folders(tally, old_a, old_b);
  }
  report(tally, data_dir);
  return tally;
}

void merge_entry(MigrationTally& tally, const fs::path& source, const fs::path& destination) {
  const fs::file_type source_type = own_type(source);
  if (source_type == fs::file_type::not_found) return;
  const fs::file_type destination_type = own_type(destination);

  if (destination_type != fs::file_type::not_found) {
    if (source_type == fs::file_type::directory && destination_type == fs::file_type::directory) {
      merge_folder_contents(tally, source, destination);
    } else if (source_type == fs::file_type::regular && destination_type == fs::file_type::regular) {
      merge_files(tally, source, destination);
    } else {
      ++tally.failed;
      note(tally, "kept {} for the next launch: something else is at {}", display(source),
           display(destination));
    }
    return;
  }

  std::error_code error;
  fs::rename(source, destination, error);
  if (!error) {
    ++tally.moved;
    note(tally, "moved {} -> {}", display(source), display(destination));
    return;
  }
  if (source_type != fs::file_type::directory) {
    ++tally.failed;
    note(tally, "kept {} for the next launch: it would not move", display(source));
    return;
  }
  // A folder that would not move as a whole (another volume) is taken apart entry by entry.
  fs::create_directory(destination, error);
  if (error) {
    ++tally.failed;
    note(tally, "failed to create {}: {}", display(destination), error.message());
    return;
  }
  merge_folder_contents(tally, source, destination);
}

}  // namespace corvalune::model_migration
