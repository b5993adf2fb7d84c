// The web shell with the real asset table and a few stand-in commands, for the browser tests in
// tests/e2e/. It prints the "Corvalune UI: <address>" line like the application and exits (code 0)
// when its standard input closes.
//
// Commands (the main window may call all of them; other windows none):
//   build_info                 {"version", "builtAt"}
//   test_emit {event, payload} emits `payload` as `event` to the calling window
//   test_dialog                asks for a file through the shell's dialog; answers the path or null
//   test_refuse                rejected with the code "slack_permission", its message and the service's words
//   anything else              rejected with "Unknown command"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include "app_config/assets/asset_table.h"
#include "app_config/assets/serve.h"
#include "app_config/context.h"
#include "base/environment.h"
#include "base/json.h"
#include "base/thread.h"
#include "command/call.h"
#include "shell/web_shell.h"

namespace {

using namespace corvalune;

// Worker threads for dialogs, which block their caller; joined before the host ends.
class Workers {
 public:
  void start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
  }
  void join_all() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    threads.clear();  // jthread joins on destruction
  }

 private:
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

bool handle(shell::Shell& shell, Workers& workers, command::CommandCall call) {
  if (call.name == "build_info") {
    call.reply->resolve_json(
        fmt::format(R"({{"version":"{}","builtAt":"2024-01-01T00:00:00Z"}})", app_config::kVersion));
  } else if (call.name == "test_emit") {
    auto args = base::json::parse(call.args_json);
    if (!args || !(*args)["event"].is_string()) {
      call.reply->reject(corvalune::uncoded, "test_emit needs an event name");
      return true;
    }
    auto sent = shell.emit((*args)["event"].get<std::string>(),
                           base::json::to_compact_string((*args)["payload"]), call.window_label);
    if (sent) {
      call.reply->resolve_json("null");
    } else {
      call.reply->reject(command::CommandError(sent.error()));
    }
  } else if (call.name == "test_dialog") {
    workers.start([&shell, reply = call.reply] {
      auto path = shell.open_file_dialog(shell::FileFilter{.name = "Text", .extensions = {"txt"}});
      reply->resolve_json(path ? base::json::to_compact_string(nlohmann::json(path->string())) : "null");
    });
  } else if (call.name == "test_refuse") {
    call.reply->reject(command::CommandError("slack_permission", "slack_permission: missing chat:write",
                                             "missing chat:write"));
  } else {
    call.reply->reject(corvalune::uncoded, "Unknown command");
  }
  return true;
}

}  // namespace

int main() {
  shell::ShellConfig config;
  config.main_window = app_config::build_context().main_window;
  config.is_allowed = [](std::string_view, std::string_view label) { return label == "main"; };
  config.page_scripts = app_config::shell_scripts();
  // Its home folder, where the file dialogs' paths start.
  base::Environment environment;
  if (const char* home = std::getenv("HOME")) environment.set("HOME", std::string(home));
  config.environment = &environment;
  // The shell adds its own WebSocket origin to connect-src; the loopback origin is not needed here.
  const std::string policy = app_config::content_security_policy(app_config::bridge_origins(std::nullopt));
  config.serve_asset = [policy](std::string_view path) { return app_config::serve_asset(path, policy); };

  Workers workers;
  shell::Shell* running = nullptr;
  config.command_handler = [&](command::CommandCall call) {
    return handle(*running, workers, std::move(call));
  };

  auto made = shell::make_web_shell(std::move(config));
  if (!made) {
    std::fprintf(stderr, "web_shell_host: %s\n", made.error().text().c_str());
    return 1;
  }
  running = made->get();

  // Ends the host when the test closes our standard input.
  base::NamedThread stdin_watch("host-stdin", [&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      if (poll(&input, 1, 200) <= 0) continue;
      char buffer[256];
      if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
    running->request_exit(0);
  });

  const int code = running->run();
  stdin_watch.request_stop();
  stdin_watch.join();
  workers.join_all();
  made->reset();
  return code;
}
