#include "outside.h"

#include <cstdlib>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvalune::testing::outside {

std::optional<ProcessResult> run_tool(std::vector<std::string> argv) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  ProcessResult result;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    result.out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool have_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string candidate = fmt::format("{}/{}", rest.substr(0, colon), name);
    if (access(candidate.c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

std::optional<std::string> find_window(const std::string& name_pattern, bool only_visible) {
  std::vector<std::string> argv = {"xdotool", "search"};
  if (only_visible) argv.push_back("--onlyvisible");
  argv.insert(argv.end(), {"--name", name_pattern});
  auto search = run_tool(argv);
  if (!search || search->status != 0 || search->out.empty()) return std::nullopt;
  return search->out.substr(0, search->out.find('\n'));
}

std::optional<std::string> window_name(const std::string& window) {
  auto name = run_tool({"xdotool", "getwindowname", window});
  if (!name || name->status != 0 || name->out.empty()) return std::nullopt;
  return name->out.substr(0, name->out.size() - 1);  // without the newline
}

std::optional<std::pair<int, int>> window_size(const std::string& window) {
  auto geometry = run_tool({"xdotool", "getwindowgeometry", "--shell", window});
  if (!geometry || geometry->status != 0) return std::nullopt;
  // Lines "WIDTH=880" and "HEIGHT=680" among others.
  const auto w = geometry->out.find("WIDTH=");
  const auto h = geometry->out.find("HEIGHT=");
  if (w == std::string::npos || h == std::string::npos) return std::nullopt;
  return std::pair{std::atoi(geometry->out.c_str() + w + 6), std::atoi(geometry->out.c_str() + h + 7)};
}

bool press_key(const std::string& window, const std::string& key) {
  auto focused = run_tool({"xdotool", "windowfocus", "--sync", window});
  if (!focused || focused->status != 0) return false;
  auto pressed = run_tool({"xdotool", "key", "--clearmodifiers", key});
  return pressed && pressed->status == 0;
}

std::optional<int> capture_colours(const std::string& window, const std::string& png) {
  auto captured = run_tool({"import", "-window", window, png});
  if (!captured || captured->status != 0) return std::nullopt;
  auto counted = run_tool({"identify", "-format", "%k", png});
  if (!counted || counted->status != 0) return std::nullopt;
  return std::atoi(counted->out.c_str());
}

bool request_close(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::strtoul(window.c_str(), nullptr, 10);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

}  // namespace corvalune::testing::outside
