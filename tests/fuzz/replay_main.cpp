// The corpus replay: the fuzz targets' entry points compiled with the ordinary compiler; the target named
// first on the command line is fed every file of the folders (or the files) named after it, once each.
// A failure is a crash or a sanitizer report, as under the fuzzer. This is how the tests keep every
// checked-in seed and every former crash passing without clang.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/replay_targets.h"

int main(int argc, char** argv) {
  const corvalune::fuzz::ReplayTarget* target = nullptr;
  for (const auto& candidate : corvalune::fuzz::replay_targets()) {
    if (argc > 1 && candidate.name == argv[1]) target = &candidate;
  }
  if (!target) {
    std::fprintf(stderr, "usage: %s <target> <seed folder or file>...; targets:", argv[0]);
    for (const auto& candidate : corvalune::fuzz::replay_targets())
      std::fprintf(stderr, " %.*s", static_cast<int>(candidate.name.size()), candidate.name.data());
    std::fprintf(stderr, "\n");
    return 2;
  }
  if (target->initialize) target->initialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
          inputs.push_back(entry.path());
        }
      }
    } else if (std::filesystem::exists(path, error)) {
      inputs.push_back(path);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An empty input still gets a valid pointer, as libFuzzer gives it.
    target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
