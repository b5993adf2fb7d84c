/*
 * Reads one whole file into memory, checking its size first so that a file over the limit is
 * refused before a byte is loaded, and returns failures as errors that start with the path.
 */
#include "text_file.h"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <iterator>

namespace corvalune::capture_standin {

Result<std::string> read_text_file(const std::filesystem::path& path) {
  constexpr std::uintmax_t kLargestFile = 64 * 1024 * 1024;
  std::error_code error;
  // The error_code overload turns a missing file into an error Result instead of an exception.
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail(uncoded, fmt::format("{}: {}", path.string(), error.message()));
  if (size > kLargestFile) return fail(uncoded, fmt::format("{}: larger than 64 MiB", path.string()));
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(uncoded, fmt::format("{}: cannot be opened", path.string()));
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return fail(uncoded, fmt::format("{}: cannot be read", path.string()));
  return text;
}

}  // namespace corvalune::capture_standin
