#pragma once
// The data folder as a shared service: start-up resolves it in its first step, and a component that works
// in it takes it, so it starts after the folder is known.

#include <filesystem>

namespace corvalune::base {

struct DataFolder {
  std::filesystem::path path;
};

}  // namespace corvalune::base
