#include "support/fake_shell.h"

namespace corvalune::testing {
namespace {
Result<void> missing(std::string_view label) { return fail(uncoded, "window not found: " + std::string(label)); }
}  // namespace

Result<void> FakeShell::post_to_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  return ok();
}

void FakeShell::drain() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

Result<void> FakeShell::create_window(const shell::WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (fail_create_window) return fail(uncoded, *fail_create_window);
  Window window;
  window.options = options;
  window.visible = options.visible;
  window.width = options.width;
  window.height = options.height;
  windows_[options.label] = window;
  return ok();
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool FakeShell::is_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found != windows_.end() && found->second.visible;
}

#define WITH_WINDOW(label, body)                    \
  std::lock_guard lock(mutex_);                     \
  auto found = windows_.find(label);                \
  if (found == windows_.end()) return missing(label); \
  auto& w = found->second;                          \
  body;                                             \
  return ok();

Result<void> FakeShell::show_window(std::string_view label) { WITH_WINDOW(label, w.visible = true) }
Result<void> FakeShell::hide_window(std::string_view label) { WITH_WINDOW(label, w.visible = false) }
Result<void> FakeShell::focus_window(std::string_view label) { WITH_WINDOW(label, w.focused = true) }
Result<void> FakeShell::unminimize_window(std::string_view label) { WITH_WINDOW(label, w.minimized = false) }
Result<void> FakeShell::set_window_title(std::string_view label, std::string_view title) {
  WITH_WINDOW(label, w.options.title = std::string(title))
}
Result<void> FakeShell::set_window_size(std::string_view label, int width, int height) {
  WITH_WINDOW(label, (w.width = width, w.height = height))
}
Result<void> FakeShell::center_window(std::string_view label) { WITH_WINDOW(label, w.centred = true) }
Result<void> FakeShell::set_always_on_top(std::string_view label, bool on_top) { WITH_WINDOW(label, w.on_top = on_top) }
Result<void> FakeShell::set_visible_on_all_workspaces(std::string_view label, bool on) {
  WITH_WINDOW(label, w.all_workspaces = on)
}
Result<void> FakeShell::set_focusable(std::string_view label, bool focusable) {
  WITH_WINDOW(label, w.focusable = focusable)
}
Result<void> FakeShell::set_window_position(std::string_view label, int x, int y) {
  WITH_WINDOW(label, w.position = std::pair(x, y))
}
#undef WITH_WINDOW

std::vector<shell::Monitor> FakeShell::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<std::pair<int, int>> FakeShell::pointer_position() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void FakeShell::set_monitors(std::vector<shell::Monitor> monitors, std::optional<std::pair<int, int>> pointer) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  pointer_ = pointer;
}

std::optional<shell::WindowBounds> FakeShell::window_bounds(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end() || !found->second.position) return std::nullopt;
  const auto& w = found->second;
  return shell::WindowBounds{w.position->first, w.position->second, w.width, w.height};
}

Result<void> FakeShell::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return missing(label);
  windows_.erase(found);
  return ok();
}

Result<void> FakeShell::emit(std::string_view event, std::string payload_json, std::optional<std::string_view> label) {
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(event), std::move(payload_json),
                      label ? std::optional<std::string>(std::string(*label)) : std::nullopt});
  return ok();
}

Result<void> FakeShell::set_tray(const shell::TrayModel& tray) {
  std::lock_guard lock(mutex_);
  tray_ = tray;
  return ok();
}

shell::TrayModel FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

Result<void> FakeShell::notify(const shell::Notification& notification) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(notification);
  return ok();
}

std::vector<shell::Notification> FakeShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

Result<void> FakeShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (fail_open_url) return fail(uncoded, *fail_open_url);
  opened_.emplace_back(url);
  return ok();
}

Result<void> FakeShell::enable_autostart() {
  std::lock_guard lock(mutex_);
  if (fail_autostart) return fail(uncoded, *fail_autostart);
  autostart_ = true;
  return ok();
}

Result<void> FakeShell::disable_autostart() {
  std::lock_guard lock(mutex_);
  if (fail_autostart) return fail(uncoded, *fail_autostart);
  autostart_ = false;
  return ok();
}

Result<bool> FakeShell::autostart_enabled() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}

FakeShell::Window FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? Window{} : found->second;
}

std::vector<FakeShell::Emitted> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<std::filesystem::path> FakeShell::open_file_dialog(const shell::FileFilter& filter) {
  std::lock_guard lock(mutex_);
  dialog_requests_.push_back({"", {filter}});
  return dialog_answer_;
}

std::optional<std::filesystem::path> FakeShell::save_file_dialog(std::string_view default_name,
                                                                 const std::vector<shell::FileFilter>& filters) {
  std::lock_guard lock(mutex_);
  dialog_requests_.push_back({std::string(default_name), filters});
  return dialog_answer_;
}

void FakeShell::answer_file_dialogs(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  dialog_answer_ = std::move(path);
}

std::vector<FakeShell::FileDialogRequest> FakeShell::file_dialog_requests() const {
  std::lock_guard lock(mutex_);
  return dialog_requests_;
}

}  // namespace corvalune::testing
