/*
 * Replaces a file by filling a temporary one, syncing it and renaming it over the target. The
 * one-shot functions open the temporary file and pass it to `finish`, while `FileReplacement`
 * keeps it open between calls to `write` until `commit`; both ways end in `install`. Whoever holds
 * the descriptor must close it and, on failure, remove the temporary file.
 */
#include "base/atomic_file.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/write_all.h"

namespace corvalune::base {
namespace {

using Failure = Error<ReplaceStep>;

// Syncs, closes and renames the open temporary file; every failure closes it (once) and removes it.
Result<void, Failure> install(int fd, const std::string& temporary, const std::filesystem::path& path) {
  // Keeps `abandon` from closing the descriptor twice; by then its number may belong to a file
  // another thread has opened.
  bool open = true;
  const auto abandon = [&](ReplaceStep step, std::string why) {
    if (open) ::close(fd);
    ::unlink(temporary.c_str());
    return fail(step, std::move(why));
  };
  int synced = 0;
  do synced = ::fsync(fd);
  while (synced != 0 && errno == EINTR);
  // The error text is made as an argument, before the close and unlink in `abandon` can overwrite
  // errno.
  if (synced != 0) return abandon(ReplaceStep::sync, errno_text(errno));
  open = false;
  // The descriptor is gone whatever close answers; an error here can mean the data never reached the disk.
  if (::close(fd) != 0) return abandon(ReplaceStep::sync, errno_text(errno));
  // Comes after the sync, so the target's name is not given to content that has yet to reach the
  // disk.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return abandon(ReplaceStep::rename, errno_text(errno));
  return {};
}

// Writes, syncs, closes and renames the open temporary file; every failure closes it (once) and
// removes it. `exact_mode`, when given, replaces the mode the file was created with.
Result<void, Failure> finish(int fd, const std::string& temporary, const std::filesystem::path& path,
                             std::string_view content, std::optional<mode_t> exact_mode) {
  const auto abandon = [&](ReplaceStep step, std::string why) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(step, std::move(why));
  };
  if (auto wrote = write_all(fd, content); !wrote) return abandon(ReplaceStep::write, wrote.error().text());
  // fchmod ignores the file-creation mask, so the mode comes out exact. It runs before the rename,
  // so the target does not appear with the temporary file's mode.
  if (exact_mode && ::fchmod(fd, *exact_mode) != 0) return abandon(ReplaceStep::create, errno_text(errno));
  return install(fd, temporary, path);
}

int open_temporary(const std::filesystem::path& temporary, mode_t mode) {
  // O_TRUNC clears what an earlier attempt may have left under this name; O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string pattern = (path.parent_path() / name).string();
  // For `a/b.txt` the pattern is `a/.b.txt.XXXXXX`. mkostemp fills in the X's in place, so
  // `pattern` then holds the real name that `finish` needs.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(uncoded, errno_text(errno));
  return as_text(finish(fd, pattern, path, content, mode));
}

Result<void, Error<ReplaceStep>> replace_file_through(const std::filesystem::path& temporary,
                                                      const std::filesystem::path& path,
                                                      std::string_view content, mode_t mode) {
  const int fd = open_temporary(temporary, mode);
  if (fd < 0) return fail(ReplaceStep::create, errno_text(errno));
  return finish(fd, temporary.string(), path, content, std::nullopt);
}

Result<FileReplacement, Error<ReplaceStep>> FileReplacement::begin(const std::filesystem::path& temporary,
                                                                   const std::filesystem::path& path,
                                                                   mode_t mode) {
  const int fd = open_temporary(temporary, mode);
  if (fd < 0) return fail(ReplaceStep::create, errno_text(errno));
  return FileReplacement(fd, temporary, path);
}

FileReplacement::FileReplacement(int fd, std::filesystem::path temporary, std::filesystem::path path)
    : fd_(fd), temporary_(std::move(temporary)), path_(std::move(path)) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)),
      path_(std::move(other.path_)) {}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    // Drops the replacement held so far, whose descriptor and temporary file would otherwise be
    // left behind.
    abandon();
    fd_ = std::exchange(other.fd_, -1);
    temporary_ = std::move(other.temporary_);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileReplacement::~FileReplacement() {
  abandon();
}

void FileReplacement::abandon() {
  // A descriptor of -1 marks a replacement that was committed, moved from or abandoned, so a
  // repeated call or the destructor does nothing.
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(temporary_.c_str());
}

Result<void, Error<ReplaceStep>> FileReplacement::write(std::string_view piece) {
  if (fd_ < 0) return fail(ReplaceStep::write, std::string("the replacement is no longer open"));
  if (auto wrote = write_all(fd_, piece); !wrote) {
    // Part of the piece may have been written, so the file is given up and a later `commit` fails.
    abandon();
    return fail(ReplaceStep::write, wrote.error());
  }
  return {};
}

Result<void, Error<ReplaceStep>> FileReplacement::commit() {
  if (fd_ < 0) return fail(ReplaceStep::sync, std::string("the replacement is no longer open"));
  // Clearing fd_ first hands the descriptor and the temporary file to `install`; the destructor
  // then leaves both alone, whatever the outcome.
  return install(std::exchange(fd_, -1), temporary_.string(), path_);
}

}  // namespace corvalune::base
