// Application assembly, in order: the single-instance guard, the data folder's lock, the components'
// objects (lib/startup.h), the command dispatcher behind its guard, the application context (built on a
// thread of its own), the shell, and the event loop. Everything that needs the database or threads of its
// own happens later, in the start-up sequence, once the event loop is ready.
//
// What lib joins, as it travels (src/README.md, "How things travel", follows each step by step): a page's
// request comes from the shell's bridge to the one handler installed here, passes the guard
// (lib/command_guard) and the dispatcher (lib/command_dispatch) and reaches the handler its module
// installed; a recording's events come from the capture service's reader thread (sidecar) to the store and
// to the followers each module subscribed from its own component; a Discover question is a page request
// whose run goes on in Discover's own worker. lib takes part in neither of the last two beyond starting
// and stopping the components that carry them.

#include "lib/assembly.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "app_config/assets/asset_table.h"
#include "app_config/assets/serve.h"
#include "app_config/assets/window_icon.h"
#include "app_config/context.h"
#include "app_window/component.h"
#include "app_window/windows.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/thread.h"
#include "lib/app_commands.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/command_registry.h"
#include "lib/component.h"
#include "lib/run_events.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "lib/task_runtime.h"
#include "lib/tray_menu.h"
#include "platform/app_paths.h"
#include "platform/data_folder_lock.h"
#include "platform/exit_signals.h"
#include "platform/opener.h"
#include "platform/single_instance.h"
#include "shell/web_shell.h"
#include "storage_startup/gate.h"
#include "store/store_handle.h"

