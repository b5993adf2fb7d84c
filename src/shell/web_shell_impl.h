#pragma once
// The web shell's inner parts, shared by its source files (web_shell.cpp: the Shell interface and the
// main loop; web_shell_bridge.cpp: bridge frames; web_shell_routes.cpp: HTTP requests). Not for use
// outside src/shell.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/guarded.h"
#include "base/result.h"
#include "command/call.h"
#include "shell/shell.h"
#include "shell/web_server.h"
#include "shell/web_shell.h"

namespace corvalune::shell::web {

// The main thread's task queue: tasks run in the order they were posted, on the thread that calls
// run(), until the exit request is reached. Once closed, posting fails and queued tasks are dropped.
// Senders wake the loop while still holding the channel's lock: once the loop has reached the exit
// request the shell (with this queue) may be destroyed.
class MainQueue {
 public:
  Result<void> post(std::function<void()> task);
  // Queues the end of the loop behind the tasks already posted; the first request's code wins.
  void request_exit(int code);
  // Runs tasks until the exit request; returns its code (at once when already closed).
  int run();
  void close();

 private:
  struct Entry {
    std::function<void()> task;
    std::optional<int> exit_code;
  };

  base::Channel<Entry> entries_;
  std::atomic<bool> exit_requested_{false};
  // The code of the exit request the loop reached, which a later run() answers at once.
  std::atomic<int> exit_code_{0};
};

struct WindowModel {
  std::string id;
  WindowOptions options;
  bool visible = true;
  bool focused = false;
};

struct BridgeConnection {
  std::string window_id;
  std::map<std::uint64_t, std::string> subscriptions;  // subscription id -> event name
};

using DialogAnswer = std::optional<std::filesystem::path>;

// Why an open dialog did not take the path typed into it.
inline constexpr std::string_view kNoFileAtPathText = "There is no file at this path.";

struct PendingDialog {
  enum class Kind { open, save, message };
  std::uint64_t id = 0;
  Kind kind = Kind::message;
  std::string title;
  std::string message;
  std::string default_name;
  std::string folder;  // file dialogs: where the path starts (the home folder), empty when unknown
  std::vector<FileFilter> filters;
  MessageDialog::Kind level = MessageDialog::Kind::info;  // message dialogs
  std::string button;                                     // message dialogs; empty: "OK"
  // An open dialog asked again: the path typed, and why it was not taken.
  std::string typed;
  std::string note;
  std::shared_ptr<std::promise<DialogAnswer>> answer;
  // The pages it was shown on that are still open: once the last of them goes, nobody can answer it.
  std::set<ConnectionId> shown_on;
};

struct ShellState {
  std::map<std::string, WindowModel> windows;  // by id
  std::map<ConnectionId, BridgeConnection> connections;
  std::uint64_t next_subscription = 1;
  TrayModel tray;
  // Shown notifications by id, oldest first; an answered one leaves the list.
  std::deque<std::pair<std::uint64_t, Notification>> notifications;
  std::uint64_t next_notification = 1;
  std::map<std::uint64_t, PendingDialog> dialogs;
  std::uint64_t next_dialog = 1;
  bool closed = false;  // exit reached: no new dialogs
  // The page that called a command last: the one that asked for an address to be opened.
  std::optional<ConnectionId> last_caller;
};

class WebShell final : public Shell {
 public:
  static Result<std::unique_ptr<WebShell>> create(ShellConfig config, WebShellOptions options);
  ~WebShell() override;

  // The Shell methods every backend implements.
#include "shell/backend_methods.inc"

  std::string_view backend_name() const override { return "web"; }
  std::optional<std::string> page_address() const override { return address(); }

 private:
  // The fuzz targets hand frames and requests to the hooks below without a browser in between.
  friend struct WebShellProbe;

  WebShell(ShellConfig config, WebShellOptions options, std::string token, std::shared_ptr<WebServer> server);

  // web_shell.cpp
  Result<void> update_window(std::string_view label, const std::function<void(WindowModel&)>& change);
  void deliver_app_event(AppEvent::Kind kind);
  void deliver_window_event(WindowEvent::Kind kind, std::string label);
  DialogAnswer ask(PendingDialog dialog);
  bool answer_dialog(std::uint64_t id, DialogAnswer answer);
  // An open dialog answered with a path to no file is shown again, saying so, as a desktop file
  // chooser never hands back a file that is not there.
  bool ask_again_for_missing_file(std::uint64_t id, const std::filesystem::path& path);
  void release_dialogs();
  std::string address() const;

  // web_shell_bridge.cpp
  bool on_open(ConnectionId connection, const std::string& window_id);
  void on_message(ConnectionId connection, std::string text);
  void on_dialog_answer(const std::string& label, const nlohmann::ordered_json& message,
                        const nlohmann::ordered_json& answer);
  void on_focus(const std::string& window_id, const std::string& label, bool focused);
  void on_call(ConnectionId connection, std::string_view text, const nlohmann::ordered_json& message,
               std::optional<std::string> args_text, const std::string& label);
  void listen(ConnectionId connection, const std::string& args_json, const std::string& id_json);
  void unlisten(ConnectionId connection, const std::string& args_json, const std::string& id_json);
  void post_call(ConnectionId connection, const std::string& id_json, command::CommandCall call);
  void refuse_frame(ConnectionId connection, std::string_view text, const std::string& reason);
  void on_close(ConnectionId connection);
  // Sends a dialog's frame to every main page; returns the pages it went to.
  std::set<ConnectionId> send_dialog_frames(ShellState& state, const std::string& frame);
  static std::string dialog_frame(const PendingDialog& dialog);
  std::string home_folder() const;
  static std::string dialog_done_frame(std::uint64_t id);

  // web_shell_routes.cpp
  Route route(const HttpRequest& request);
  bool authenticated(const HttpRequest& request) const;
  HttpResponse shell_endpoint(const HttpRequest& request, std::string_view path);

  ShellConfig config_;
  WebShellOptions options_;
  const std::string token_;
  const std::uint16_t port_;
  std::shared_ptr<WebServer> server_;
  base::Guarded<ShellState> state_;
  MainQueue main_;
  std::atomic<bool> ran_{false};
};

// Window lookups inside ShellState (callers hold the lock).
WindowModel* find_window(ShellState& state, std::string_view label);
const WindowModel* find_window(const ShellState& state, std::string_view label);

// Event names a page may subscribe to and the shell may send: letters, digits, "-", "/", ":", "_", ".".
bool valid_event_name(std::string_view name);

}  // namespace corvalune::shell::web
