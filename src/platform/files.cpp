/*
 * Replaces a file in one step: the content goes to a hidden sibling, which gets its mode and is
 * flushed to disk before a rename puts it at the target path.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/write_all.h"

namespace corvalune::platform {

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string pattern = (path.parent_path() / name).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  // The error number comes in by value, because close and unlink may overwrite errno before its
  // text is built.
  const auto abandon = [&](int error, bool open) {
    if (open) ::close(fd);
    ::unlink(pattern.c_str());
    return fail(std::string(std::strerror(error)));
  };
  if (auto wrote = base::write_all(fd, content); !wrote) {
    ::close(fd);
    ::unlink(pattern.c_str());
    return wrote;
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return abandon(errno, true);
  // Linux releases the descriptor even when close fails, so it must not be closed again.
  if (::close(fd) != 0) return abandon(errno, false);
  if (::rename(pattern.c_str(), path.c_str()) != 0) return abandon(errno, false);
  return ok();
}

}  // namespace corvalune::platform