namespace corvalune::lib {
namespace {

constexpr std::string_view kInstanceName = "digital.yorv.corvalune";

// The application context is built on a thread of its own, joined at once: nothing is left running,
// so shutdown has nothing to stop. It takes the process's default thread stack (glibc takes it from the
// stack limit, 8 MiB unless changed), far more than the context needs.
Result<app_config::Context> build_context_on_own_thread() {
  std::optional<app_config::Context> context;
  base::NamedThread("app-context", [&context](std::stop_token) { context = app_config::build_context(); }).join();
  if (!context) return fail("the generated application context failed during creation");
  return std::move(*context);
}

// Every module installs its handlers on the one dispatcher, as the registration list names them.
Result<std::shared_ptr<Dispatcher>> build_dispatcher(Services& services,
                                                     const std::shared_ptr<TaskRuntime>& runtime) {
  auto dispatcher = std::make_shared<Dispatcher>(runtime);
  Dispatcher& registrar = *dispatcher;
  for (const CommandInstall& line : registered_command_installs()) TRY(line.install(registrar, services));
  return dispatcher;
}

// The web port is fixed only when CORVALUNE_WEB_PORT says so; pages reach a bridge on their own
// origin through 'self' in any case.
std::optional<std::uint16_t> configured_web_port(const base::Environment& environment) {
  const auto configured = environment.find("CORVALUNE_WEB_PORT");
  if (!base::is_set(configured)) return std::nullopt;
  const char* text = configured->c_str();
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Forwarded launches: a deep link opens the main window; any other launch brings it forward too.
void on_forwarded_launch(Services& services, const std::vector<std::string>& args) {
  shell::AppEvent event;
  event.kind = shell::AppEvent::Kind::opened_urls;
  for (const auto& arg : args) {
    if (arg.starts_with("pelmar-corvalune:")) event.urls.push_back(arg);
  }
  base::ignore_failure(services.shell().post_to_main([&services, event = std::move(event)] {
    if (event.urls.empty()) {
      if (auto* windows = built_view<app_window::kWindowsModule>(services))
        app_window::show_main_window(*windows);
    } else {
      handle_app_event(services, event);
    }
  }),
                       "after exit nobody opens the window");
}

}  // namespace

int run(shell::Backend backend, const base::Environment& environment, const std::vector<std::string>& args) {
  // Before any thread exists: the quit signals are taken by one watcher, never by the default action.
  platform::block_exit_signals();
  // The single-instance guard comes first: a second launch hands its arguments to the running one.
  auto instance = [&]() -> Result<std::unique_ptr<platform::SingleInstance>> {
    auto dir = TRY(platform::single_instance_dir(environment.find("XDG_RUNTIME_DIR")));
    return platform::SingleInstance::acquire(kInstanceName, std::move(dir));
  }();
  if (instance && (*instance)->role() == platform::SingleInstance::Role::secondary) {
    if (auto forwarded = (*instance)->forward(args); !forwarded) {
      // Nothing was handed over: a launch that reads as done would leave the person without a window.
      fmt::print(stderr, "{}\n",
                 platform::hand_over_failed_text(forwarded.error().text(), (*instance)->peer_process()));
      return EXIT_FAILURE;
    } else if (*forwarded) {
      // Its pages are served to a browser: the address line, as the first launch printed it.
      if (auto printed = shell::print_page_address(**forwarded); !printed) {
        fmt::print(
            stderr,
            "[corvalune] Corvalune is already running, but its address could not be written on standard "
            "output: {}\n",
            printed.error().text());
        return EXIT_FAILURE;
      }
      fmt::print(stderr, "[corvalune] Corvalune is already running; open the address above in a browser.\n");
    } else {
      // Without this line a second start looks as if nothing happened.
      fmt::print(stderr, "[corvalune] Corvalune is already running; its window was brought forward.\n");
    }
    return EXIT_SUCCESS;
  }
  if (!instance)
    fmt::print(stderr, "[corvalune] single-instance guard unavailable: {}\n", instance.error().text());
  // Another process may run on the same data folder with another runtime folder; held until the end.
  std::optional<platform::DataFolderLock> data_folder_lock;
  if (auto data_dir = platform::app_data_dir(environment)) {
    auto locked = platform::DataFolderLock::acquire(*data_dir);
    if (!locked) {
      // The store's own start-up step reports a folder it cannot use.
      fmt::print(stderr, "[corvalune] data folder lock unavailable: {}\n", locked.error().text());
    } else if (auto* in_use = std::get_if<platform::DataFolderLock::InUse>(&*locked)) {
      fmt::print(stderr, "{}\n", platform::data_folder_in_use_text(in_use->folder));
      return EXIT_FAILURE;
    } else if (auto* unavailable = std::get_if<platform::DataFolderLock::Unavailable>(&*locked)) {
      fmt::print(stderr, "{}\n", platform::data_folder_lock_unavailable_text(*unavailable));
      return EXIT_FAILURE;
    } else {
      data_folder_lock.emplace(std::get<platform::DataFolderLock>(std::move(*locked)));
    }
  }
  // Still before any thread exists: opening the display may fork and set the environment.
  shell::prepare_shell(backend, environment);

  // The services outlive the shell (created after them, destroyed before them) and every thread: the
  // exit event stops the services' threads and the task runtime is joined before they go.
  StartupProfile profile;  // outlives the services, which point at it
  Services services;
  services.environment = environment;
  profile.graph = std::ranges::find(args, kStartupGraphFlag) != args.end();
  if (profile.graph || std::ranges::find(args, kStartupProfileFlag) != args.end()) services.profile = &profile;
  auto runtime = std::make_shared<TaskRuntime>();
  // Until the shell exists, a failure stops what was created (the exit pass) and ends the program.
  auto failed = [&](std::string_view doing, const std::string& error, int code = EXIT_FAILURE) {
    fmt::print(stderr, "{}: {}\n", doing, error);
    stop_services(services);
    runtime->shutdown();
    return code;
  };
  if (auto created = create_services(services); !created)
    return failed("[corvalune] start-up failed", created.error().text());
  auto dispatcher = build_dispatcher(services, runtime);
  if (!dispatcher) return failed("error while building Corvalune", dispatcher.error().text());
  services.dispatcher = std::move(*dispatcher);

  auto built = build_context_on_own_thread();
  if (!built) return failed("[corvalune]", built.error().text(), 101);
  const app_config::Context context = std::move(*built);
  const std::string policy =
      app_config::content_security_policy(app_config::bridge_origins(configured_web_port(environment)));

  shell::ShellConfig config;
  config.app_name = std::string(context.identity.product_name);
  config.main_window = context.main_window;
  config.window_icon_rgba = context.default_window_icon;
  config.window_icon_size = app_config::kWindowIconSize;
  config.is_allowed = [](std::string_view command, std::string_view label) {
    return command_permissions().is_allowed(command, label);
  };
  config.page_scripts = app_config::shell_scripts();
  config.serve_asset = [policy](std::string_view path) { return app_config::serve_asset(path, policy); };
  config.command_handler = make_command_handler(services);
  config.on_app_event = [&services](const shell::AppEvent& event) {
    if (event.kind == shell::AppEvent::Kind::ready) {
      // A step that could not run ends the program the way Quit does, after stopping what started.
      if (auto setup = setup_app(services); !setup) {
        fmt::print(stderr, "[corvalune] start-up failed: {}\n", setup.error().text());
        stop_services(services);
        services.shell().request_exit(EXIT_FAILURE);
      }
      return;
    }
    handle_app_event(services, event);
  };
  config.on_window_event = [&services](const shell::WindowEvent& event) { on_window_event(services, event); };
  config.on_tray_item = [&services](std::string_view id) { handle_tray_item(services, id); };
  config.on_second_instance = [&services] {
    if (auto* windows = built_view<app_window::kWindowsModule>(services))
      app_window::show_main_window(*windows);
  };
  config.environment = &environment;
  config.opener = &services.opener;
  if (auto data_dir = platform::app_data_dir(environment)) config.web_port_file = *data_dir / "web-port";

  auto shell = shell::create_shell(backend, std::move(config));
  if (!shell) return failed("error while building Corvalune", shell.error().text());
  services.shell.set(shell->get());
  if (instance) {
    auto listening = (*instance)->start_listening(
        [&services](std::vector<std::string> forwarded) { on_forwarded_launch(services, forwarded); },
        [&services] { return services.shell().page_address(); });
    if (!listening)
      fmt::print(stderr, "[corvalune] second launches are not heard: {}\n", listening.error().text());
  }
  // A quit signal takes the same way out as the Quit item: the exit event stops the services in order.
  std::optional<platform::ExitSignalWatch> exit_signals;
  exit_signals.emplace([&services](int) { quit_app(services); });
  const int code = (*shell)->run();
  exit_signals.reset();
  join_after_loop(services);
  if (instance) (*instance)->stop();
  runtime->shutdown();
  return code;
}

}  // namespace corvalune::lib
