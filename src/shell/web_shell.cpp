/*
 * Presents the application's windows as browser pages. Windows, bridge connections, dialogs, tray
 * and notifications live in one locked ShellState, and a local WebServer carries the traffic with
 * the pages. create() binds the port and starts the server; run() then announces the address and
 * executes queued tasks on the calling thread until an exit code arrives. Calls from the
 * application change the state under its lock and send JSON frames to connected pages, while a
 * dialog blocks its caller on a future until it is answered or the shell ends. Shutdown has a
 * fixed order: the task queue closes, pending dialogs are released, then the server stops.
 */
#include "shell/web_shell.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/person_wait.h"
#include "base/text.h"
#include "base/write_all.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "shell/web_access.h"
#include "shell/web_page.h"
#include "shell/web_shell_impl.h"

namespace corvalune::shell {
namespace web {
namespace {

// The newest notifications the model keeps for readers.
constexpr std::size_t kKeptNotifications = 200;
constexpr std::string_view kNoPageForLink = "No Corvalune page is open to show the link in.";

std::string no_window(std::string_view label) {
  return fmt::format("no window labelled \"{}\"", label);
}

// A port number, 0 to 65535, and nothing else.
std::optional<std::uint16_t> port_number(std::string_view text) {
  // Wider than the result, so that the range check sees large numbers: "70000" parses as 70000 and
  // is refused, where a plain cast to 16 bits would give 4464.
  unsigned port = 0;
  // from_chars accepts neither leading spaces nor a sign for an unsigned type, and an empty text
  // is an error. Comparing `end` with the end of the text refuses trailing characters, so "80x"
  // fails although 80 was parsed.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The result 0 stands for "no port chosen", whether the variable is unset or holds "0";
// bind_server then tries the remembered port. A value that does not parse is an error, so a
// mistyped setting stops the launch instead of being ignored.
Result<std::uint16_t> configured_port(const base::Variable& web_port) {
  if (!base::is_set(web_port)) return 0;
  if (const auto port = port_number(*web_port)) return *port;
  return fail(fmt::format("CORVALUNE_WEB_PORT is not a port number: \"{}\"", *web_port));
}

// The port kept from an earlier launch, if the file holds one.
std::optional<std::uint16_t> remembered_port(const std::filesystem::path& file) {
  std::FILE* stream = std::fopen(file.c_str(), "r");
  if (!stream) return std::nullopt;
  // At most 15 bytes are read, enough for the five digits and newline that remember_port writes at
  // most. The text is passed on with its length, so a short read is handled too.
  char text[16] = {};
  const std::size_t read = std::fread(text, 1, sizeof(text) - 1, stream);
  std::fclose(stream);
  // port_number refuses trailing characters, so the newline at the end of the file has to be
  // trimmed first.
  const auto port = port_number(base::trim(std::string_view(text, read)));
  // A stored 0 counts as nothing kept: binding it would ask for a free port, not for the one used
  // before.
  return port && *port != 0 ? port : std::nullopt;
}

// Keeps the port for the next launch, readable by the user alone like the rest of the data folder; a
// folder not there (start-up never made it) or a failed write only means a free port next time.
void remember_port(const std::filesystem::path& file, std::uint16_t port) {
  // With the error_code overload, a path that cannot be examined counts as no folder instead of
  // throwing.
  std::error_code error;
  if (!std::filesystem::is_directory(file.parent_path(), error)) return;
  base::ignore_failure(base::write_file_atomically(file, fmt::format("{}\n", port), 0600),
                       "a port not kept only means a free port at the next launch");
}

// The server on the configured port; without one, on the port of the last launch when it is free, else
// on a free one.
Result<std::shared_ptr<WebServer>> bind_server(const ShellConfig& config, const WebShellOptions& options) {
  // A port given in the options wins over the environment and the remembered one, and a failure to
  // bind it is returned without trying another.
  if (options.port) return WebServer::bind(*options.port);
  const base::Variable port = config.process_environment().find("CORVALUNE_WEB_PORT");
  const std::uint16_t configured = TRY(configured_port(port));
  // A configured port is binding too: if it is taken, the launch fails. When no file is named to
  // remember a port in, `configured` may be 0 here, which asks for a free one.
  if (configured != 0 || config.web_port_file.empty()) return WebServer::bind(configured);
  if (const auto last = remembered_port(config.web_port_file)) {
    // The remembered port is only a preference. A failed bind, for example because another process
    // holds the port, is not returned; control falls through to a free port.
    if (auto server = WebServer::bind(*last)) return server;
  }
  return WebServer::bind(0);
}

}  // namespace

// --- MainQueue ---

Result<void> MainQueue::post(std::function<void()> task) {
  // Success means queued, not run: run() returns at an exit entry, and whatever still waits in the
  // queue is dropped by close().
  Entry entry{std::move(task), std::nullopt};
  if (entries_.try_send(entry) == base::ChannelSent::sent) return ok();
  if (entries_.poisoned()) return fail(entries_.poisoned_text());
  return fail("the shell's main loop has ended");
}

// The first code wins: after request_exit(1), a later request_exit(0) changes nothing. The code
// travels through the same queue as the tasks, so it takes effect when run() reaches it, not in
// the middle of a task.
void MainQueue::request_exit(int code) {
  if (exit_requested_.exchange(true)) return;
  Entry entry{nullptr, code};
  // Refused only once the loop has ended (or its lock has failed, which ended it too).
  entries_.try_send(entry);
}

int MainQueue::run() {
  // A poisoned queue ends the loop as a failure: its exit code cannot be read any more.
  constexpr int kFailedQueueExit = 1;
  for (;;) {
    Entry entry;
    // Anything but an item means that the queue is closed or poisoned. For a closed queue the
    // answer is the code stored by the exit entry, which lets a repeated run() return the same
    // result.
    if (entries_.receive(entry) != base::ChannelWait::item) {
      return entries_.poisoned() ? kFailedQueueExit : exit_code_.load();
    }
    if (entry.exit_code) {
      exit_code_.store(*entry.exit_code);
      return *entry.exit_code;
    }
    // An empty std::function can be posted as a task; it is skipped here, because calling it would
    // throw.
    if (entry.task) entry.task();
  }
}

void MainQueue::close() {
  // What was still queued is dropped here, outside the lock: a task's captures may post in their
  // destructors.
  entries_.close_and_take().clear();
}

// --- lookups ---

WindowModel* find_window(ShellState& state, std::string_view label) {
  // Windows are keyed by id, so a label needs a scan. The pointer refers into the locked state:
  // use it only while the lock is held and before the window is erased.
  for (auto& [id, window] : state.windows) {
    if (window.options.label == label) return &window;
  }
  return nullptr;
}

// The mutable overload only reads the state, so the cast changes nothing, and the result is const
// again.
const WindowModel* find_window(const ShellState& state, std::string_view label) {
  return find_window(const_cast<ShellState&>(state), label);
}

// emit() puts the name into its JSON frame without escaping. The characters allowed here leave out
// quotes, backslashes and control characters, so a name that passes cannot break the frame.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '-' && c != '/' && c != ':' && c != '_' && c != '.') return false;
  }
  return true;
}

// --- WebShell ---

WebShell::WebShell(ShellConfig config, WebShellOptions options, std::string token,
                   std::shared_ptr<WebServer> server)
    : config_(std::move(config)),
      options_(std::move(options)),
      token_(std::move(token)),
      port_(server->port()),
      server_(std::move(server)) {}

Result<std::unique_ptr<WebShell>> WebShell::create(ShellConfig config, WebShellOptions options) {
  if (bridge_script(config.page_scripts).text.empty())
    return fail("the web shell's start-up script is missing");
  auto server = TRY(bind_server(config, options));
  auto token = TRY(random_hex(32));
  std::unique_ptr<WebShell> shell(
      new WebShell(std::move(config), std::move(options), std::move(token), server));
  // The main window is added before the server starts, so the first request already finds it. An
  // empty label means that no window is created here.
  if (!shell->config_.main_window.label.empty()) TRY(shell->create_window(shell->config_.main_window));
  // The hooks keep this raw pointer. It stays valid when the unique_ptr is moved, since the object
  // itself does not move, and the destructor stops the server before the members are destroyed.
  WebShell* self = shell.get();
  TRY(server->start(ServerHooks{
      .route = [self](const HttpRequest& request) { return self->route(request); },
      .authenticated = [self](const HttpRequest& request) { return self->authenticated(request); },
      .on_open = [self](ConnectionId id, const std::string& window) { return self->on_open(id, window); },
      .on_message = [self](ConnectionId id, std::string text) { self->on_message(id, std::move(text)); },
      .on_close = [self](ConnectionId id) { self->on_close(id); },
  }));
  return shell;
}

// Repeats the shutdown steps of run() for a shell that was never run. After a normal run they do
// nothing more: the dialogs are already cleared and stop() may be called twice.
WebShell::~WebShell() {
  main_.close();
  release_dialogs();
  server_->stop();
}

// The result holds the launch token in its query, so handle it like a password.
std::string WebShell::address() const {
  return fmt::format("{}/?token={}", shell_origin(port_), token_);
}

int WebShell::run() {
  // A repeated call skips the announcement, both application events and the shutdown steps. Once
  // the queue is closed it just returns the stored exit code.
  if (ran_.exchange(true)) return main_.run();
  if (options_.on_serving) {
    options_.on_serving(address());
  } else if (auto printed = print_page_address(address()); !printed) {
    // Nobody can open pages whose address was never seen: the launch fails rather than serve unseen.
    fmt::print(stderr, "[corvalune] the address of the pages could not be written on standard output: {}\n",
               printed.error().text());
    // This only queues the exit. The ready and exit events are still delivered below, so the
    // handler sees both, and the failure code keeps the port from being remembered.
    request_exit(EXIT_FAILURE);
  }
  // Runs the handler directly on this thread; tasks posted earlier wait until it returns.
  deliver_app_event(AppEvent::Kind::ready);
  const int code = main_.run();
  // Kept only after a run that ended well: start-up has made the data folder by then, and a start-up
  // that stopped (a newer database, say) leaves the data folder exactly as it found it.
  if (code == 0 && !config_.web_port_file.empty()) remember_port(config_.web_port_file, port_);
  // From here on nothing more runs on the main thread; dialogs are answered "cancelled" so workers
  // blocked in them can finish before the application joins them in its exit handler.
  main_.close();
  release_dialogs();
  deliver_app_event(AppEvent::Kind::exit);
  // The server keeps running while the exit handler works and is stopped only afterwards.
  server_->stop();
  return code;
}

void WebShell::deliver_app_event(AppEvent::Kind kind) {
  if (!config_.on_app_event) return;
  AppEvent event;
  event.kind = kind;
  config_.on_app_event(event);
}

void WebShell::request_exit(int code) {
  main_.request_exit(code);
}

Result<void> WebShell::post_to_main(std::function<void()> task) {
  return main_.post(std::move(task));
}

// --- windows ---

Result<void> WebShell::create_window(const WindowOptions& options) {
  if (options.label.empty()) return fail("a window needs a label");
  WindowModel window{
      .id = TRY(random_hex(16)), .options = options, .visible = options.visible, .focused = false};
  while (window.options.page.starts_with('/')) window.options.page.erase(0, 1);
  // Leading slashes were stripped above, so "//app/main.html" becomes "app/main.html", while "/"
  // ends up empty and gets the default page.
  if (window.options.page.empty()) window.options.page = "index.html";
  const bool created = state_.with_locked([&](ShellState& state) {
    // The check and the insertion share one locked section; otherwise two threads could both find
    // the label unused and both add a window.
    if (find_window(state, options.label)) return false;
    // A window created hidden does not take the focus even if its options ask for it, and the
    // others then keep theirs.
    if (options.focused && options.visible) {
      for (auto& [id, other] : state.windows) other.focused = false;
      window.focused = true;
    }
    state.windows.emplace(window.id, window);
    return true;
  });
  if (!created) return fail(fmt::format("a window labelled \"{}\" already exists", options.label));
  return ok();
}

bool WebShell::has_window(std::string_view label) const {
  return state_
      .with_locked_const([&](const ShellState& state) { return find_window(state, label) != nullptr; });
}

bool WebShell::is_visible(std::string_view label) const {
  return state_
      .with_locked_const([&](const ShellState& state) {
        const auto* window = find_window(state, label);
        return window && window->visible;
      });
}

// `change` runs while the state is locked, so it should touch only the model handed to it. For an
// unknown label it is not called and the result is a failure.
Result<void> WebShell::update_window(std::string_view label,
                                     const std::function<void(WindowModel&)>& change) {
  const bool found = state_.with_locked([&](ShellState& state) {
    auto* window = find_window(state, label);
    if (!window) return false;
    change(*window);
    return true;
  });
  if (!found) return fail(no_window(label));
  return ok();
}

Result<void> WebShell::show_window(std::string_view label) {
  return update_window(label, [](WindowModel& window) { window.visible = true; });
}

Result<void> WebShell::hide_window(std::string_view label) {
  // A hidden window gives up the focus as well, and no other window receives it in its place.
  return update_window(label, [](WindowModel& window) {
    window.visible = false;
    window.focused = false;
  });
}

Result<void> WebShell::focus_window(std::string_view label) {
  const bool found = state_.with_locked([&](ShellState& state) {
    // The lookup comes before the focus is cleared, so an unknown label leaves the focused window
    // as it was.
    auto* target = find_window(state, label);
    if (!target) return false;
    for (auto& [id, window] : state.windows) window.focused = false;
    target->focused = true;
    return true;
  });
  if (!found) return fail(no_window(label));
  // Sent after the locked section, because emit() takes the same lock. The payload is the JSON
  // text null, and only subscribed pages of this window receive it.
  return emit(kWindowFocusEvent, "null", label);
}

Result<void> WebShell::unminimize_window(std::string_view label) {
  // The empty change leaves the model alone, but the call still fails for an unknown label. The
  // other operations without a browser counterpart work the same way.
  return update_window(label, [](WindowModel&) {});
}

Result<void> WebShell::close_window(std::string_view label) {
  // An empty optional means an unknown label, while an empty vector means a window without open
  // pages, which still closes successfully.
  auto closing = state_.with_locked([&](ShellState& state) -> std::optional<std::vector<ConnectionId>> {
    auto* window = find_window(state, label);
    if (!window) return std::nullopt;
    std::vector<ConnectionId> connections;
    for (auto it = state.connections.begin(); it != state.connections.end();) {
      if (it->second.window_id == window->id) {
        connections.push_back(it->first);
        // With the entry gone from the state, emit() and open_url() can no longer choose this
        // connection, even before the server has closed it.
        it = state.connections.erase(it);
      } else {
        ++it;
      }
    }
    state.windows.erase(window->id);
    return connections;
  });
  if (!closing) return fail(no_window(label));
  // Works on the copied ids after the lock is released.
  for (ConnectionId connection : *closing) server_->close(connection, WebServer::kWindowClosed);
  deliver_window_event(WindowEvent::Kind::destroyed, std::string(label));
  return ok();
}

Result<void> WebShell::set_window_title(std::string_view label, std::string_view title) {
  return update_window(label, [&](WindowModel& window) { window.options.title = std::string(title); });
}

Result<void> WebShell::set_window_size(std::string_view label, int width, int height) {
  if (width <= 0 || height <= 0) return fail("a window size must be positive");
  return update_window(label, [&](WindowModel& window) {
    window.options.width = width;
    window.options.height = height;
  });
}

Result<void> WebShell::set_window_position(std::string_view label, int, int) {
  // A browser tab has no position of its own.
  return update_window(label, [](WindowModel&) {});
}

Result<void> WebShell::center_window(std::string_view label) {
  return update_window(label, [](WindowModel&) {});
}

Result<void> WebShell::set_always_on_top(std::string_view label, bool on_top) {
  return update_window(label, [&](WindowModel& window) { window.options.always_on_top = on_top; });
}

void WebShell::deliver_window_event(WindowEvent::Kind kind, std::string label) {
  if (!config_.on_window_event) return;
  // The handler runs on the main thread, not on the caller's. The task owns its copy of the label,
  // because it may run long after the caller's text is gone.
  auto posted = post_to_main([this, kind, label = std::move(label)] {
    config_.on_window_event(WindowEvent{.kind = kind, .label = label});
  });
  base::ignore_failure(posted, "after exit nobody listens any more");
}

// --- events ---

Result<void> WebShell::emit(std::string_view event, std::string payload_json,
                            std::optional<std::string_view> label) {
  if (!valid_event_name(event)) return fail(fmt::format("invalid event name \"{}\"", event));
  // The payload is pasted into the frame as it stands, so it must be one complete JSON value.
  // Event "app/tick" with payload "3" gives {"event":"app/tick","payload":3}.
  if (!nlohmann::json::accept(payload_json)) return fail("the event payload is not valid JSON");
  const std::string frame = fmt::format(R"({{"event":"{}","payload":{}}})", event, payload_json);
  state_.with_locked([&](ShellState& state) {
    for (const auto& [connection, bridge] : state.connections) {
      if (label) {
        auto window = state.windows.find(bridge.window_id);
        // With a label given, a connection whose window is no longer in the state is passed over
        // like one of another window.
        if (window == state.windows.end() || window->second.options.label != *label) continue;
      }
      for (const auto& [id, name] : bridge.subscriptions) {
        if (name == event) {
          server_->send(connection, frame);
          // One frame per connection is enough, even if the page subscribed to the same name
          // several times.
          break;
        }
      }
    }
  });
  return ok();
}

// --- tray, notifications ---

Result<void> WebShell::set_tray(const TrayModel& tray) {
  state_.with_locked([&](ShellState& state) { state.tray = tray; });
  return ok();
}

TrayModel WebShell::tray() const {
  return state_.with_locked_const([](const ShellState& state) { return state.tray; });
}

Result<void> WebShell::notify(const Notification& notification) {
  state_.with_locked([&](ShellState& state) {
    // Numbers keep rising while old entries are dropped: the 201st notification pushes out the
    // first, yet no number is given twice.
    state.notifications.emplace_back(state.next_notification++, notification);
    while (state.notifications.size() > kKeptNotifications) state.notifications.pop_front();
  });
  return ok();
}

// --- dialogs ---

DialogAnswer WebShell::ask(PendingDialog dialog) {
  auto promise = std::make_shared<std::promise<DialogAnswer>>();
  // The future is taken before the dialog is published, since another thread may answer as soon as
  // the lock is released.
  auto answer = promise->get_future();
  const bool shown = state_
                         .with_locked([&](ShellState& state) {
                           // release_dialogs() sets this flag under the same lock, so a dialog is
                           // either refused here or answered there. Without the check, one added
                           // after the release would wait forever.
                           if (state.closed) return false;
                           dialog.id = state.next_dialog++;
                           dialog.answer = promise;
                           // The frame is built from the dialog, so its id must be set before this
                           // line.
                           dialog.shown_on = send_dialog_frames(state, dialog_frame(dialog));
                           state.dialogs.emplace(dialog.id, std::move(dialog));
                           return true;
                         });
  if (!shown) return std::nullopt;
  // The task waiting here may wait for as long as the person takes; the other tasks run meanwhile.
  const base::PersonWait waiting;
  // Blocks until answer_dialog() or release_dialogs() sets the promise. Called on the main thread,
  // it also holds back every task queued there.
  return answer.get();
}

bool WebShell::answer_dialog(std::uint64_t id, DialogAnswer answer) {
  return state_
      .with_locked([&](ShellState& state) {
        auto found = state.dialogs.find(id);
        // The first answer wins; a second one for the same id finds nothing and returns false.
        if (found == state.dialogs.end()) return false;
        PendingDialog dialog = std::move(found->second);
        state.dialogs.erase(found);
        static_cast<void>(send_dialog_frames(state, dialog_done_frame(id)));
        // A message has no path to return, so whatever the page sent along is discarded and the
        // waiting caller simply continues.
        dialog.answer->set_value(dialog.kind == PendingDialog::Kind::message ? std::nullopt
                                                                             : std::move(answer));
        return true;
      });
}

bool WebShell::ask_again_for_missing_file(std::uint64_t id, const std::filesystem::path& path) {
  std::error_code error;
  // The file system is examined before the lock is taken, so a slow disk does not hold up other
  // users of the state.
  if (std::filesystem::is_regular_file(path, error)) return false;
  return state_.with_locked([&](ShellState& state) {
    auto found = state.dialogs.find(id);
    if (found == state.dialogs.end() || found->second.kind != PendingDialog::Kind::open) return false;
    // The dialog keeps its id and its promise, so the caller in ask() goes on waiting while the
    // pages show the typed path again with the note.
    found->second.typed = path.string();
    found->second.note = std::string(kNoFileAtPathText);
    static_cast<void>(send_dialog_frames(state, dialog_frame(found->second)));
    return true;
  });
}

void WebShell::release_dialogs() {
  state_.with_locked([&](ShellState& state) {
    state.closed = true;
    for (auto& [id, dialog] : state.dialogs) dialog.answer->set_value(std::nullopt);
    // Clearing matters because run() and the destructor both come here: setting a promise a second
    // time would throw.
    state.dialogs.clear();
  });
}

// Where a typed path starts: the home folder the program entry read, when it is an absolute path.
std::string WebShell::home_folder() const {
  const base::Variable home = config_.process_environment().find("HOME");
  return home && home->starts_with('/') ? *home : std::string();
}

std::optional<std::filesystem::path> WebShell::open_file_dialog(const FileFilter& filter) {
  PendingDialog dialog;
  dialog.kind = PendingDialog::Kind::open;
  dialog.folder = home_folder();
  // A filter without extensions restricts nothing and is left out.
  if (!filter.extensions.empty()) dialog.filters.push_back(filter);
  return ask(std::move(dialog));
}

std::optional<std::filesystem::path> WebShell::save_file_dialog(std::string_view default_name,
                                                                const std::vector<FileFilter>& filters) {
  PendingDialog dialog;
  dialog.kind = PendingDialog::Kind::save;
  dialog.default_name = std::string(default_name);
  dialog.folder = home_folder();
  dialog.filters = filters;
  return ask(std::move(dialog));
}

void WebShell::message_dialog(std::string_view title, std::string_view message) {
  show_message_dialog(MessageDialog{.kind = MessageDialog::Kind::info,
                                    .title = std::string(title),
                                    .message = std::string(message),
                                    .button = {}});
}

void WebShell::show_message_dialog(const MessageDialog& message) {
  PendingDialog dialog;
  dialog.kind = PendingDialog::Kind::message;
  dialog.title = message.title;
  dialog.message = message.message;
  dialog.level = message.kind;
  dialog.button = message.button;
  // The answer is ignored, but the call still blocks until the message is dismissed or the shell
  // closes.
  ask(std::move(dialog));
}

// --- services of the platform layer ---

// Web addresses open in the browser of the page that asked (a new tab): this process may have no desktop
// to open them on, or run as a user whose browser should not be started from here. Anything else (a
// file) goes to the desktop's opener.
Result<void> WebShell::open_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    if (!config_.opener) return fail(std::string(kNoOpenerText));
    return config_.opener->open_url(url);
  }
  const std::string frame = base::json::to_compact_string(nlohmann::json{{"openUrl", std::string(url)}});
  auto sent = state_.with_locked([&](ShellState& state) -> bool {
    std::optional<ConnectionId> target;
    // The last caller may have disconnected since, so its id counts only while it is still among
    // the connections.
    if (state.last_caller && state.connections.contains(*state.last_caller)) target = state.last_caller;
    if (!target) {
      const WindowModel* main = find_window(state, config_.main_window.label);
      for (const auto& [connection, bridge] : state.connections) {
        // There is no early exit: if the main window has several pages, the last one visited by
        // the loop gets the link. If that window is gone, no page is chosen.
        if (main && bridge.window_id == main->id) target = connection;
      }
    }
    if (!target) return false;
    // Success from here on means that the frame was handed to the server, not that the page has
    // opened the link.
    server_->send(*target, frame);
    return true;
  });
  if (!sent) return fail(std::string(kNoPageForLink));
  return ok();
}

