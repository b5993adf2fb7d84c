#include "history_transfer/file_io.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "base/write_all.h"

namespace corvalune::history_transfer {
namespace {

std::string errno_text(int code) {
  return std::generic_category().message(code);
}

using FileDescriptor = base::UniqueFd;

}  // namespace

std::optional<std::vector<std::uint8_t>> read_bounded(const std::filesystem::path& path, std::uintmax_t limit,
                                                      Links links) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
  FileDescriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;

  // Read until the end, stopping past the limit: the file may have grown since fstat.
  std::vector<std::uint8_t> content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.insert(content.end(), chunk, chunk + got);
    if (content.size() > limit) return std::nullopt;
  }
  return content;
}

Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(errno_text(errno));
  auto write_and_sync = [&]() -> Result<void> {
    TRY(base::write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    if (!fd.close()) return fail(errno_text(errno));
    return ok();
  };
  auto result = write_and_sync();
  if (!result) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return result;
}

}  // namespace corvalune::history_transfer
