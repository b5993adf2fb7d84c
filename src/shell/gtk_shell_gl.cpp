// The GTK backend's question to the GL driver: which renderer draws on this machine, asked once before
// GTK opens its display, on a headless EGL display of its own that is ended again at once.

#include <optional>
#include <string>
#include <string_view>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "shell/gl_renderer.h"
#include "shell/gtk_shell_internal.h"

namespace corvalune::shell::gtk {
namespace {

bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// A display that needs no window system: Mesa's surfaceless platform takes the machine's GPU when it has
// one and the software rasterizer when not; other drivers get their default display.
EGLDisplay headless_display() {
  if (has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display) {
      EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
      if (display != EGL_NO_DISPLAY) return display;
    }
  }
  return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

// GL_RENDERER of a context made current without a surface; nothing when the driver offers none.
std::optional<std::string> renderer_of(EGLDisplay display) {
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!has_extension(extensions, "EGL_KHR_no_config_context") ||
      !has_extension(extensions, "EGL_KHR_surfaceless_context") || !eglBindAPI(EGL_OPENGL_ES_API))
    return std::nullopt;
  const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  std::optional<std::string> name;
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    using GetString = const unsigned char* (*)(unsigned int);
    constexpr unsigned int kGlRenderer = 0x1F01;
    if (auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"))) {
      if (const unsigned char* text = get_string(kGlRenderer)) name = reinterpret_cast<const char*>(text);
    }
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display, context);
  return name;
}

// Whether the display's device says it is Mesa's software device; nothing when the driver does not say
// which device it is. Asked before a context is made, which would load and start the rasterizer.
std::optional<bool> software_device(EGLDisplay display) {
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_EXT_device_query"))
    return std::nullopt;
  auto query_display =
      reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto query_device =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLAttrib device = 0;
  if (!query_display || !query_device || !query_display(display, EGL_DEVICE_EXT, &device) || device == 0)
    return std::nullopt;
  const char* extensions = query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
  if (!extensions) return std::nullopt;
  if (has_extension(extensions, "EGL_MESA_device_software")) return true;
  // A device node of its own is a graphics processor; a device that names neither leaves it open.
  if (has_extension(extensions, "EGL_EXT_device_drm") ||
      has_extension(extensions, "EGL_EXT_device_drm_render_node"))
    return false;
  return std::nullopt;
}

}  // namespace

bool gl_compositing_pays() {
  EGLDisplay display = headless_display();
  // A driver that cannot be asked leaves the choice to WebKit, as before.
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return true;
  std::optional<bool> software = software_device(display);
  if (!software) {
    if (const auto renderer = renderer_of(display)) software = is_software_renderer(*renderer);
  }
  eglTerminate(display);
  eglReleaseThread();
  return !software.value_or(false);
}

}  // namespace corvalune::shell::gtk
