// End-to-end check of the GTK shell in a real window, run under an Xvfb of its own by ctest:
//   gtk_shell_host <screenshot.png>
// It opens the 880×680 main window on a test page served through the app scheme with a strict content
// security policy. The page's script (loaded from the origin, as the policy demands) calls commands
// through window.__CORVALUNE__, subscribes to an event and reports what it saw with the command "done".
// Then a worker thread looks at the window from outside (outside.h) while the main loop keeps running:
// title and size, a screenshot that is not one flat colour, a clicked link that goes to the default
// browser (an xdg-open of the test's) instead of the view, an address that xdg-open fails to open at once
// seen as not opened by the open that waits on it, a close request that only hides the window,
// a panel window opened and closed, a message and a save dialog answered with the keyboard, a tooltip
// that follows a title changed under the resting pointer, and the minimum size.
// Exit 0 when all holds, 1 on a failure (each printed), 77 when the tools or a display are missing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app_config/assets/asset_table.h"
#include "base/environment.h"
#include "command/call.h"
#include "outside.h"
#include "platform/opener.h"
#include "shell/gtk_shell.h"
#include "shell/open_link.h"

namespace {

using namespace std::chrono_literals;
using namespace corvalune::testing::outside;
using corvalune::shell::Shell;
using corvalune::shell::WindowEvent;

constexpr int kSkip = 77;
constexpr std::string_view kTitle = "Corvalune — Private on-device AI meeting assistant";
constexpr std::string_view kTitlePattern = "^Corvalune — Private on-device AI meeting assistant$";
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'none'";

// Coloured blocks, so the screenshot has something to show. The inline script must be blocked by the
// policy: if it runs, it reports itself.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test</title>
<link rel="stylesheet" href="/page.css">
<script>window.__CORVALUNE__.invoke('inline_script_ran', {});</script>
</head><body>
<h1>Corvalune shell test</h1>
<a href="https://example.com/help"><div class="block a"></div></a><div class="block b"></div>
<button id="tip" type="button" title="Record a meeting"><span>Record</span></button>
<script src="/page.js"></script>
</body></html>
)";

constexpr std::string_view kStyle = R"(body { background: #f4efe6; font: 20px sans-serif; margin: 24px; }
.block { width: 300px; height: 120px; margin: 12px 0; }
.a { background: #d9480f; } .b { background: #1c7ed6; }
#tip { position: fixed; left: 600px; top: 40px; width: 200px; height: 80px; }
)";

constexpr std::string_view kScript = R"((async () => {
  const api = window.__CORVALUNE__;
  const report = {};
  try {
    report.echo = await api.invoke('echo', { x: 1, text: 'ü\u2028"\'</script>' });
    report.asyncEcho = await api.invoke('async_echo', { y: [1, 2] });
    try { await api.invoke('forbidden', {}); report.refused = 'not refused'; } catch (e) { report.refused = e; }
    try { await api.invoke('unknown_command'); report.unknown = 'answered'; } catch (e) { report.unknown = e; }
    try { await api.invoke('coded'); report.coded = 'answered'; } catch (e) { report.coded = { ...e, text: String(e) }; }
    let resolveEvent;
    const event = new Promise((resolve) => { resolveEvent = resolve; });
    const unlisten = await api.listen('corvalune://ping', (e) => resolveEvent(e));
    await api.invoke('emit_ping');
    report.event = await event;
    await unlisten();
    report.frozen = Object.isFrozen(api);
    // A link the shell offers because nothing opened it is told back to the host.
    await api.listen('corvalune://browser-link', (e) => api.invoke('offered', e.payload));
    // The button turns into Stop while the pointer rests on it.
    await api.listen('corvalune://recording', () => {
      document.getElementById('tip').title = 'Stop and save the recording';
      document.querySelector('#tip span').textContent = 'Stop';
    });
  } catch (e) {
    report.error = String(e);
  }
  await api.invoke('done', report);
})();
)";

corvalune::shell::AssetResponse serve(std::string_view path) {
  corvalune::shell::AssetResponse response;
  if (path == "/" || path == "/index.html") {
    response.content_type = "text/html; charset=utf-8";
    response.body = kPage;
    response.content_security_policy = kPolicy;
  } else if (path == "/panel.html") {
    response.content_type = "text/html; charset=utf-8";
    response.body = "<!doctype html><html><body><p>Panel</p></body></html>";
    response.content_security_policy = kPolicy;
  } else if (path == "/page.js") {
    response.content_type = "text/javascript; charset=utf-8";
    response.body = kScript;
  } else if (path == "/page.css") {
    response.content_type = "text/css; charset=utf-8";
    response.body = kStyle;
  } else {
    response.status = 404;
    response.content_type = "text/plain";
  }
  return response;
}

