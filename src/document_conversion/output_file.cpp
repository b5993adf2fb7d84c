/*
 * Creates a file in two steps: the content is written to a file that does not yet carry the final
 * name, then a hard link publishes it. write_new_file() tries the unnamed way first and takes the
 * named one only when the first reports false, meaning unsupported; a real error ends the attempt.
 * Both work in the output's own folder, because a hard link cannot cross file systems.
 */
#include "document_conversion/output_file.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/random.h"
#include "base/unique_fd.h"
#include "base/with_context.h"
#include "base/write_all.h"

namespace corvalune::document_conversion {
namespace {

constexpr mode_t kFileMode = 0666;
constexpr int kTemporaryNameAttempts = 16;

using Descriptor = base::UniqueFd;

Result<void> write_all(int fd, std::string_view content) {
  return base::with_context(base::write_all(fd, content), "write the output");
}

// A bare name such as "out.md" has an empty parent path, which open() would reject, so it maps to
// ".".
std::filesystem::path folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// An unnamed file in the folder, linked in once written (Linux O_TMPFILE).
Result<bool> write_through_unnamed_file(const std::filesystem::path& path, std::string_view content) {
  const Descriptor file(::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode));
  if (file.get() < 0) {
    // Not offered by this file system: the caller takes the named way.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    return base::fail_context("create the output", base::errno_text(errno));
  }
  TRY(write_all(file.get(), content));
  const std::string self = fmt::format("/proc/self/fd/{}", file.get());
  // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file
  // itself. The descriptor must still be open here, as an unnamed file vanishes with its last
  // descriptor.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return base::fail_context("create the output", base::errno_text(errno));
  }
  return true;
}

// A hidden temporary name beside the output, linked to the final name and then removed.
Result<void> write_through_named_file(const std::filesystem::path& path, std::string_view content) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::uint64_t nonce = 0;
    if (auto drawn = base::fill_random(&nonce, sizeof nonce); !drawn) {
      return fail(uncoded, "create the output: " + drawn.error().text());
    }
    const auto temporary = folder_of(path) / fmt::format(".{}.{:016x}.tmp", path.filename().string(), nonce);
    const Descriptor file(::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, kFileMode));
    if (file.get() < 0) {
      // Only a taken temporary name is worth another nonce; other errors end the loop at once.
      if (errno == EEXIST) continue;
      return base::fail_context("create the output", base::errno_text(errno));
    }
    auto written = write_all(file.get(), content);
    // Links only after a complete write. A taken output name fails here and is returned without
    // another attempt.
    if (written && ::link(temporary.c_str(), path.c_str()) != 0) {
      written = base::fail_context("create the output", base::errno_text(errno));
    }
    ::unlink(temporary.c_str());
    return written;
  }
  return fail(uncoded, "create the output: no free temporary name");
}

}  // namespace

Result<void> write_new_file(const std::filesystem::path& path, std::string_view content) {
  // A path ending in a slash, such as "dir/", has no file name and is refused before anything is
  // created.
  if (path.empty() || !path.has_filename()) return fail(uncoded, "create the output: no file name");
  if (TRY(write_through_unnamed_file(path, content))) return ok();
  return write_through_named_file(path, content);
}

}  // namespace corvalune::document_conversion
