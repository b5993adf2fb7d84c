#pragma once
// The desktop web-view shell as the application sees it: windows with labels (one page each), the
// command bridge, events to pages, the tray, dialogs, notifications, the opener, start at login, and
// the main thread's event loop. Two backends implement it: `gtk` (GTK 3 + WebKitGTK, used when a
// display exists) and `web` (pages on 127.0.0.1 driven by a browser, used without a display).
//
// Pages see the same API in both, installed before any page script runs:
//   window.__CORVALUNE__ = { invoke(name, args) -> Promise<value>,
//                            listen(event, handler) -> Promise<unlisten> }
// A rejected invoke carries the error text as a plain string; a handler receives {event, payload}.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment_fwd.h"
#include "base/result.h"
#include "command/call.h"

namespace corvalune::platform {
class Opener;
}

namespace corvalune::shell {

// The event a page hears when its window comes to the front.
inline constexpr std::string_view kWindowFocusEvent = "shell://window-focus";
// The bridge commands a page subscribes and unsubscribes to events with; every backend answers them
// itself, checked against the permission table like any other command.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // page path in the asset table, may carry a query string
  std::string title;
  int width = 880;  // inner size in logical pixels
  int height = 680;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
  bool transparent = false;
};

// One page or file served to a web view from the asset table.
struct AssetResponse {
  int status = 200;  // 404 when nothing matched
  std::string content_type;
  std::string body;
  std::string content_security_policy;  // empty for non-page files
};

// Application-level events handed to the run-event handler.
struct AppEvent {
  enum class Kind { ready, reopen, opened_urls, exit_requested, exit };
  Kind kind = Kind::ready;
  bool any_window_visible = false;  // reopen
  std::vector<std::string> urls;    // opened_urls
};

// Window-level events handed to the window-event handler.
struct WindowEvent {
  enum class Kind { close_requested, focused, unfocused, destroyed };
  Kind kind = Kind::close_requested;
  std::string label;
};

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  bool checkable = false;  // a check item, shown ticked when `checked`
  bool checked = false;
};

struct TrayModel {
  std::string tooltip;
  std::string title;  // text beside the icon, where the platform shows one
  std::vector<TrayItem> items;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// A display, in physical pixels.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  bool primary = false;
};

// A window's place and size, in the same pixels as its monitor's.
struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A button of a desktop notification; `id` comes back in the answer.
struct NotificationAction {
  std::string id;
  std::string label;
};

// What became of a notification that asked for an answer: the id of the action pressed, this word for a
// press on the notification itself, or this one when the person closed it without an action.
inline constexpr std::string_view kNotificationClicked = "default";
inline constexpr std::string_view kNotificationClosed = "closed";

struct Notification {
  std::string title;
  std::string body;
  // Shown as buttons, with `on_answer` set, where the desktop's notification service offers them.
  std::vector<NotificationAction> actions;
  // Called at most once, on the main thread, with the answer above; none: nothing is waited for.
  std::function<void(std::string_view answer)> on_answer;
};

// A message dialog with a kind and a label of its own for its one button.
struct MessageDialog {
  enum class Kind { info, warning, error };
  Kind kind = Kind::info;
  std::string title;
  std::string message;
  std::string button;  // empty: the backend's usual "OK"
};

// One script the shell injects into every page before the page's own scripts run: it must inject exactly
// `text`, since `hash` (its CSP hash source) is what every page's policy allows.
// The application's one shell as the services that outlive assembly see it: set once, before the event
// loop starts and before any thread that reads it; never replaced.
class ShellRef;

struct ShellScript {
  std::string_view name;  // file name, e.g. "web-bridge.js"
  std::string_view text;
  std::string_view hash;
};

// Why a shell without an opener opens nothing.
inline constexpr std::string_view kNoOpenerText = "no program opens addresses here";
// Why open_url_and_look failed when the opener ended at once with a failure.
inline constexpr std::string_view kNothingOpenedText = "no program on this computer opens the address";

struct ShellConfig {
  std::string app_name = "Corvalune";
  WindowOptions main_window;
  // Every window's icon: square RGBA pixels, rows top to bottom; none keeps the desktop's default.
  std::span<const std::uint8_t> window_icon_rgba;
  int window_icon_size = 0;
  // The shell's per-command permission check, made before the command handler sees a call; a refused
  // call is answered "Command <name> not allowed by ACL".
  std::function<bool(std::string_view command, std::string_view window_label)> is_allowed;
  // Serves a page or file of the application's own origin (path with query and fragment removed).
  std::function<AssetResponse(std::string_view path)> serve_asset;
  // The start-up scripts of the application's asset table; the bridge script among them is required.
  std::span<const ShellScript> page_scripts;
  command::CommandHandler command_handler;
  std::function<void(const AppEvent&)> on_app_event;
  std::function<void(const WindowEvent&)> on_window_event;
  std::function<void(std::string_view item_id)> on_tray_item;
  // A second launch of the application asked this one to come forward.
  std::function<void()> on_second_instance;
  // The process environment: the web shell's port (CORVALUNE_WEB_PORT; absent or empty takes a free one),
  // the display variables (either set: the automatic choice tries the GTK shell first) and the folders of
  // the start-at-login entry. It outlives the shell; none reads as an environment without variables.
  const base::Environment* environment = nullptr;
  // Opens addresses in the user's programs (open_url, and links a person clicks in a GTK view); it
  // outlives the shell. None: nothing is opened (kNoOpenerText).
  platform::Opener* opener = nullptr;
  // Where the web shell keeps the port it served on, to take it again at the next launch when it is
  // free: the pages keep one origin, and with it what they remember in page storage. Empty: a free port
  // at each launch.
  std::filesystem::path web_port_file;

