#pragma once

// How the shell tells a real graphics processor from a software rasterizer by the renderer name the GL
// driver reports. Compositing web pages through GL pays off only on a real GPU: on a software renderer it
// costs the web process and the window a large share of their memory and paints no smoother.

#include <string_view>

namespace corvalune::shell {

// True when `renderer` (GL_RENDERER, as the driver reports it) names a software rasterizer, alone or
// beneath a translation layer ("zink (llvmpipe …)").
bool is_software_renderer(std::string_view renderer);

}  // namespace corvalune::shell
