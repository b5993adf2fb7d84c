// Which renderer names the GTK shell takes for software rasterizers (and so draws its web views without
// GL compositing), as the drivers of a Debian desktop report them.

#include "shell/gl_renderer.h"

#include <gtest/gtest.h>

namespace corvalune::shell {
namespace {

TEST(GlRenderer, TellsSoftwareRasterizersFromGraphicsProcessors) {
  const struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"SWR (LLVM 6.0.0, 256 bits)", true},
      {"Google SwiftShader", true},
      // A translation layer over a software device is still software.
      {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
      {"virgl (Intel(R) UHD Graphics 620)", false},
      {"", false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(is_software_renderer(entry.renderer), entry.software) << entry.renderer;
  }
}

}  // namespace
}  // namespace corvalune::shell
