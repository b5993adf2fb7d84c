#pragma once
// Small file operations of the history commands: bounded reads of the data folder's side files and
// exclusive, synced writes of new files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/result.h"

namespace corvalune::history_transfer {

enum class Links { follow, refuse };

// The whole content of a regular file of at most `limit` bytes; none when the file is missing,
// unreadable, not a regular file (a device or kernel file; a symbolic link, with Links::refuse) or larger.
std::optional<std::vector<std::uint8_t>> read_bounded(const std::filesystem::path& path, std::uintmax_t limit,
                                                      Links links);

// Creates `path` (failing when anything exists there), writes `bytes` and syncs them to disk.
// On failure nothing is left at `path`; the error is the system's text.
Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            mode_t mode);

}  // namespace corvalune::history_transfer
