#pragma once
// Looking at the GTK shell's windows from outside its process, as a person or a window manager would:
// xdotool for finding, sizing and typing, ImageMagick for screenshots, Xlib for a close request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvalune::testing::outside {

struct ProcessResult {
  int status = -1;
  std::string out;
};

// Runs a tool with an argument vector (no shell) and collects its standard output.
std::optional<ProcessResult> run_tool(std::vector<std::string> argv);
bool have_tool(std::string_view name);

// Retries `probe` until it answers or the deadline passes (mapping and painting take a moment).
template <class Probe>
auto poll_until(Probe probe, std::chrono::seconds deadline = std::chrono::seconds(15)) -> decltype(probe()) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    auto value = probe();
    if (value || std::chrono::steady_clock::now() > until) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The first window whose name matches the regular expression, now.
std::optional<std::string> find_window(const std::string& name_pattern, bool only_visible = false);
std::optional<std::string> window_name(const std::string& window);
std::optional<std::pair<int, int>> window_size(const std::string& window);
// Focuses the window and presses `key` through XTEST, as real typing would.
bool press_key(const std::string& window, const std::string& key);
// Number of colours in a capture of the window saved at `png`.
std::optional<int> capture_colours(const std::string& window, const std::string& png);
// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
bool request_close(const std::string& window);

}  // namespace corvalune::testing::outside
