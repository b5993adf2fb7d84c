#include "history_transfer/file_io.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace corvalune::history_transfer {
namespace {

using FileDescriptor = base::UniqueFd;

}  // namespace

std::optional<std::vector<std::uint8_t>> read_bounded(const std::filesystem::path& path, std::uintmax_t limit,
                                                      Links links) {
  const auto content = base::read_regular_file(
      path, limit, links == Links::refuse ? base::FileLinks::refuse : base::FileLinks::follow);
  if (!content) return std::nullopt;
  return std::vector<std::uint8_t>(content->begin(), content->end());
}

Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            mode_t mode) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(uncoded, base::errno_text(errno));
  auto write_and_sync = [&]() -> Result<void> {
    TRY(base::write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
    if (::fsync(fd.get()) != 0) return fail(uncoded, base::errno_text(errno));
    if (!fd.close()) return fail(uncoded, base::errno_text(errno));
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
