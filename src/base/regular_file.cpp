#include "base/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace corvalune::base {
namespace {

std::unexpected<FileError> refused(FileRefusal kind, int code) {
  return fail(kind, errno_text(code));
}

// The kernel's own file systems: their "regular" files are views of process or device state (sizes of 0
// that read on, environments, memory), never a document a person saved.
bool kernel_file_system(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return true;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<RegularFile, FileError> open_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                                                 FileLinks links) {
  // First a handle that only names the file: opening a device itself can act (a watchdog starts, a
  // tape rewinds) and a pipe can wait for a writer, so nothing is opened for reading before it is known
  // to be a regular file.
  const int flags = O_PATH | O_CLOEXEC | (links == FileLinks::refuse ? O_NOFOLLOW : 0);
  const UniqueFd named(::open(path.c_str(), flags));
  if (named.get() < 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return refused(FileRefusal::missing, code);
    return refused(FileRefusal::unreadable, code);
  }
  struct stat info {};
  if (::fstat(named.get(), &info) != 0) return refused(FileRefusal::unreadable, errno);
  // A link itself (with links refused), a folder, a device, a pipe or a socket, or a kernel file.
  if (!S_ISREG(info.st_mode) || kernel_file_system(named.get()))
    return fail(FileRefusal::not_regular, std::string("not a regular file"));
  if (static_cast<std::uintmax_t>(info.st_size) > limit)
    return fail(FileRefusal::too_large, std::string("larger than allowed"));
  // Then that very file opened for reading through its handle, whatever the path names by now.
  UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(named.get())).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return refused(FileRefusal::unreadable, errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return refused(FileRefusal::unreadable, errno);
  if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
    return fail(FileRefusal::not_regular, std::string("not a regular file"));
  return RegularFile{std::move(fd), static_cast<std::uintmax_t>(opened.st_size)};
}

Result<std::string, FileError> read_up_to(const RegularFile& file, std::uintmax_t count) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(file.size, count)));
  char chunk[65536];
  while (bytes.size() < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof chunk, count - bytes.size()));
    const ssize_t got = ::pread(file.fd.get(), chunk, want, static_cast<off_t>(bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refused(FileRefusal::unreadable, errno);
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

Result<std::string, FileError> read_whole(const RegularFile& file, std::uintmax_t limit) {
  // One byte past the limit tells a file that grew since its check from one that ends at the limit.
  const std::uintmax_t count = limit == std::numeric_limits<std::uintmax_t>::max() ? limit : limit + 1;
  std::string bytes = TRY(read_up_to(file, count));
  if (bytes.size() > limit) return fail(FileRefusal::too_large, std::string("larger than allowed"));
  return bytes;
}

Result<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                                                 FileLinks links) {
  const RegularFile file = TRY(open_regular_file(path, limit, links));
  return read_whole(file, limit);
}

std::optional<std::filesystem::path> opened_path(const RegularFile& file) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.fd.get()), error);
  if (error || !path.is_absolute() || path.string().ends_with(" (deleted)")) return std::nullopt;
  return path;
}

}  // namespace corvalune::base
