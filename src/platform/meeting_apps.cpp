/*
 * Takes two separate snapshots, one of the processes under /proc and one of the windows on an X
 * display; their process ids let a caller match them. The window scan opens its own connection,
 * collects window ids, then reads the properties of each through the helpers. Windows and
 * processes can vanish during a scan, so a failed read leaves a field empty or zero instead of
 * ending it.
 */
#include "platform/meeting_apps.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "base/environment.h"

namespace corvalune::platform {
namespace {

// A window property as bytes; empty when absent.
std::string text_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // Xlib counts the length in 32-bit units, so 2048 reads at most 8192 bytes.
  if (XGetWindowProperty(display, window, property, 0, 2048, False, type, &actual, &format, &count,
                         &remaining, &data) != Success ||
      !data) {
    return {};
  }
  std::string text;
  // A property of another type comes back with a count of zero, so the text stays empty; the
  // buffer still has to be freed.
  if (format == 8) text.assign(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

// Returns 0 when the window has no usable process id.
std::uint32_t pid_property(Display* display, Window window, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &actual, &format, &count,
                         &remaining, &data) != Success ||
      !data) {
    return 0;
  }
  std::uint32_t pid = 0;
  // Xlib delivers format 32 items as unsigned long, which is 8 bytes on 64-bit Linux, so the value
  // is read at that width and then narrowed.
  if (format == 32 && count == 1) pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  return pid;
}

// X errors (a window that vanished while it was read) must not end the probe.
int ignore_x_error(Display*, XErrorEvent*) {
  // Xlib's default handler would exit the process; the value returned here is ignored.
  return 0;
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "1234" passes, while "self" and "12ab" are skipped.
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || pid == 0) continue;
    ProcessInfo info;
    info.pid = pid;
    std::error_code link_error;
    // A link that cannot be read, as for a kernel thread, gives an empty path and the process is
    // still listed.
    info.executable = std::filesystem::read_symlink(entry.path() / "exe", link_error).string();
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, info.name);
    processes.push_back(std::move(info));
  }
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return processes;
}

std::optional<std::vector<TopLevelWindow>> list_top_level_windows(const base::Variable& display_name) {
  // No value means that no display could be read; an empty vector means that one answered but had
  // no windows to report.
  if (!base::is_set(display_name)) return std::nullopt;
  Display* display = XOpenDisplay(display_name->c_str());
  if (!display) return std::nullopt;
  // The handler is shared by the whole process, so the previous one is kept and put back after the
  // scan.
  auto previous = XSetErrorHandler(ignore_x_error);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_pid = XInternAtom(display, "_NET_WM_PID", False);
  std::vector<TopLevelWindow> windows;
  // A window manager lists the application windows it manages; without one, the root's children are them.
  std::vector<Window> listed;
  {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
    if (XGetWindowProperty(display, DefaultRootWindow(display), client_list, 0, 2048, False, XA_WINDOW,
                           &actual, &format, &items, &remaining, &data) == Success &&
        data) {
      if (format == 32) {
        // Format 32 items arrive as unsigned long, the same type as Window, so they can be copied
        // directly.
        const auto* ids = reinterpret_cast<unsigned long*>(data);
        listed.assign(ids, ids + items);
      }
      XFree(data);
    }
  }
  Window root_return = 0;
  Window parent = 0;
  Window* tree = nullptr;
  unsigned int tree_count = 0;
  // Also taken when the window manager's list exists but is empty.
  if (listed.empty() &&
      XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &tree, &tree_count) && tree) {
    listed.assign(tree, tree + tree_count);
    XFree(tree);
  }
  {
    const Window* children = listed.data();
    const std::size_t count = listed.size();
    // The limit matters for the root's children, whose number XQueryTree does not cap.
    for (std::size_t i = 0; i < count && i < 2048; ++i) {
      TopLevelWindow window;
      window.pid = pid_property(display, children[i], net_pid);
      window.title = text_property(display, children[i], net_name, utf8);
      // Falls back to the older title property for programs that do not set the UTF-8 one.
      if (window.title.empty()) window.title = text_property(display, children[i], XA_WM_NAME, XA_STRING);
      XClassHint hint{};
      if (XGetClassHint(display, children[i], &hint)) {
        if (hint.res_name) window.class_instance = hint.res_name;
        if (hint.res_class) window.class_name = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      // A window with neither a process id nor a title is dropped, even if it has a class; one
      // with process id 0 and the title "Notes" is kept.
      if (window.pid != 0 || !window.title.empty()) windows.push_back(std::move(window));
    }
  }
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return windows;
}

}  // namespace corvalune::platform
