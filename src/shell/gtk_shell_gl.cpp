// The GTK backend's question to the GL driver: which renderer draws on this machine, asked once before
// GTK opens its display, on a headless EGL display in a child process. Asked here, the driver would stay
// loaded in this process for good (its compiler library cannot be unloaded) although the window itself
// draws nothing through GL when the answer is a software renderer.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/unique_fd.h"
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

// The probe itself, in the child: whether compositing pays on this machine's renderer; nothing when the
// driver cannot be asked.
std::optional<bool> ask_driver() {
  EGLDisplay display = headless_display();
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return std::nullopt;
  std::optional<bool> software = software_device(display);
  if (!software) {
    if (const auto renderer = renderer_of(display)) software = is_software_renderer(*renderer);
  }
  eglTerminate(display);
  eglReleaseThread();
  if (!software) return std::nullopt;
  return !*software;
}

// A child's answer byte: compositing pays, it does not, or the driver could not be asked.
constexpr char kPays = 'y';
constexpr char kDoesNotPay = 'n';
constexpr char kUnknown = '?';
constexpr auto kProbeDeadline = std::chrono::seconds(3);

// The answer of a child that asks the driver, forked rather than started anew, as the accessibility
// reader is. Nothing when the child gives none within the deadline (a driver that hangs is not waited for).
std::optional<bool> ask_driver_in_child() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // The driver may print warnings; the program's output is not its place.
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet >= 0) {
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
    }
    const std::optional<bool> pays = ask_driver();
    const char answer = !pays ? kUnknown : *pays ? kPays : kDoesNotPay;
    while (::write(write_end.get(), &answer, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  write_end.reset();
  const auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
  char answer = kUnknown;
  bool answered = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{read_end.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t got = ::read(read_end.get(), &answer, 1);
    if (got < 0 && errno == EINTR) continue;
    answered = got == 1;
    break;
  }
  if (!answered) ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (!answered || answer == kUnknown) return std::nullopt;
  return answer == kPays;
}

}  // namespace

bool gl_compositing_pays() {
  // A driver that cannot be asked leaves the choice to WebKit, as before.
  return ask_driver_in_child().value_or(true);
}

void with_variable(const char* name, const std::string& value, const std::function<void()>& fn) {
  const char* kept = std::getenv(name);
  const std::optional<std::string> previous = kept ? std::optional<std::string>(kept) : std::nullopt;
  ::setenv(name, value.c_str(), 1);
  fn();
  if (previous) {
    ::setenv(name, previous->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void keep_gl_out_of_this_process() {
  // The loader of EGL drivers reads its list of drivers once, at the first EGL call: asked now with an
  // empty list, it keeps none for the life of the process, so WebKit's side of the window finds no EGL
  // display and draws as it does without one. WebKit's own processes start later with the list as it was.
  with_variable("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null",
                [] { eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS); });
}

}  // namespace corvalune::shell::gtk