// A web address is known at once to have reached a page (or not); a file goes to the desktop's opener,
// which is given its look.
Result<void> WebShell::open_url_and_look(std::string_view url) {
  if (url.starts_with("https://") || url.starts_with("http://")) return open_url(url);
  if (!config_.opener) return fail(std::string(kNoOpenerText));
  const platform::Opened opened = TRY(config_.opener->open_url_and_look(url));
  if (opened == platform::Opened::no_program) return fail(std::string(kNothingOpenedText));
  return ok();
}

Result<void> WebShell::enable_autostart() {
  return platform::enable_autostart(config_.process_environment());
}

Result<void> WebShell::disable_autostart() {
  return platform::disable_autostart(config_.process_environment());
}

Result<bool> WebShell::autostart_enabled() const {
  return platform::autostart_enabled(config_.process_environment());
}

}  // namespace web

Result<void> print_page_address(std::string_view address) {
  // Nothing else of this process writes on standard output: what stdio holds goes first, then the line.
  if (std::fflush(stdout) != 0) return fail(base::errno_text(errno));
  // Writing to the descriptor directly reports a failure at once, which run() needs in order to
  // end the launch; through stdio it might surface only at a later flush.
  return base::write_all(STDOUT_FILENO, fmt::format("Corvalune UI: {}\n", address));
}

Result<std::unique_ptr<Shell>> make_web_shell(ShellConfig config) {
  return make_web_shell(std::move(config), WebShellOptions{});
}

Result<std::unique_ptr<Shell>> make_web_shell(ShellConfig config, WebShellOptions options) {
  // The shell made here already accepts connections, but tasks posted to it wait until run() is
  // called.
  auto shell = TRY(web::WebShell::create(std::move(config), std::move(options)));
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace corvalune::shell