// What the shell told the host, recorded on the main thread and awaited by the checker.
class Observed {
 public:
  void add_label(std::string label) {
    std::lock_guard lock(mutex_);
    labels_.push_back(std::move(label));
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  // The file the test's xdg-open writes each address it was given to, a line each.
  void set_opened_file(std::filesystem::path file) { opened_file_ = std::move(file); }
  bool wait_for_opened(std::string_view url) {
    return poll_until([&]() -> std::optional<bool> {
             std::ifstream opened(opened_file_);
             for (std::string line; std::getline(opened, line);) {
               if (line == url) return true;
             }
             return std::nullopt;
           })
        .has_value();
  }
  void add_offer(const std::string& payload_json) {
    std::lock_guard lock(mutex_);
    offers_.push_back(nlohmann::json::parse(payload_json, nullptr, false));
    changed_.notify_all();
  }
  bool wait_for_offer(const nlohmann::json& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] { return std::ranges::find(offers_, wanted) != offers_.end(); });
  }
  void add_window_event(const WindowEvent& event) {
    std::lock_guard lock(mutex_);
    window_events_.emplace_back(event.kind, event.label);
    changed_.notify_all();
  }
  bool wait_for_window_event(WindowEvent::Kind kind, std::string_view label) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] {
      return std::ranges::find(window_events_, std::pair{kind, std::string(label)}) != window_events_.end();
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> labels_;
  std::filesystem::path opened_file_;
  std::vector<std::pair<WindowEvent::Kind, std::string>> window_events_;
  std::vector<nlohmann::json> offers_;
};

// Compares what the page reported with what it should have seen.
void check_report(const nlohmann::json& report, std::vector<std::string>& failures) {
  auto expect = [&](const char* what, const nlohmann::json& wanted) {
    const auto actual = report.value(what, nlohmann::json());
    if (actual != wanted)
      failures.push_back(fmt::format("{}: got {}, wanted {}", what, actual.dump(), wanted.dump()));
  };
  expect("error", nlohmann::json());
  expect("echo", nlohmann::json{{"x", 1}, {"text", "ü\u2028\"'</script>"}});
  expect("asyncEcho", nlohmann::json{{"y", {1, 2}}});
  // A rejection is an object with the message; a failure a page acts on adds its code and the service's
  // words, and still reads as its message.
  expect("refused",
         nlohmann::json{{"code", "window_not_allowed"},
                        {"message", "Command forbidden not allowed by ACL"},
                        {"sentence", {{"args", {"forbidden"}}, {"key", "Command {0} not allowed by ACL"}}}});
  expect("unknown",
         nlohmann::json{{"code", "command_not_found"},
                        {"message", "Command unknown_command not found"},
                        {"sentence", {{"args", {"unknown_command"}}, {"key", "Command {0} not found"}}}});
  expect("coded", nlohmann::json{{"message", "slack_permission: missing chat:write"},
                                 {"code", "slack_permission"},
                                 {"detail", "missing chat:write"},
                                 {"text", "slack_permission: missing chat:write"}});
  expect("event", nlohmann::json{{"event", "corvalune://ping"}, {"payload", {{"n", 7}, {"label", "main"}}}});
  expect("frozen", true);
}

// Answers a dialog that `ask` opens on another thread by pressing `key` in the window named `pattern`.
template <class T>
std::optional<T> answer_dialog(const std::string& pattern, const std::string& key, std::function<T()> ask,
                               std::vector<std::string>& failures) {
  std::optional<T> answer;
  std::jthread asker([&] { answer = ask(); });
  const auto dialog = poll_until([&] { return find_window(pattern, true); });
  if (!dialog) {
    failures.push_back("no dialog window matching " + pattern);
    return std::nullopt;  // the asker gives up when the loop ends
  }
  if (!press_key(*dialog, key)) failures.push_back("could not press " + key + " in " + pattern);
  asker.join();
  return answer;
}

