#pragma once
// A file someone else chose (an agenda, a document, a history file, an audio file, a side file of the data
// folder), taken in as one open descriptor: its type and size are checked on that descriptor and its bytes
// are read from it with a bound, so a link that changes between a check and a read, a device (/dev/zero)
// or a kernel file (/proc/self/environ, which carries the process's secrets) is never read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace corvalune::base {

enum class FileRefusal {
  missing,       // nothing at the path
  unreadable,    // the system refused to open or read it
  not_regular,   // a folder, device, pipe or socket; a kernel file (/proc, /sys); a link, when links are refused
  too_large,     // more bytes than the caller's bound, at the check or while reading
};

using FileError = Error<FileRefusal>;

enum class FileLinks { follow, refuse };

struct RegularFile {
  UniqueFd fd;
  std::uintmax_t size = 0;  // at the moment of the check; the read still stops at its bound
};

// Resolves `path` once and checks what it names (a regular file outside the kernel's own file systems, no
// larger than `limit`) before opening that same file for reading; a device or a pipe is never opened.
// The error's text is the system's.
Result<RegularFile, FileError> open_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                                                 FileLinks links = FileLinks::follow);

// The first `count` bytes of an opened file (fewer when it ends sooner).
Result<std::string, FileError> read_up_to(const RegularFile& file, std::uintmax_t count);

// Every byte of an opened file, from its start; too_large as soon as more than `limit` arrive (the file
// may have grown since it was checked).
Result<std::string, FileError> read_whole(const RegularFile& file, std::uintmax_t limit);

// open_regular_file, then read_whole.
Result<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::uintmax_t limit,
                                                 FileLinks links = FileLinks::follow);

// Where the opened file lies now, links resolved (as the kernel names the descriptor's file), for a
// process that must open it itself: it then reads the file that was checked, not what a link chosen
// earlier points at by then. None when the kernel cannot name it (the file was deleted).
std::optional<std::filesystem::path> opened_path(const RegularFile& file);

}  // namespace corvalune::base
