#include "shell/gl_renderer.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace corvalune::shell {

bool is_software_renderer(std::string_view renderer) {
  const std::string lower = base::ascii_lower(renderer);
  // Mesa's rasterizers (llvmpipe, softpipe, the classic swrast, the old SWR) and SwiftShader.
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "software rasterizer",
                                                                "swiftshader", "swr ("};
  return std::ranges::any_of(kSoftware,
                             [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

}  // namespace corvalune::shell