// The text of the tooltip on screen, read on the main thread; none while no tooltip shows.
std::optional<std::string> shown_tooltip(Shell& shell) {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  const auto posted = shell.post_to_main([answer] {
    std::optional<std::string> text;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item && !text; item = item->next) {
      GtkWidget* window = GTK_WIDGET(item->data);
      if (std::string_view(G_OBJECT_TYPE_NAME(window)) != "GtkTooltipWindow" ||
          !gtk_widget_get_visible(window))
        continue;
      std::vector<GtkWidget*> pending{window};
      while (!pending.empty() && !text) {
        GtkWidget* widget = pending.back();
        pending.pop_back();
        if (GTK_IS_LABEL(widget) && *gtk_label_get_text(GTK_LABEL(widget)) != '\0') {
          text = gtk_label_get_text(GTK_LABEL(widget));
        } else if (GTK_IS_CONTAINER(widget)) {
          GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
          for (GList* child = children; child; child = child->next)
            pending.push_back(GTK_WIDGET(child->data));
          g_list_free(children);
        }
      }
    }
    g_list_free(windows);
    answer->set_value(text);
  });
  if (!posted || future.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The checks made from outside the process, on a worker thread while the main loop keeps running.
void check_from_outside(Shell& shell, Observed& observed, const std::string& screenshot,
                        std::vector<std::string>& failures) {
  const auto window = poll_until([&] { return find_window(std::string(kTitlePattern)); });
  if (!window) {
    failures.push_back("no window with the main title was found");
    return;
  }
  if (window_name(*window) != std::string(kTitle)) failures.push_back("the window title differs");
  const auto expect_size = [&](std::pair<int, int> wanted) {
    if (!poll_until([&] { return window_size(*window) == wanted ? std::optional(true) : std::nullopt; })) {
      const auto actual = window_size(*window).value_or(std::pair{-1, -1});
      failures.push_back(fmt::format("the window is {}x{}, not {}x{}", actual.first, actual.second,
                                     wanted.first, wanted.second));
    }
  };
  expect_size({880, 680});

  // Painted: the capture holds more than one colour.
  if (!poll_until([&] {
        return capture_colours(*window, screenshot).value_or(0) > 1 ? std::optional(true) : std::nullopt;
      })) {
    failures.push_back("the screenshot is one flat colour (nothing painted)");
  }

  // A click on a web link leaves the page in place and hands the address to the default browser.
  auto clicked = run_tool({"xdotool", "mousemove", "--window", *window, "150", "160", "click", "1"});
  if (!clicked || clicked->status != 0 || !observed.wait_for_opened("https://example.com/help")) {
    failures.push_back("a clicked link did not reach the opener");
  }

  // The sign-ins' open waits on xdg-open: one that fails at once (no program for web addresses) is a
  // failure the caller sees, one that succeeds is an address opened.
  if (auto refused = shell.open_url_and_look("https://example.com/no-browser"); refused) {
    failures.push_back("an address xdg-open could not open counted as opened");
  } else if (refused.error().text() != corvalune::shell::kNothingOpenedText) {
    failures.push_back("an address xdg-open could not open failed with: " + refused.error().text());
  }
  if (auto opened = shell.open_url_and_look("https://example.com/opens"); !opened) {
    failures.push_back("an address xdg-open opened failed with: " + opened.error().text());
  }
  // Every address the application opens goes the same way: one that nothing opens is offered in the
  // main window, with its link; one that opens is not.
  using corvalune::shell::LinkOutcome;
  const std::string unopened = "https://example.com/no-browser/terms";
  if (corvalune::shell::open_link(shell, unopened) != LinkOutcome::offered ||
      !observed.wait_for_offer({{"url", unopened}, {"offered", true}})) {
    failures.push_back("an address nothing opened was not offered in the main window");
  }
  if (corvalune::shell::open_link(shell, "https://example.com/opens/terms") != LinkOutcome::opened)
    failures.push_back("an address xdg-open opened was offered as not opened");

  // A tooltip follows the title of the element under the resting pointer.
  const auto tooltip_is = [&](std::string_view wanted) {
    return poll_until([&] { return shown_tooltip(shell) == wanted ? std::optional(true) : std::nullopt; });
  };
  auto hovered = run_tool({"xdotool", "mousemove", "--window", *window, "700", "80"});
  if (!hovered || hovered->status != 0 || !tooltip_is("Record a meeting")) {
    failures.push_back(fmt::format("no tooltip \"Record a meeting\" over the button (shown: {})",
                                   shown_tooltip(shell).value_or("none")));
  } else {
    (void)shell.emit("corvalune://recording", "{}");
    if (!tooltip_is("Stop and save the recording")) {
      failures.push_back(fmt::format("the tooltip did not follow the new title (shown: {})",
                                     shown_tooltip(shell).value_or("none")));
    }
  }
  (void)run_tool({"xdotool", "mousemove", "--window", *window, "10", "670"});

  // A close request reaches the application, which hides the main window; the window lives on.
  if (!request_close(*window) ||
      !observed.wait_for_window_event(WindowEvent::Kind::close_requested, "main")) {
    failures.push_back("the close request was not reported");
  }
  if (!poll_until([&] {
        return find_window(std::string(kTitlePattern), true) ? std::nullopt : std::optional(true);
      }) ||
      shell.is_visible("main") || !shell.has_window("main")) {
    failures.push_back("after the close request the main window is not hidden and kept");
  }
  (void)shell.show_window("main");
  if (!poll_until([&] { return find_window(std::string(kTitlePattern), true); }) ||
      !shell.is_visible("main")) {
    failures.push_back("the main window did not show again");
  }

  // A panel window comes and goes on demand; closing it destroys it.
  corvalune::shell::WindowOptions panel;
  panel.label = "panel";
  panel.page = "panel.html?key=1";
  panel.title = "Panel";
  panel.width = 400;
  panel.height = 108;
  panel.resizable = false;
  panel.decorations = false;
  (void)shell.create_window(panel);
  const auto panel_window = poll_until([&] { return find_window("^Panel$", true); });
  if (!panel_window || !shell.has_window("panel")) failures.push_back("the panel window did not open");
  if (panel_window && !poll_until([&] {
        return window_size(*panel_window) == std::pair{400, 108} ? std::optional(true) : std::nullopt;
      })) {
    failures.push_back("the panel is not 400x108");
  }
  (void)shell.close_window("panel");
  // The X server drops the window a moment after the toolkit has destroyed it: wait for that too.
  if (!observed.wait_for_window_event(WindowEvent::Kind::destroyed, "panel") || shell.has_window("panel") ||
      !poll_until([&] { return find_window("^Panel$") ? std::nullopt : std::optional(true); })) {
    failures.push_back("the panel window was not destroyed");
  }

  // Dialogs run on the main thread while this worker waits for the answer.
  const auto dismissed = answer_dialog<bool>(
      "^Corvalune$", "Return",
      [&] {
        shell.message_dialog("Shell test", "Press OK to go on.");
        return true;
      },
      failures);
  if (!dismissed) failures.push_back("the message dialog did not return");
  const auto saved = answer_dialog<std::optional<std::filesystem::path>>(
      "^Save File$", "Return",
      [&] {
        return shell.save_file_dialog("corvalune-shell-test.txt", {{"Text", {"txt"}}});
      },
      failures);
  if (!saved || !*saved || (*saved)->filename() != "corvalune-shell-test.txt") {
    failures.push_back("the save dialog did not answer with its default name");
  }

  // Without a notification server the answer is an error text, not a crash or a hang.
  corvalune::shell::Notification note;
  note.title = "Corvalune";
  note.body = "Shell test";
  if (auto shown = shell.notify(note); !shown && shown.error().text().empty()) {
    failures.push_back("a failed notification has no error text");
  }

  // The minimum inner size holds when the application asks for less.
  (void)shell.set_window_size("main", 100, 100);
  expect_size({320, 240});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: gtk_shell_host <screenshot.png>\n");
    return 2;
  }
  const std::string screenshot = argv[1];

  Shell* shell_ptr = nullptr;
  Observed observed;
  std::atomic<bool> inline_script_ran{false};
  std::optional<std::jthread> checker;
  std::vector<std::jthread> workers;

  corvalune::shell::ShellConfig config;
  config.main_window.label = "main";
  config.main_window.title = std::string(kTitle);
  config.main_window.min_width = 320;
  config.main_window.min_height = 240;
  config.is_allowed = [](std::string_view command, std::string_view label) {
    return label == "main" && command != "forbidden";
  };
  config.serve_asset = serve;
  config.page_scripts = corvalune::app_config::shell_scripts();
  config.on_window_event = [&](const WindowEvent& event) {
    observed.add_window_event(event);
    if (event.kind == WindowEvent::Kind::close_requested) (void)shell_ptr->hide_window(event.label);
  };
  config.command_handler = [&](corvalune::command::CommandCall call) {
    observed.add_label(call.window_label);
    Shell& shell = *shell_ptr;
    if (call.name == "echo") {
      call.reply->resolve_json(call.args_json);
    } else if (call.name == "coded") {
      call.reply->reject(corvalune::command::CommandError("slack_permission", "slack_permission: missing chat:write",
                                                          "missing chat:write"));
    } else if (call.name == "async_echo") {
      // Answered from another thread, as asynchronous commands do.
      workers.emplace_back([call] { call.reply->resolve_json(call.args_json); });
    } else if (call.name == "emit_ping") {
      workers.emplace_back([&shell, label = call.window_label] {
        (void)shell.emit("corvalune://other", "{}");  // nobody listens: not delivered
        (void)shell.emit("corvalune://ping", fmt::format(R"({{"n":7,"label":"{}"}})", label));
      });
      call.reply->resolve_json("null");
    } else if (call.name == "offered") {
      observed.add_offer(call.args_json);
      call.reply->resolve_json("null");
    } else if (call.name == "inline_script_ran") {
      inline_script_ran = true;
      call.reply->resolve_json("null");
    } else if (call.name == "done") {
      call.reply->resolve_json("null");
      std::vector<std::string> failures;
      check_report(nlohmann::json::parse(call.args_json, nullptr, false), failures);
      if (inline_script_ran) failures.push_back("the inline script ran despite the content security policy");
      for (const auto& label : observed.labels()) {
        if (label != "main") failures.push_back("a call carried the label " + label);
      }
      // Asked on the main thread, a dialog refuses at once instead of waiting for itself.
      if (shell.open_file_dialog({"Text", {"txt"}}))
        failures.push_back("a dialog opened from the main thread");
      checker.emplace([&shell, &observed, &screenshot, failures]() mutable {
        check_from_outside(shell, observed, screenshot, failures);
        for (const auto& failure : failures) fmt::print(stderr, "FAILED: {}\n", failure);
        if (failures.empty()) fmt::print("gtk shell host: all checks passed; screenshot {}\n", screenshot);
        shell.request_exit(failures.empty() ? 0 : 1);
      });
    } else {
      return false;
    }
    return true;
  };
  config.on_app_event = [&](const corvalune::shell::AppEvent& event) {
    if (event.kind != corvalune::shell::AppEvent::Kind::ready) return;
    // No tray host runs under Xvfb: the application must go on regardless.
    corvalune::shell::TrayModel tray;
    tray.title = "Corvalune";
    for (const char* id : {"show", "", "quit"}) {
      corvalune::shell::TrayItem item;
      item.id = id;
      item.text = id;
      item.separator = item.id.empty();
      tray.items.push_back(item);
    }
    if (auto set = shell_ptr->set_tray(tray); !set) fmt::print(stderr, "tray: {}\n", set.error().text());
  };

  // The default browser: an xdg-open first on PATH that writes down each address and fails, as it does
  // where no program opens web addresses, for the ones that name no-browser.
  std::string tools_template =
      (std::filesystem::temp_directory_path() / "corvalune-gtk-opener-XXXXXX").string();
  if (!::mkdtemp(tools_template.data())) {
    fmt::print(stderr, "FAILED: no temporary folder for the opener\n");
    return 1;
  }
  const std::filesystem::path tools = tools_template;
  observed.set_opened_file(tools / "opened");
  {
    std::ofstream script(tools / "xdg-open");
    script << "#!/bin/sh\necho \"$1\" >> '" << (tools / "opened").string()
           << "'\ncase \"$1\" in *no-browser*) exit 3;; esac\nexit 0\n";
  }
  std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (tools.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  const corvalune::base::Environment no_environment{};
  corvalune::platform::Opener opener(no_environment);
  config.opener = &opener;
  struct RemoveTools {
    std::filesystem::path folder;
    ~RemoveTools() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remove_tools{tools};
  auto shell = corvalune::shell::make_gtk_shell(std::move(config));
  if (!shell) {
    // Only a missing display is a skip: a module that did not load, or a shell it could not make, fails.
    if (shell.error().text().starts_with("no display")) {
      fmt::print("skipped: {}\n", shell.error().text());
      return kSkip;
    }
    fmt::print(stderr, "FAILED: {}\n", shell.error().text());
    return 1;
  }
  shell_ptr = shell->get();
  for (const char* tool : {"xdotool", "import", "identify"}) {
    if (!have_tool(tool)) {
      fmt::print("skipped: {} is not installed\n", tool);
      return kSkip;
    }
  }

  // A deadline for the whole run, so a page that never reports fails with a message instead of hanging.
  std::jthread watchdog([&](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    if (stop.stop_requested()) return;
    fmt::print(stderr, "FAILED: the checks did not finish within 120 s\n");
    shell_ptr->request_exit(1);
  });

  const int code = shell_ptr->run();
  watchdog.request_stop();
  watchdog.join();
  checker.reset();
  workers.clear();
  return code;
}
