#include "shell/gl_renderer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace corvalune::shell {

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Mesa's rasterizers (llvmpipe, softpipe, the classic swrast, the old SWR) and SwiftShader.
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "software rasterizer",
                                                                "swiftshader", "swr ("};
  return std::ranges::any_of(kSoftware,
                             [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

}  // namespace corvalune::shell
