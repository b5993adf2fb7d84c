#pragma once
// Golden files: a test compares what it produced with a file kept beside the tests; run with
// CORVALUNE_REBASELINE=1 (the rebaseline scripts do) it writes the file instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/files.h"

namespace corvalune::testing {

inline bool rebaselining() {
  const char* value = std::getenv("CORVALUNE_REBASELINE");
  return value && std::string_view(value) == "1";
}

// Compares `actual` with the golden file at `path`, or rewrites the file when rebaselining.
inline void expect_golden(const std::filesystem::path& path, const std::string& actual,
                          std::string_view how_to_rebaseline = {}) {
  if (rebaselining()) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(read_file(path), actual) << "golden file " << path
                                     << (how_to_rebaseline.empty() ? "" : " (") << how_to_rebaseline
                                     << (how_to_rebaseline.empty() ? "" : ")");
}

}  // namespace corvalune::testing
