#pragma once
// The threads of this process by name, for tests of which threads an object keeps for its next work.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace corvalune::testing {

// The ids of the threads whose name is `name` (as the system keeps it: its first 15 bytes).
inline std::set<std::string> threads_named(std::string_view name) {
  const std::string kept(name.substr(0, 15));
  std::set<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == kept) found.insert(task.path().filename().string());
  }
  return found;
}

}  // namespace corvalune::testing
