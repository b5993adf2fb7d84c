#pragma once
// The data folder as a shared service: start-up resolves it in its first step, and a component that works
// in it takes it, so it starts after the folder is known.

#include <filesystem>
#include <string_view>

namespace corvalune::base {

struct DataFolder {
  // Empty until start-up has resolved it.
  std::filesystem::path path;
};

// The failure of whatever needs the folder before start-up has resolved it.
inline constexpr std::string_view kDataFolderNotKnownText = "the data folder is not known yet";

}  // namespace corvalune::base
