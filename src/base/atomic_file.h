#pragma once
// Files that must never be seen half-written: the new content goes to a temporary file beside the
// target, reaches the disk, and takes the target's name in one rename.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "base/result.h"

namespace corvalune::base {

// The step of a replacement that failed, for a caller that words each step its own way: making the
// temporary file, writing the content, getting it to the disk (sync and close), or the rename.
enum class ReplaceStep { none, create, write, sync, rename };

// Writes `content` to a temporary file of a new hidden name beside `path`, gives it exactly `mode`,
// syncs it and renames it over `path`, so `path` holds the old or the new content and nothing in
// between; a failure leaves `path` untouched and removes the temporary file. Fails with the system's
// error text.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode = 0644);

// The same through a temporary file the caller names, beside `path`: created or truncated, never through
// a symbolic link, with `mode` less the process's file-creation mask as any new file. The failure names
// its step beside the system's error text.
Result<void, Error<ReplaceStep>> replace_file_through(const std::filesystem::path& temporary,
                                                      const std::filesystem::path& path,
                                                      std::string_view content, mode_t mode = 0666);

// A replacement whose content arrives in pieces (a download, a transfer, a file another writer fills):
// `begin` opens the temporary file beside the target as `replace_file_through` does, `write` appends to
// it, and `commit` syncs it, closes it and renames it over the target. Until `commit` succeeds the target
// is untouched; a failure, or the replacement destroyed uncommitted, removes the temporary file.
class FileReplacement {
 public:
  static Result<FileReplacement, Error<ReplaceStep>> begin(const std::filesystem::path& temporary,
                                                           const std::filesystem::path& path, mode_t mode = 0666);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  ~FileReplacement();

  Result<void, Error<ReplaceStep>> write(std::string_view piece);
  Result<void, Error<ReplaceStep>> commit();
  // Removes the temporary file; the target stays as it was.
  void abandon();

 private:
  FileReplacement(int fd, std::filesystem::path temporary, std::filesystem::path path);
  int fd_ = -1;
  std::filesystem::path temporary_;
  std::filesystem::path path_;
};

}  // namespace corvalune::base
