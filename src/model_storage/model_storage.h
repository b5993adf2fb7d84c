#pragma once
// The downloaded model folders as the settings view shows them: their sizes, which of them may be
// removed, and the removal itself. The capture service names the folders; nothing here trusts those
// names further than the models folder of the data directory: a removal resolves every link on the way
// and deletes only a real folder inside that models folder, never what a link points to.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::model_storage {

// One folder the capture service reported: "models" (the root), "final-transcription",
// "speaker-separation", "language-model", "search-model" or another kind that is only measured.
struct StorageFolder {
  std::string kind;
  std::string path;
};

struct StorageFolderUsage {
  std::string kind;
  std::string path;
  std::uint64_t bytes = 0;
  bool removable = false;
};

inline constexpr std::string_view kModelsKind = "models";
inline constexpr std::string_view kFullKind = "final-transcription";
inline constexpr std::string_view kLightKind = "speaker-separation";
inline constexpr std::string_view kLanguageModelKind = "language-model";
inline constexpr std::string_view kSearchModelKind = "search-model";
// Deeper folders count nothing.
inline constexpr int kMaxDepth = 32;

// Equal paths, compared component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `path` lies below `root` (not equal to it), compared component by component.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The path of the folder of `kind` when the list also names the models root and that path lies below
// it, differs from it and has no ".." component; none otherwise.
std::optional<std::filesystem::path> removable_folder(const std::vector<StorageFolder>& folders,
                                                      std::string_view kind);

// Bytes of the regular files below `path`, without following links and without descending into the
// `excluded` folders; saturates at the largest 64-bit value.
std::uint64_t folder_size(const std::filesystem::path& path,
                          const std::vector<std::filesystem::path>& excluded, int depth = 0);

// Each folder measured without the other listed folders nested in it; `removable` is left false.
std::vector<StorageFolderUsage> measure_folders(const std::vector<StorageFolder>& folders);

// Deletes the downloaded folder at `path`: it must be a real folder (not a link) whose resolved place
// lies inside the resolved `models_root`. It is first renamed to "<name>.removing" beside itself (a
// leftover of that name is deleted first), then deleted without following any link inside. A folder
// that is already gone is success.
Result<void> remove_folder(const std::filesystem::path& path, const std::filesystem::path& models_root);

// The one lock that model removals and transcription pipeline changes hold, so a folder is never
// removed while the pipeline changes. A removal that failed while holding it leaves it usable.
std::mutex& removal_lock();

}  // namespace corvalune::model_storage
