#include "platform/data_folder_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include "platform/app_paths.h"

namespace corvalune::platform {

Result<std::variant<DataFolderLock, DataFolderLock::InUse>> DataFolderLock::acquire(
    const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) TRY(make_private_folder(folder));
  const auto path = folder / kDataFolderLockName;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(fmt::format("cannot open {}: {}", path.string(), base::errno_text(errno)));
  // flock, not fcntl: its lock belongs to this open file description, so no other descriptor of the
  // process that opens and closes the same file (a copy, a backup) can drop it by accident.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return InUse{folder};
    return fail(fmt::format("cannot lock {}: {}", path.string(), base::errno_text(errno)));
  }
  return DataFolderLock(std::move(fd));
}

std::string data_folder_in_use_text(const std::filesystem::path& folder) {
  return fmt::format("[corvalune] the data folder {} is in use by another Corvalune process; quit it first.",
                     folder.string());
}

}  // namespace corvalune::platform
