#pragma once
// Small settings files that must never be seen half-written.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "base/result.h"

namespace corvalune::platform {

// Writes `content` to a temporary file beside `path` and renames it over `path`, so `path` holds the
// old or the new content and nothing in between; a failure leaves `path` untouched and removes the
// temporary file. Fails with the system's error text.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode = 0644);

}  // namespace corvalune::platform
