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

  // The lock file cannot be opened or locked (a folder or a link in its place, no permission, a file
  // system without locks). Going on without it would let a second process end this one's recording, so
  // the start is refused.
  struct Unavailable {
    std::filesystem::path path;
    std::string reason;
    // No lock file is there and none can be made: the folder itself refuses to be written.
    bool folder_unwritable = false;
    // The folder cannot be opened at all (this user may not look inside it): nothing is known of a lock
    // file, and `reason` says why the folder refused.
    bool folder_unopenable = false;
  };

  // Creates the folder when it is missing (0700) and takes the lock without waiting. InUse when another
  // process holds it, Unavailable when the lock file cannot be made or locked; an error when the folder
  // itself cannot be made (the store's start-up reports that folder).
  static Result<std::variant<DataFolderLock, InUse, Unavailable>> acquire(
      const std::filesystem::path& folder);

  DataFolderLock(DataFolderLock&&) = default;
  DataFolderLock& operator=(DataFolderLock&&) = default;

 private:
  explicit DataFolderLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;  // the lock goes with the descriptor, when the process ends at the latest
};

// The one line a second process prints before it refuses to start.
std::string data_folder_in_use_text(const std::filesystem::path& folder);
// The one line a process prints before it refuses to start without the lock: the path and what to do.
std::string data_folder_lock_unavailable_text(const DataFolderLock::Unavailable& unavailable);

}  // namespace corvalune::platform
