#pragma once
// Reading the stand-in's own input files (scenarios, reply books) whole, with a size limit.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace corvalune::capture_standin {

// The file's bytes; errors name the file ("<path>: cannot be opened", "…: larger than 64 MiB").
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace corvalune::capture_standin
