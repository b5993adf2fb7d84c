#pragma once
// A fuzz target's own folder, made once at start and removed at exit. In memory where it can be: written
// inputs (SQLite opens a path) and the stores beside them spent most of the time on a disk's writes; /tmp
// only where there is no /dev/shm.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace corvalune::fuzz {

inline const std::filesystem::path& scratch_folder(const std::string& name) {
  static const std::filesystem::path made = [&] {
    for (const char* parent : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(parent) + "/corvalune-fuzz-" + name + "-XXXXXX";
      if (::mkdtemp(pattern.data())) return std::filesystem::path(pattern);
    }
    std::abort();
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    }) == 0;
  }();
  (void)removed_at_exit;
  return made;
}

}  // namespace corvalune::fuzz
