// The GTK backend: construction, the main loop, and the life cycle and geometry of windows.

#include "shell/gtk_shell.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "shell/gtk_shell_internal.h"

namespace corvalune::shell {
namespace {

// What opening the display found: whether it opened, and whether the web views composite through GL.
struct OpenedDisplay {
  bool opened = false;
  bool gl_compositing = true;
};

// Opens the display once for the life of the process (GTK cannot close it again), first by
// prepare_gtk_shell while the process has one thread, else by the first shell.
const OpenedDisplay& open_display() {
  static const OpenedDisplay display = [] {
    // WebKit's system memory monitor in this process reads the machine's free memory every few seconds,
    // to tell the web processes to drop their caches when it runs short: a wake-up of an idle window
    // every few seconds. The pages are the application's own, cache nothing for going back and keep
    // little (see create_web_context), and each web process still watches its own use; the monitor is
    // left off unless the person running it set the variable themselves. Set here, before WebKit starts
    // and while the process has one thread (prepare_gtk_shell).
    ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    // Asked before GTK opens the display. Where the web views draw without GL, this process keeps GL out
    // altogether, GTK's included (GTK asks for it only while it opens the display): its own windows hold
    // nothing but the views, and the GL driver with its compiler would cost it about a quarter of its
    // memory. GDK_GL is set only while GTK opens the display, so WebKit's processes start without it.
    OpenedDisplay found;
    found.gl_compositing = gtk::gl_compositing_pays();
    if (found.gl_compositing) {
      found.opened = gtk_init_check(nullptr, nullptr) != FALSE;
      return found;
    }
    gtk::keep_gl_out_of_this_process();
    const char* kept = std::getenv("GDK_GL");
    gtk::with_variable("GDK_GL", kept ? std::string(kept) + ",disable" : "disable",
                       [&] { found.opened = gtk_init_check(nullptr, nullptr) != FALSE; });
    return found;
  }();
  return display;
}

Result<std::unique_ptr<Shell>> create_gtk_shell(ShellConfig config) {
  const OpenedDisplay& display = open_display();
  if (!display.opened) return fail("no display: GTK could not open one");
  const bool gl_compositing = display.gl_compositing;
  auto shell = std::make_unique<gtk::GtkShell>(std::move(config), gl_compositing);
  TRY(shell->start());
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace
}  // namespace corvalune::shell

// The module's exported symbols (see prepare_gtk_shell and make_gtk_shell).
extern "C" __attribute__((visibility("default"))) void corvalune_shell_gtk_prepare_v1() {
  static_assert(
      std::is_same_v<decltype(&corvalune_shell_gtk_prepare_v1), corvalune::shell::GtkShellModulePrepare>);
  corvalune::shell::open_display();
}

extern "C" __attribute__((visibility("default"))) void corvalune_shell_gtk_create_v1(
    std::size_t config_size, corvalune::shell::ShellConfig* config,
    corvalune::Result<std::unique_ptr<corvalune::shell::Shell>>* out) {
  static_assert(std::is_same_v<decltype(&corvalune_shell_gtk_create_v1), corvalune::shell::GtkShellModuleEntry>);
  if (config_size != sizeof(corvalune::shell::ShellConfig)) {
    *out = corvalune::fail("the GTK shell module comes from another build of the program");
    return;
  }
  *out = corvalune::shell::create_gtk_shell(std::move(*config));
}

namespace corvalune::shell {

namespace gtk {
namespace {

// A task handed to the main thread. GLib queues it under a lock of its own, which the thread sanitizer
// does not see; the task's own release and acquire make the handoff visible to it (and cost nothing
// beside the queue's lock).
struct Task {
  std::function<void()> run;
  std::atomic<bool> posted{false};

