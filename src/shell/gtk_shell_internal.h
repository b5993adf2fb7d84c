#pragma once
// Internals of the GTK backend shared by its source files (gtk_shell*.cpp). Only those files include the
// GTK and WebKit headers; the few C types named here are declared forward, so this header stays light.
//
// Threading: every GTK and WebKit call happens on the main thread (the one that created the shell and
// runs the loop). Shell methods called from another thread post their work there; the few facts other
// threads read (which windows exist and are visible, the tray model) are mirrored in Guarded values.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/guarded.h"
#include "base/result.h"
#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _AppIndicator AppIndicator;

namespace corvalune::shell::gtk {

// The origin every page is served from; the bridge answers only pages of this origin.
inline constexpr std::string_view kAppScheme = "corvalune";
inline constexpr std::string_view kAppOrigin = "corvalune://localhost";

// The shell's own window command, checked against the permission table like any other.
inline constexpr std::string_view kStartDraggingCommand = "plugin:window|start_dragging";
// The bridge's note (a member of a message without a call id) that a hovered element's title changed.
inline constexpr std::string_view kPointerTargetChanged = "pointerTargetChanged";

// The bridge script's name among the shell's start-up scripts of the asset table
// (src/shell/bootstrap/gtk-bridge.js).
inline constexpr std::string_view kBridgeScriptName = "gtk-bridge.js";

class GtkShell;

// One window and its web view. Owned by the shell; its address is the user data of its signals.
struct WindowEntry {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Counts page loads: an answer or event meant for an earlier page of this window is dropped.
  std::uint64_t generation = 0;
  // The page's event subscriptions: listener id (chosen by the page) to event name.
  std::map<std::uint64_t, std::string> subscriptions;
};

// Whether web pages should be composited through GL: not on a software renderer, where it costs memory
// and paints no smoother. Asked in a child process, so this one loads no GL driver to answer it.
bool gl_compositing_pays();

// Keeps EGL drivers out of this process for good (WebKit's own processes still get them). Called before
// anything here uses EGL, when the web views do not composite through GL.
void keep_gl_out_of_this_process();

// Runs `fn` with the environment variable `name` set to `value`, then puts back what it was (unset when it
// was not set), so processes started later inherit the environment as it was. Only while the process has
// one thread: another thread reading the environment meanwhile is unsound (see prepare_gtk_shell).
void with_variable(const char* name, const std::string& value, const std::function<void()>& fn);

// Queues `task` on the GTK main loop; callable from any thread, whether or not a shell exists.
void post_to_main_loop(std::function<void()> task);

// `text` as a JavaScript string literal (JSON string form, every non-ASCII character escaped), for
// scripts the shell evaluates in a page.
std::string js_string_literal(std::string_view text);

class GtkShell final : public Shell {
 public:
  // `gl_compositing`: whether the web views composite through GL (gl_compositing_pays).
  GtkShell(ShellConfig config, bool gl_compositing);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Set-up that may fail: the web context, its scheme and the main window.
  Result<void> start();

  // The Shell methods every backend implements.
#include "shell/backend_methods.inc"

  Result<void> set_visible_on_all_workspaces(std::string_view label, bool visible) override;
  Result<void> set_focusable(std::string_view label, bool focusable) override;
  // In logical pixels, like window sizes and positions.
  std::vector<Monitor> monitors() const override;
  std::optional<std::pair<int, int>> pointer_position() const override;
  std::optional<WindowBounds> window_bounds(std::string_view label) const override;
  Result<bool> request_notification_permission() override;


  std::string_view backend_name() const override { return "gtk"; }

  // ---- used by the signal handlers of the backend's source files (main thread only) ----
  const ShellConfig& config() const { return config_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  WindowEntry* find_window(std::string_view label);
  // A weak handle for work that may outlive the shell: locks to the shell while it exists.
  std::weak_ptr<GtkShell*> lifeline() const { return lifeline_; }

  // gtk_shell_view.cpp: the web context with the app scheme, one view per window, the bridge.
  Result<void> create_web_context();
  void release_web_context();
  WebKitWebView* create_web_view(WindowEntry& entry, bool transparent);
  void load_page(WindowEntry& entry, std::string_view page);
  void handle_page_message(WindowEntry& entry, std::string_view message);
  void deliver_reply(std::string_view label, std::uint64_t generation, std::uint64_t id,
                     const command::Reply::Answer& answer);
  void deliver_event(std::string_view event, std::string_view payload_json,
                     std::optional<std::string_view> label);
  void page_load_started(WindowEntry& entry);

  // gtk_shell.cpp: window life cycle.
  void window_close_requested(WindowEntry& entry);
  void window_destroyed(WindowEntry& entry);
  void window_focus_changed(WindowEntry& entry, bool focused);
  void window_visibility_changed(WindowEntry& entry, bool visible);

  // gtk_shell_tray.cpp
  void apply_tray();
  void tray_item_activated(std::string_view id);
  void release_tray();

 private:
  // Runs `operation` now on the main thread, or posts it there (answering ok at once) from another thread.
  Result<void> on_main(std::function<Result<void>(GtkShell&)> operation);
  Result<void> with_window(std::string_view label,
                           const std::function<Result<void>(WindowEntry&)>& operation);
  Result<void> create_window_now(const WindowOptions& options);
  void apply_default_icon();
  // Answers `query` from the main thread (at once when called there); `fallback` when it cannot.
  template <class T>
  T ask_main(T fallback, std::function<T()> query) const;
  void deliver_app_event(AppEvent event);

  ShellConfig config_;
  std::thread::id main_thread_;
  std::shared_ptr<GtkShell*> lifeline_;

  bool gl_compositing_ = true;
  WebKitWebContext* context_ = nullptr;
  std::string bridge_script_;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;  // main thread only
  base::Guarded<std::map<std::string, bool, std::less<>>> visibility_;        // label -> visible

  base::Guarded<TrayModel> tray_model_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  bool tray_unavailable_ = false;  // main thread only: no session bus, told once

  bool exit_requested_ = false;  // main thread only
  int exit_code_ = 0;
  // Set once the loop has ended: posts fail and waiting dialog callers give up.
  std::shared_ptr<std::atomic<bool>> loop_ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvalune::shell::gtk
