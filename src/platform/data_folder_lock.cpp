#include "platform/data_folder_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/app_paths.h"

namespace corvalune::platform {

namespace {

// Why `path` cannot be opened as the lock file: what stands in its place, else the system's words.
std::string open_failure(const std::filesystem::path& path, int error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return "a folder is in its place";
    if (S_ISLNK(info.st_mode)) return "a symbolic link is in its place";
    if (!S_ISREG(info.st_mode)) return "something other than a file is in its place";
  }
  return base::errno_text(error);
}

}  // namespace

Result<std::variant<DataFolderLock, DataFolderLock::InUse, DataFolderLock::Unavailable>>
DataFolderLock::acquire(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) TRY(make_private_folder(folder));
  const auto path = folder / kDataFolderLockName;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    const int refusal = errno;
    struct stat info {};
    const bool looked = ::lstat(path.c_str(), &info) == 0;
    const int look_error = errno;
    // The folder refuses even a look inside: a lock file there is neither known nor the problem.
    if (!looked && look_error == EACCES)
      return Unavailable{.path = path, .reason = base::errno_text(look_error), .folder_unopenable = true};
    const bool nothing_there = !looked && look_error == ENOENT;
    const bool refused = refusal == EACCES || refusal == EROFS || refusal == EPERM;
    return Unavailable{path, open_failure(path, refusal), nothing_there && refused};
  }
  // flock, not fcntl: its lock belongs to this open file description, so no other descriptor of the
  // process that opens and closes the same file (a copy, a backup) can drop it by accident.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return InUse{folder};
    return Unavailable{path, base::errno_text(errno)};
  }
  return DataFolderLock(std::move(fd));
}

std::string data_folder_in_use_text(const std::filesystem::path& folder) {
  return fmt::format("[corvalune] the data folder {} is in use by another Corvalune process; quit it first.",
                     folder.string());
}

std::string data_folder_lock_unavailable_text(const DataFolderLock::Unavailable& unavailable) {
  if (unavailable.folder_unopenable)
    return fmt::format(
        "[corvalune] the data folder {} cannot be opened ({}); give this user access to the folder, then "
        "start Corvalune again.",
        unavailable.path.parent_path().string(), unavailable.reason);
  if (unavailable.folder_unwritable)
    return fmt::format(
        "[corvalune] the data folder {} cannot be written ({}), so its lock {} cannot be made; make the folder "
        "writable for this user, then start Corvalune again.",
        unavailable.path.parent_path().string(), unavailable.reason, unavailable.path.filename().string());
  return fmt::format(
      "[corvalune] the data folder lock {} cannot be taken ({}); remove it or put a file this user can write "
      "in its place, then start Corvalune again.",
      unavailable.path.string(), unavailable.reason);
}

}  // namespace corvalune::platform