  // On the thread that posts it, once it is built.
  void publish() { posted.store(true, std::memory_order_release); }
  // On the main thread, before it is run or dropped.
  Task* receive() {
    (void)posted.load(std::memory_order_acquire);
    return this;
  }
};

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data)->receive();
  try {
    if (task->run) task->run();
  } catch (const base::PoisonedLock& poisoned) {
    fmt::print(stderr, "[corvalune] a main-thread task failed: {}\n", poisoned.what());
  } catch (...) {
    // A C frame is above us: nothing may leave through it.
    fmt::print(stderr, "[corvalune] a main-thread task failed\n");
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  delete static_cast<Task*>(data)->receive();
}

GtkWindow* as_window(GtkWidget* widget) {
  return GTK_WINDOW(widget);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->shell->window_close_requested(*entry);
  return TRUE;  // the application decides; the window stays
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->shell->window_destroyed(*entry);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->shell->window_focus_changed(*entry, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->shell->window_focus_changed(*entry, false);
  return FALSE;
}

void on_visible_changed(GObject* object, GParamSpec*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->shell->window_visibility_changed(*entry, gtk_widget_get_visible(GTK_WIDGET(object)));
}

AppEvent app_event(AppEvent::Kind kind) {
  AppEvent event;
  event.kind = kind;
  return event;
}

Result<void> check_size(int width, int height) {
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return fail("invalid window size");
  return ok();
}

}  // namespace

void post_to_main_loop(std::function<void()> task) {
  auto* posted = new Task{std::move(task)};
  posted->publish();
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, posted, delete_task);
}

GtkShell::GtkShell(ShellConfig config, bool gl_compositing)
    : config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      lifeline_(std::make_shared<GtkShell*>(this)),
      gl_compositing_(gl_compositing) {}

void GtkShell::apply_default_icon() {
  const int size = config_.window_icon_size;
  if (size <= 0 || config_.window_icon_rgba.size() != static_cast<std::size_t>(size) * size * 4) return;
  // The pixbuf copies the pixels, so the icon outlives nothing it points into.
  GBytes* bytes = g_bytes_new(config_.window_icon_rgba.data(), config_.window_icon_rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

GtkShell::~GtkShell() {
  lifeline_.reset();  // tasks still queued find no shell
  loop_ended_->store(true);
  base::wake_sleepers();  // a dialog's asker gives up
  release_tray();
  // Destroying a window calls window_destroyed, which erases it from the map.
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
  release_web_context();
}

Result<void> GtkShell::start() {
  TRY(create_web_context());
  apply_default_icon();
  if (!config_.main_window.label.empty()) TRY(create_window_now(config_.main_window));
  return ok();
}

// ---- main loop ----

int GtkShell::run() {
  if (!on_main_thread()) {
    fmt::print(stderr, "[corvalune] the shell's loop must run on the thread that created it\n");
    return 1;
  }
  if (exit_requested_) return exit_code_;
  post_to_main_loop([weak = lifeline()] {
    if (auto self = weak.lock()) (*self)->deliver_app_event(app_event(AppEvent::Kind::ready));
  });
  gtk_main();
  loop_ended_->store(true);
  base::wake_sleepers();  // a dialog's asker gives up
  return exit_code_;
}

void GtkShell::request_exit(int code) {
  if (!on_main_thread()) {
    post_to_main_loop([weak = lifeline(), code] {
      if (auto self = weak.lock()) (*self)->request_exit(code);
    });
    return;
  }
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  deliver_app_event(app_event(AppEvent::Kind::exit));
  if (gtk_main_level() > 0) gtk_main_quit();
}

Result<void> GtkShell::post_to_main(std::function<void()> task) {
  if (loop_ended_->load()) return fail("the main loop has ended");
  post_to_main_loop(std::move(task));
  return ok();
}

void GtkShell::deliver_app_event(AppEvent event) {
  if (config_.on_app_event) config_.on_app_event(event);
}

Result<void> GtkShell::on_main(std::function<Result<void>(GtkShell&)> operation) {
  if (on_main_thread()) return operation(*this);
  // From another thread the change happens shortly on the main thread; a failure there is logged.
  return post_to_main([weak = lifeline(), operation = std::move(operation)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto done = operation(**self); !done)
      fmt::print(stderr, "[corvalune] window operation failed: {}\n", done.error().text());
  });
}

// ---- windows ----

WindowEntry* GtkShell::find_window(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

Result<void> GtkShell::with_window(std::string_view label,
                                   const std::function<Result<void>(WindowEntry&)>& operation) {
  return on_main([label = std::string(label), operation](GtkShell& self) -> Result<void> {
    WindowEntry* entry = self.find_window(label);
    if (!entry) return fail(fmt::format("no window is labelled \"{}\"", label));
    return operation(*entry);
  });
}

Result<void> GtkShell::create_window(const WindowOptions& options) {
  return on_main([options](GtkShell& self) { return self.create_window_now(options); });
}

Result<void> GtkShell::create_window_now(const WindowOptions& options) {
  if (options.label.empty()) return fail("a window needs a label");
  if (find_window(options.label))
    return fail(fmt::format("a window labelled \"{}\" already exists", options.label));
  TRY(check_size(options.width, options.height));

  auto owned = std::make_unique<WindowEntry>();
  WindowEntry& entry = *owned;
  entry.shell = this;
  entry.label = options.label;
  entry.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = as_window(entry.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = std::max(options.min_width, 1);
    hints.min_height = std::max(options.min_height, 1);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, options.resizable);
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_keep_above(window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, options.skip_taskbar);
  gtk_window_set_focus_on_map(window, options.focused);
  if (options.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(entry.window))) {
      gtk_widget_set_visual(entry.window, visual);
      gtk_widget_set_app_paintable(entry.window, TRUE);
    }
  }

  entry.view = create_web_view(entry, options.transparent);
  if (!options.resizable) {
    // A fixed window takes its size from its content's request, not from the default size.
    gtk_widget_set_size_request(GTK_WIDGET(entry.view), options.width, options.height);
  }
  gtk_container_add(GTK_CONTAINER(entry.window), GTK_WIDGET(entry.view));
  gtk_widget_show(GTK_WIDGET(entry.view));

  g_signal_connect(entry.window, "delete-event", G_CALLBACK(on_delete_event), &entry);
  g_signal_connect(entry.window, "destroy", G_CALLBACK(on_destroy), &entry);
  g_signal_connect(entry.window, "focus-in-event", G_CALLBACK(on_focus_in), &entry);
  g_signal_connect(entry.window, "focus-out-event", G_CALLBACK(on_focus_out), &entry);
  g_signal_connect(entry.window, "notify::visible", G_CALLBACK(on_visible_changed), &entry);

  windows_.emplace(options.label, std::move(owned));
  visibility_.with_locked([&](auto& visible) { visible[options.label] = false; });
  load_page(entry, options.page);
  if (options.visible) {
    if (options.focused) {
      gtk_window_present(window);
    } else {
      gtk_widget_show(entry.window);
    }
  }
  return ok();
}

bool GtkShell::has_window(std::string_view label) const {
  return visibility_.with_locked_const([&](const auto& visible) { return visible.contains(label); });
}

bool GtkShell::is_visible(std::string_view label) const {
  return visibility_
      .with_locked_const([&](const auto& visible) {
        auto found = visible.find(label);
        return found != visible.end() && found->second;
      });
}

Result<void> GtkShell::show_window(std::string_view label) {
  return with_window(label, [](WindowEntry& entry) {
    gtk_widget_show(entry.window);
    return ok();
  });
}

Result<void> GtkShell::hide_window(std::string_view label) {
  return with_window(label, [](WindowEntry& entry) {
    gtk_widget_hide(entry.window);
    return ok();
  });
}

Result<void> GtkShell::focus_window(std::string_view label) {
  return with_window(label, [](WindowEntry& entry) {
    gtk_window_present(as_window(entry.window));
    return ok();
  });
}

Result<void> GtkShell::unminimize_window(std::string_view label) {
  return with_window(label, [](WindowEntry& entry) {
    gtk_window_deiconify(as_window(entry.window));
    return ok();
  });
}

Result<void> GtkShell::close_window(std::string_view label) {
  return with_window(label, [](WindowEntry& entry) {
    gtk_widget_destroy(entry.window);  // window_destroyed removes the entry
    return ok();
  });
}

Result<void> GtkShell::set_window_title(std::string_view label, std::string_view title) {
  return with_window(label, [title = std::string(title)](WindowEntry& entry) {
    gtk_window_set_title(as_window(entry.window), title.c_str());
    return ok();
  });
}

Result<void> GtkShell::set_window_size(std::string_view label, int width, int height) {
  TRY(check_size(width, height));
  return with_window(label, [width, height](WindowEntry& entry) {
    GtkWindow* window = as_window(entry.window);
    if (!gtk_window_get_resizable(window)) gtk_widget_set_size_request(GTK_WIDGET(entry.view), width, height);
    gtk_window_resize(window, width, height);
    return ok();
  });
}

Result<void> GtkShell::set_window_position(std::string_view label, int x, int y) {
  return with_window(label, [x, y](WindowEntry& entry) {
    gtk_window_move(as_window(entry.window), x, y);
    return ok();
  });
}

Result<void> GtkShell::center_window(std::string_view label) {
  return with_window(label, [](WindowEntry& entry) {
    GtkWindow* window = as_window(entry.window);
    GdkDisplay* display = gtk_widget_get_display(entry.window);
    GdkWindow* surface = gtk_widget_get_window(entry.window);
    GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_window(display, surface)
                                  : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
      return ok();
    }
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
    return ok();
  });
}

Result<void> GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  return with_window(label, [on_top](WindowEntry& entry) {
    gtk_window_set_keep_above(as_window(entry.window), on_top);
    return ok();
  });
}

Result<void> GtkShell::set_visible_on_all_workspaces(std::string_view label, bool visible) {
  return with_window(label, [visible](WindowEntry& entry) {
    if (visible) {
      gtk_window_stick(as_window(entry.window));
    } else {
      gtk_window_unstick(as_window(entry.window));
    }
    return ok();
  });
}

Result<void> GtkShell::set_focusable(std::string_view label, bool focusable) {
  return with_window(label, [focusable](WindowEntry& entry) {
    gtk_window_set_accept_focus(as_window(entry.window), focusable);
    gtk_window_set_focus_on_map(as_window(entry.window), focusable);
    return ok();
  });
}

std::vector<Monitor> GtkShell::monitors() const {
  return ask_main<std::vector<Monitor>>({}, [] {
    std::vector<Monitor> found;
    GdkDisplay* display = gdk_display_get_default();
    const int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      found.push_back(Monitor{.x = area.x,
                              .y = area.y,
                              .width = area.width,
                              .height = area.height,
                              .scale = static_cast<double>(gdk_monitor_get_scale_factor(monitor)),
                              .primary = gdk_monitor_is_primary(monitor) != FALSE});
    }
    return found;
  });
}

