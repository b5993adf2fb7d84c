#pragma once
// One process per data folder. The single-instance guard lives in the runtime folder, so two logins or a
// script with another XDG_RUNTIME_DIR would each start on the same data folder, and one's start-up repair
// would end the other's recording. The application therefore holds an exclusive lock on a file in the data
// folder itself for its whole life, taken before the database is opened or repaired. The descriptor is
// opened close-on-exec: the processes the application starts (probes, the capture service) neither hold
// nor need it.

#include <filesystem>
#include <string>
#include <variant>

#include "base/result.h"
#include "base/unique_fd.h"

namespace corvalune::platform {

inline constexpr const char* kDataFolderLockName = "corvalune.lock";

class DataFolderLock {
 public:
  // Another process holds the lock on `folder`.
  struct InUse {
    std::filesystem::path folder;
  };

  // Creates the folder when it is missing (0700) and takes the lock without waiting. InUse when another
  // process holds it; an error when the lock file cannot be made or locked at all.
  static Result<std::variant<DataFolderLock, InUse>> acquire(const std::filesystem::path& folder);

  DataFolderLock(DataFolderLock&&) = default;
  DataFolderLock& operator=(DataFolderLock&&) = default;

 private:
  explicit DataFolderLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;  // the lock goes with the descriptor, when the process ends at the latest
};

// The one line a second process prints before it refuses to start.
std::string data_folder_in_use_text(const std::filesystem::path& folder);

}  // namespace corvalune::platform
