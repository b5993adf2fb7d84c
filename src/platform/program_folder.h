#pragma once

#include <filesystem>

namespace corvalune::platform {

// The folder of the running program, where its components lie; empty when it cannot be read.
std::filesystem::path program_folder();

}  // namespace corvalune::platform