std::optional<std::pair<int, int>> GtkShell::pointer_position() const {
  return ask_main<std::optional<std::pair<int, int>>>(
      std::nullopt, []() -> std::optional<std::pair<int, int>> {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return std::nullopt;
        gint x = 0;
        gint y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return std::pair{x, y};
      });
}

std::optional<WindowBounds> GtkShell::window_bounds(std::string_view label) const {
  return ask_main<std::optional<WindowBounds>>(
      std::nullopt, [this, label = std::string(label)]() -> std::optional<WindowBounds> {
        auto found = windows_.find(label);
        if (found == windows_.end()) return std::nullopt;
        GtkWindow* window = as_window(found->second->window);
        WindowBounds bounds;
        gtk_window_get_position(window, &bounds.x, &bounds.y);
        gtk_window_get_size(window, &bounds.width, &bounds.height);
        return bounds;
      });
}

template <class T>
T GtkShell::ask_main(T fallback, std::function<T()> query) const {
  if (on_main_thread()) return query();
  // Another thread waits briefly for the main thread's answer; the main thread never waits for workers,
  // so the bound only matters while the loop is busy or gone.
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  if (loop_ended_->load()) return fallback;
  post_to_main_loop([answer, query = std::move(query)] { answer->set_value(query()); });
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return fallback;
  return future.get();
}