  // `*environment`, or an environment without variables when none is given.
  const base::Environment& process_environment() const;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling (main) thread until exit; returns the exit code.
  virtual int run() = 0;
  // Asks the event loop to end with `code` (the exit event is delivered first).
  virtual void request_exit(int code) = 0;
  // Runs `task` on the main thread; callable from any thread.
  virtual Result<void> post_to_main(std::function<void()> task) = 0;

  // Windows. Panel windows are created on demand; every operation is by label.
  virtual Result<void> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool is_visible(std::string_view label) const = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> close_window(std::string_view label) = 0;
  virtual Result<void> set_window_title(std::string_view label, std::string_view title) = 0;
  virtual Result<void> set_window_size(std::string_view label, int width, int height) = 0;
  virtual Result<void> set_window_position(std::string_view label, int x, int y) = 0;
  virtual Result<void> center_window(std::string_view label) = 0;
  virtual Result<void> set_always_on_top(std::string_view label, bool on_top) = 0;
  // Panel behaviour; backends without the notion accept and ignore them.
  virtual Result<void> set_visible_on_all_workspaces(std::string_view, bool) { return ok(); }
  virtual Result<void> set_focusable(std::string_view, bool) { return ok(); }
  // Displays and the pointer, for placing panels; empty/none when unknown.
  virtual std::vector<Monitor> monitors() const { return {}; }
  virtual std::optional<std::pair<int, int>> pointer_position() const { return std::nullopt; }
  virtual std::optional<WindowBounds> window_bounds(std::string_view) const { return std::nullopt; }

  // Events "corvalune://<topic>" (or a panel's plain name) with a JSON payload given as text; to one
  // window when `label` is set, else to all.
  virtual Result<void> emit(std::string_view event, std::string payload_json,
                            std::optional<std::string_view> label = std::nullopt) = 0;

  // Tray icon and menu. A missing tray host is not an error.
  virtual Result<void> set_tray(const TrayModel& tray) = 0;
  virtual TrayModel tray() const = 0;

  virtual Result<void> notify(const Notification& notification) = 0;
  // Whether notifications may be posted: granted when a notification service answers, or the
  // service's error. A backend whose notifications live in-process always grants.
  virtual Result<bool> request_notification_permission() { return true; }

  // Modal dialogs. They block the calling thread until answered, so call them from a worker thread.
  virtual std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter) = 0;
  virtual std::optional<std::filesystem::path> save_file_dialog(std::string_view default_name,
                                                                const std::vector<FileFilter>& filters) = 0;
  virtual void message_dialog(std::string_view title, std::string_view message) = 0;
  // The same with a kind and a button label; a backend without them shows the plain message dialog.
  virtual void show_message_dialog(const MessageDialog& dialog) {
    message_dialog(dialog.title, dialog.message);
  }

  // Opens an address or file with the user's default application.
  virtual Result<void> open_url(std::string_view url) = 0;
  // The same, and fails when nothing opened it: the desktop's opener is given a short look to fail at
  // once, as xdg-open does where no program opens the address. It may wait, so call it from a worker
  // thread. A backend that knows at once whether it opened the address answers as open_url does.
  virtual Result<void> open_url_and_look(std::string_view url) { return open_url(url); }

  // Start at login (an XDG autostart entry).
  virtual Result<void> enable_autostart() = 0;
  virtual Result<void> disable_autostart() = 0;
  virtual Result<bool> autostart_enabled() const = 0;

  virtual std::string_view backend_name() const = 0;
  // The address a browser opens the pages at (with its token), when they are served to a browser.
  virtual std::optional<std::string> page_address() const { return std::nullopt; }
};

enum class Backend { automatic, gtk, web };

// Picks `gtk` when a display can be opened (for `automatic`), else `web`.
Result<std::unique_ptr<Shell>> create_shell(Backend backend, ShellConfig config);
// Opens the display for a shell create_shell may make with GTK, while the process has one thread (see
// prepare_gtk_shell); nothing for a shell served to a browser.
void prepare_shell(Backend backend, const base::Environment& environment);

class ShellRef {
 public:
  void set(Shell* shell) { shell_ = shell; }
  Shell& operator()() const { return *shell_; }
  bool has() const { return shell_ != nullptr; }

 private:
  Shell* shell_ = nullptr;
};

}  // namespace corvalune::shell
