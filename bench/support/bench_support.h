#pragma once
// Set-up helpers shared by the benchmarks: a temporary folder, and unwrapping results that must
// succeed (a failed set-up aborts the run with its reason).

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/result.h"

namespace corvalune::bench {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalune-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class T, class E>
T must(Result<T, E> result) {
  if (!result) {
    fmt::print(stderr, "bench setup failed: {}\n", base::error_text(result.error()));
    std::abort();
  }
  return std::move(*result);
}

inline void must(Result<void> result) {
  if (!result) {
    fmt::print(stderr, "bench setup failed: {}\n", result.error());
    std::abort();
  }
}

}  // namespace corvalune::bench
