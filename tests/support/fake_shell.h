#pragma once
// An in-memory shell for tests of application code: windows, events, tray, notifications, opened
// addresses and the start-at-login flag are recorded; posted tasks run when the test drains them.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace corvalune::testing {

class FakeShell : public shell::Shell {
 public:
  struct Window {
    shell::WindowOptions options;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    bool on_top = false;
    bool all_workspaces = false;
    int width = 0;
    int height = 0;
    bool centred = false;
    bool focusable = true;
    std::optional<std::pair<int, int>> position;
  };
  struct Emitted {
    std::string event;
    std::string payload;
    std::optional<std::string> label;
  };

  int run() override { return exit_code_.value_or(0); }
  void request_exit(int code) override { exit_code_ = code; }
  Result<void> post_to_main(std::function<void()> task) override;
  // Runs the posted tasks (and the tasks they post) on the calling thread.
  void drain();

  Result<void> create_window(const shell::WindowOptions& options) override;
  bool has_window(std::string_view label) const override;
  bool is_visible(std::string_view label) const override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> set_window_title(std::string_view label, std::string_view title) override;
  Result<void> set_window_size(std::string_view label, int width, int height) override;
  Result<void> set_window_position(std::string_view label, int x, int y) override;
  Result<void> center_window(std::string_view label) override;
  Result<void> set_always_on_top(std::string_view label, bool on_top) override;
  Result<void> set_visible_on_all_workspaces(std::string_view label, bool on) override;
  Result<void> set_focusable(std::string_view label, bool focusable) override;
  std::vector<shell::Monitor> monitors() const override;
  std::optional<std::pair<int, int>> pointer_position() const override;
  std::optional<shell::WindowBounds> window_bounds(std::string_view label) const override;

  Result<void> emit(std::string_view event, std::string payload_json,
                    std::optional<std::string_view> label) override;
  Result<void> set_tray(const shell::TrayModel& tray) override;
  shell::TrayModel tray() const override;
  Result<void> notify(const shell::Notification& notification) override;
  std::optional<std::filesystem::path> open_file_dialog(const shell::FileFilter& filter) override;
  std::optional<std::filesystem::path> save_file_dialog(std::string_view default_name,
                                                        const std::vector<shell::FileFilter>& filters) override;
  void message_dialog(std::string_view, std::string_view) override {}
  Result<void> open_url(std::string_view url) override;
  Result<void> enable_autostart() override;
  Result<void> disable_autostart() override;
  Result<bool> autostart_enabled() const override;
  std::string_view backend_name() const override { return "fake"; }

  // Inspection and failure injection.
  Window window(std::string_view label) const;
  std::vector<Emitted> emitted() const;
  std::vector<std::string> opened_urls() const;
  std::optional<int> exit_code() const { return exit_code_; }
  std::optional<std::string> fail_autostart;  // error text returned by enable/disable
  std::optional<std::string> fail_open_url;
  std::optional<std::string> fail_create_window;  // error text returned by create_window
  // The notifications shown, oldest first, with their answer callbacks.
  std::vector<shell::Notification> notifications() const;
  // The displays and pointer the placement code sees.
  void set_monitors(std::vector<shell::Monitor> monitors, std::optional<std::pair<int, int>> pointer);

  // File dialogs answer with the path set here (none: the user cancelled) and record each request.
  struct FileDialogRequest {
    std::string default_name;  // empty for the open dialog
    std::vector<shell::FileFilter> filters;
  };
  void answer_file_dialogs(std::optional<std::filesystem::path> path);
  std::vector<FileDialogRequest> file_dialog_requests() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::deque<std::function<void()>> tasks_;
  std::vector<Emitted> emitted_;
  std::vector<std::string> opened_;
  std::vector<shell::Notification> notifications_;
  shell::TrayModel tray_;
  bool autostart_ = false;
  std::optional<int> exit_code_;
  std::optional<std::filesystem::path> dialog_answer_;
  std::vector<FileDialogRequest> dialog_requests_;
  std::vector<shell::Monitor> monitors_;
  std::optional<std::pair<int, int>> pointer_;
};

}  // namespace corvalune::testing
