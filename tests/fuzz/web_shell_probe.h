#pragma once
// A real web shell for the fuzz targets: bound to a free loopback port, its main loop running on a thread
// of its own, with the main window it opens itself and a second one. Commands are answered at once; every command name but
// "denied" is allowed. The probe reaches the shell's private hooks (it is the shell's friend).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/guarded.h"
#include "shell/web_page.h"
#include "shell/web_shell_impl.h"

namespace corvalune::shell::web {

struct WebShellProbe {
  std::unique_ptr<WebShell> shell;
  std::string main_id;
  std::string panel_id;

  static WebShellProbe& instance() {
    static WebShellProbe* probe = make();
    return *probe;
  }

  std::string token() const { return shell->token_; }
  std::uint16_t port() const { return shell->port_; }
  bool open(ConnectionId connection, const std::string& window_id) { return shell->on_open(connection, window_id); }
  void message(ConnectionId connection, std::string text) { shell->on_message(connection, std::move(text)); }
  void close(ConnectionId connection) { shell->on_close(connection); }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "web shell for fuzzing: %s\n", why.c_str());
    std::abort();
  }

  static WebShellProbe* make() {
    static constexpr ShellScript kScripts[] = {{kBridgeScriptName, "/* bridge */", "sha256-fuzz"}};
    ShellConfig config;
    config.main_window.label = "main";
    config.page_scripts = kScripts;
    config.is_allowed = [](std::string_view command, std::string_view) { return command != "denied"; };
    config.serve_asset = [](std::string_view path) {
      if (path == "/index.html") {
        return AssetResponse{200, "text/html", "<html><head></head><body>page</body></html>",
                             "default-src 'self'; script-src 'self'"};
      }
      return AssetResponse{404, "", "", ""};
    };
    config.command_handler = [](command::CommandCall call) {
      if (call.name == "fail") throw std::runtime_error("handler failed");
      call.reply->resolve_json(call.args_json);
      return call.name != "unhandled";
    };
    config.on_tray_item = [](std::string_view) {};
    auto* probe = new WebShellProbe();
    auto made = WebShell::create(std::move(config), WebShellOptions{.port = 0, .on_serving = [](std::string_view) {}});
    if (!made) fail(made.error().text());
    probe->shell = std::move(*made);
    WindowOptions panel;
    panel.label = "panel";
    if (auto created = probe->shell->create_window(panel); !created) fail(created.error().text());
    probe->shell->state_.with_locked([&](ShellState& state) {
      for (const auto& [id, window] : state.windows) {
        (window.options.label == "main" ? probe->main_id : probe->panel_id) = id;
      }
    });
    TrayModel tray;
    tray.items.push_back(TrayItem{.id = "show", .text = "Show"});
    (void)probe->shell->set_tray(tray);
    // The main loop runs for the life of the process, as in the application.
    std::thread([shell = probe->shell.get()] { shell->run(); }).detach();
    return probe;
  }
};

}  // namespace corvalune::shell::web
