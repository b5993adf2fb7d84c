#pragma once
// Writes a new file that must not exist yet, and never a half-written one: the text goes to an unnamed
// (or, where the file system offers none, a hidden temporary) file in the same folder, which is then
// linked under the final name. Linking fails when the name is taken, so an existing file or a link
// planted at that path is never replaced or followed.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvalune::document_conversion {

// Permission bits 0666 before the process mask.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view content);

}  // namespace corvalune::document_conversion