void GtkShell::window_close_requested(WindowEntry& entry) {
  if (config_.on_window_event) {
    config_.on_window_event(WindowEvent{.kind = WindowEvent::Kind::close_requested, .label = entry.label});
  }
}

void GtkShell::window_destroyed(WindowEntry& entry) {
  const std::string label = entry.label;
  if (entry.content) {
    g_signal_handlers_disconnect_by_data(entry.content, &entry);
    g_object_unref(entry.content);
    entry.content = nullptr;
  }
  g_signal_handlers_disconnect_by_data(entry.view, &entry);
  g_signal_handlers_disconnect_by_data(entry.window, &entry);
  visibility_.with_locked([&](auto& visible) { visible.erase(label); });
  windows_.erase(label);  // `entry` is gone from here on
  if (config_.on_window_event && lifeline_) {
    config_.on_window_event(WindowEvent{.kind = WindowEvent::Kind::destroyed, .label = label});
  }
}

void GtkShell::window_focus_changed(WindowEntry& entry, bool focused) {
  const std::string label = entry.label;  // the handler below may close the window
  if (config_.on_window_event) {
    config_.on_window_event(WindowEvent{
        .kind = focused ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused, .label = label});
  }
  // The page hears the same event as under the web backend.
  if (focused)
    base::ignore_failure(emit(kWindowFocusEvent, "null", label), "a page that is gone misses the event");
}

void GtkShell::window_visibility_changed(WindowEntry& entry, bool visible) {
  visibility_.with_locked([&](auto& all) { all[entry.label] = visible; });
}

// ---- operating-system services ----

Result<void> GtkShell::open_url(std::string_view url) {
  if (!config_.opener) return fail(std::string(kNoOpenerText));
  return config_.opener->open_url(url);
}

Result<void> GtkShell::open_url_and_look(std::string_view url) {
  if (!config_.opener) return fail(std::string(kNoOpenerText));
  const platform::Opened opened = TRY(config_.opener->open_url_and_look(url));
  if (opened == platform::Opened::no_program) return fail(std::string(kNothingOpenedText));
  return ok();
}
Result<void> GtkShell::enable_autostart() {
  return platform::enable_autostart(config_.process_environment());
}
Result<void> GtkShell::disable_autostart() {
  return platform::disable_autostart(config_.process_environment());
}
Result<bool> GtkShell::autostart_enabled() const {
  return platform::autostart_enabled(config_.process_environment());
}

}  // namespace gtk
}  // namespace corvalune::shell
