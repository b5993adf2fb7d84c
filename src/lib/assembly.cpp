// Application assembly, in order: the single-instance guard, the managed state objects, the command
// dispatcher behind its guard, the application context (built on a thread with an 8 MiB stack), the
// shell, and the event loop. Everything that needs the database or threads of its own happens later,
// in the start-up sequence, once the event loop is ready.

#include "lib/assembly.h"

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include <fmt/format.h>
#include <pthread.h>

#include "app_config/asset_table.h"
#include "app_config/context.h"
#include "app_config/permissions.h"
#include "app_config/serve.h"
#include "app_config/window_icon.h"
#include "app_window/windows.h"
#include "calendar/commands.h"
#include "dictation/commands.h"
#include "discover/model_readiness.h"
#include "discover/research_pipeline.h"
#include "discover/document_reading.h"
#include "discover/selected_context.h"
#include "discover/switches.h"
#include "history_transfer/history_commands.h"
#include "connected_import/commands.h"
#include "connected_import/state.h"
#include "integrations/commands.h"
#include "role_workflows/manager.h"
#include "workflow_actions/service_actions.h"
#include "workflows/manager.h"
#include "integrations/http.h"
#include "integrations/manager.h"
#include "integrations/providers/fields.h"
#include "integrations/providers/commands.h"
#include "language_model/bridge.h"
#include "language_model/commands.h"
#include "language_model/ollama/provider.h"
#include "lib/app_commands.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/inline_commands.h"
#include "lib/meeting_detection.h"
#include "lib/workflow_start.h"
#include "lib/run_events.h"
#include "lib/services.h"
#include "lib/shell_commands.h"
#include "lib/startup.h"
#include "lib/task_runtime.h"
#include "lib/tray_menu.h"
#include "local_failure_log/local_failure_log.h"
#include "mcp/commands.h"
#include "mcp/service.h"
#include "phone_link/commands.h"
#include "platform/app_paths.h"
#include "platform/exit_signals.h"
#include "platform/app_paths.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "platform/single_instance.h"
#include "recordings/commands.h"
#include "search/model/commands.h"
#include "search/model/manager.h"
#include "sidecar/capture_settings.h"
#include "sidecar/recording_control_commands.h"
#include "store/store_handle.h"
#include "storage_startup/gate.h"
#include "support/support.h"
#include "telemetry/manager.h"
#include "translation/commands.h"
#include "translation/translation.h"
#include "updates/commands.h"
#include "updates/update_manager.h"
#include "watermark/commands.h"

namespace corvalune::lib {
namespace {

// A meeting's documents and agenda as Discover freezes and re-checks them: the meeting workspace's context.
discover::MeetingSourcesLoader meeting_sources_of(Services& services) {
  return [&services](store::StoreHandle& handle, std::int64_t recording) {
    return services.meeting_sources(handle, recording);
  };
}

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr std::string_view kInstanceName = "digital.yorv.corvalune";

// Builds the application context on its own thread with an 8 MiB stack and waits for it.
app_config::Context build_context_on_large_stack() {
  struct Job {
    std::optional<app_config::Context> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        static_cast<Job*>(argument)->context = app_config::build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    fmt::print(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(EXIT_FAILURE);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    fmt::print(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
  return std::move(*job.context);
}

// Every module installs its handlers on the one dispatcher.
std::shared_ptr<Dispatcher> build_dispatcher(Services& services,
                                             const std::shared_ptr<TaskRuntime>& runtime) {
  auto dispatcher = std::make_shared<Dispatcher>(runtime);
  Dispatcher& registrar = *dispatcher;
  for (auto installed :
       {install_inline_commands(registrar, services), install_shell_commands(registrar, services),
        recordings::install_recording_commands(registrar, services.recordings),
        role_workflows::install_definition_commands(registrar, services.workflow_commands),
        workflows::install_followup_commands(registrar, services.followup_commands),
        follow_up_reminder::install_reminder_commands(registrar, services.reminder_commands),
        role_workflows::install_inbox_commands(registrar, services.workflow_commands),
        role_workflows::install_run_commands(registrar, services.workflow_commands),
        role_workflows::install_automation_commands(registrar, services.workflow_commands),
        sidecar::install_capture_settings_commands(registrar, services.capture),
        sidecar::install_recording_control_commands(registrar, services.capture),
        history_transfer::install_history_commands(registrar, services.history),
        search::model::install_search_model_commands(registrar, services.search_model),
        language_model::install_language_model_commands(registrar, services.llm),
        updates::install_update_commands(registrar, services.update),
        support::install_support_commands(registrar, services.support),
        translation::install_translation_commands(registrar, services.live_translation),
        summary::install_summary_commands(registrar, services.summary_commands),
        dictation::install_dictation_commands(registrar, services.dictation),
        phone_link::install_phone_link_commands(registrar, services.phone),
        mcp::install_mcp_commands(registrar, services.mcp_commands),
        native_messaging::install_bridge_commands(registrar, services.bridge_commands),
        native_meeting_presence::install_native_commands(registrar, services.native_commands),
        calendar::install_calendar_commands(registrar, services.calendar_commands),
        meeting_continuity::install_briefing_commands(registrar, services.briefing_commands),
        integrations::install_integration_commands(registrar, services.integrations),
        integrations::providers::install_provider_commands(registrar, services.integrations),
        connected_import::install_connected_import_commands(registrar, services.imports),

        discover::install_discover_commands(registrar, services.discover_commands),
        discover::meeting_tools::install_meeting_chat_commands(registrar, services.meeting_chat),
        meeting_workspace::install_workspace_commands(registrar, services.workspace_commands),
        agenda::install_agenda_commands(registrar, services.agenda_commands),
        watermark::install_watermark_commands(registrar, services.watermark)}) {
    if (!installed) {
      fmt::print(stderr, "error while building Corvalune: {}\n", installed.error());
      std::exit(EXIT_FAILURE);
    }
  }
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
      app_window::show_main_window(services.windows);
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
      fmt::print(stderr, "[corvalune] hand the launch to the running instance: {}\n", forwarded.error());
    } else if (*forwarded) {
      // Its pages are served to a browser: the address line, as the first launch printed it.
      fmt::print("Corvalune UI: {}\n", **forwarded);
      std::fflush(stdout);
      fmt::print(stderr, "[corvalune] Corvalune is already running; open the address above in a browser.\n");
    } else {
      // Without this line a second start looks as if nothing happened.
      fmt::print(stderr, "[corvalune] Corvalune is already running; its window was brought forward.\n");
    }
    return EXIT_SUCCESS;
  }
  if (!instance) fmt::print(stderr, "[corvalune] single-instance guard unavailable: {}\n", instance.error());

  // The services outlive the shell (created after them, destroyed before them) and every thread: the
  // exit event stops the services' threads and the task runtime is joined before they go.
  Services services;
  services.environment = environment;
  // The phone link's keychain, and its listening address when test runs of the real program keep it on
  // loopback.
  services.phone.options.keychain = platform::system_keychain(environment);
  if (auto bind = environment.find("CORVALUNE_PHONE_LINK_BIND")) services.phone.options.bind_address = *bind;
  // The integrations keep their connections in the same keychain, under their own service.
  services.integrations.manager.set(std::make_shared<integrations::IntegrationManager>(
      platform::system_keychain(environment), [&services] { return platform::app_data_dir(services.environment); }));
  services.integrations.validate_fields = &integrations::providers::validate_fields;
  services.integrations.environment = &services.environment;
  services.integrations.endpoints = integrations::endpoints_from(environment);
  services.integrations.browser = {
      .open_url = [&services](std::string_view url) { return services.opener.open_url(url); },
      .emit_to_main =
          [&services](std::string payload) {
            base::ignore_failure(services.shell().emit("corvalune://browser-link", std::move(payload), "main"),
                                 "the main window may already be gone");
          },
      .return_from_browser = [&services] { app_window::return_from_browser(services.windows); }};
  // What the workflows do around the actions they proposed.
  services.integrations.workflow = {
      .prepare_review =
          [&services](const integrations::ActionOrigin& origin, const nlohmann::json& draft) -> Result<void> {
        auto store = TRY(store::require_open(services.store));
        return workflow_actions::prepare_review(*store, origin, draft);
      },
      .mark_delivery_pending = [&services](const integrations::ActionOrigin& origin,
                                           const std::string& id) -> Result<void> {
        auto store = TRY(store::require_open(services.store));
        return workflow_actions::mark_delivery_pending(*store, origin, id);
      },
      .record_delivery = [&services](const integrations::ActionOrigin& origin, const std::string& id,
                                     const std::string& outcome,
                                     const std::optional<std::string>& reference) -> Result<void> {
        auto store = TRY(store::require_open(services.store));
        return workflow_actions::record_delivery(*store, origin, id, outcome, reference);
      },
      .start_next_queued_run =
          [&services] {
            if (auto runs = services.workflow_runs.get()) runs->start_next_queued_run();
          },
      .record_suggestion_outcome =
          [&services](const integrations::ActionOrigin& origin, integrations::IntegrationProvider provider,
                      const std::string& id, const std::string& outcome,
                      const std::optional<std::string>& reference, std::int64_t time_ms) {
            auto manager = services.meeting_workflows.get();
            auto store = store::require_open(services.store);
            if (!manager || !store) return;
            workflow_actions::record_action_outcome(
                *manager, **store, origin, integrations::provider_id(provider), id, outcome, reference, time_ms,
                [&services](const std::vector<std::string>& open) {
                  if (auto reminder = services.follow_up_reminder.get()) reminder->schedule(open);
                },
                [manager] { manager->emit_changed(); });
          },
      .count_diagnostic =
          [&services](int kind, int detail) {
            if (auto telemetry = services.telemetry.get()) telemetry->count_diagnostic(kind, detail, 0);
          }};
  services.imports.imports.set(std::make_shared<connected_import::ConnectedImports>(connected_import::Host{
      .emit =
          [&services](std::string payload) {
            base::ignore_failure(
                services.shell().emit("corvalune://connected-imports", std::move(payload), "main"),
                "the main window may already be gone");
          },
      .keychain = platform::system_keychain(environment),
      .data_dir = [&services] { return platform::app_data_dir(services.environment); },
      .store = [&services] { return store::require_open(services.store); },
      .recording_saved = [&services](std::int64_t recording) { services.summaries.start_recording_summary(recording); },
      .endpoints = connected_import::import_endpoints_from(environment),
      .browser = services.integrations.browser,
      .sign_in_limits = {},
      .timings = {}}));
  auto runtime = std::make_shared<TaskRuntime>();
  services.dispatcher = build_dispatcher(services, runtime);
  // The search model is installed in the data folder; without one it counts as missing.
  search::model::SearchModelOptions search_model_options;
  if (auto data_dir = platform::app_data_dir(environment)) search_model_options.data_dir = std::move(*data_dir);
  search_model_options.probe.inherited = environment.entries();
  services.search_model.set(std::make_shared<search::model::SearchModelManager>(
      services.embedder, std::move(search_model_options)));
  auto telemetry = std::make_shared<telemetry::TelemetryManager>(environment);
  services.telemetry.set(telemetry);
  auto updates = updates::UpdateManager::create(environment);
  if (!updates) {
    fmt::print(stderr, "{}\n", updates.error());
    std::exit(EXIT_FAILURE);
  }
  services.updates.set(*updates);
  // Failed generations go to the local failure log and are counted for the diagnostics batch.
  language_model::ModelContext model_context;
  model_context.append_failure_record = [&services](const nlohmann::ordered_json& record) {
    local_failure_log::append_failure(services.environment, record);
  };
  model_context.count_diagnostic = [telemetry](int kind, int slot, std::optional<int> bucket) {
    telemetry->count_diagnostic(kind, slot, bucket.value_or(0));
  };
  services.language_model.set(std::make_shared<language_model::LanguageModelBridge>(
      language_model::ollama::make_provider(language_model::ollama::options_from(environment)),
      std::move(model_context)));
  services.translation.set(std::make_shared<translation::Translation>());
  create_workflow_managers(services);
  auto mcp_service = mcp::McpService::create();
  if (!mcp_service) {
    fmt::print(stderr, "[corvalune] {}\n", mcp_service.error());
    std::exit(EXIT_FAILURE);
  }
  services.mcp.set(*mcp_service);
  // The Discover manager (a member of the services) takes its switches from the environment; a run
  // researches through the pipeline (a continued run through the resume from its saved evidence), waits
  // for its model there, and writes its chat's selected context at start.
  services.discover_runs.switches = discover::read_switches(environment);
  services.discover_runs.stages = discover::research_stages(
      {.check_model_ready = [&runs = services.discover_runs](discover::RunContext& run, discover::RunState waiting) {
        return discover::check_model_ready(run, waiting, runs.readiness);
      }});
  // A meeting's sources are read through the meeting workspace, agenda included.
  services.discover_runs.attached.write_context = [&services](store::StoreHandle& store, std::int64_t run_id,
                                                              const std::optional<std::string>& chat_key,
                                                              std::optional<std::int64_t> parent_run_id,
                                                              std::optional<std::int64_t> meeting_session_id) {
    return discover::write_selected_context(store, run_id, chat_key, parent_run_id, meeting_session_id,
                                            meeting_sources_of(services));
  };
  // Every later save of the ledger checks the frozen sources through the same reader.
  discover::install_document_reading(services.discover_runs.attached, meeting_sources_of(services));

  const app_config::Context context = build_context_on_large_stack();
  const std::string policy =
      app_config::content_security_policy(app_config::bridge_origins(configured_web_port(environment)));

  shell::ShellConfig config;
  config.app_name = std::string(context.identity.product_name);
  config.main_window = context.main_window;
  config.window_icon_rgba = context.default_window_icon;
  config.window_icon_size = app_config::kWindowIconSize;
  config.is_allowed = [](std::string_view command, std::string_view label) {
    return app_config::is_allowed(command, label);
  };
  config.page_scripts = app_config::shell_scripts();
  config.serve_asset = [policy](std::string_view path) { return app_config::serve_asset(path, policy); };
  config.command_handler = make_command_handler(services);
  config.on_app_event = [&services](const shell::AppEvent& event) {
    if (event.kind == shell::AppEvent::Kind::ready) {
      if (auto setup = setup_app(services); !setup) {
        fmt::print(stderr, "[corvalune] start-up failed: {}\n", setup.error());
        std::exit(EXIT_FAILURE);
      }
      return;
    }
    handle_app_event(services, event);
  };
  config.on_window_event = [&services](const shell::WindowEvent& event) { on_window_event(services, event); };
  config.on_tray_item = [&services](std::string_view id) { handle_tray_item(services, id); };
  config.on_second_instance = [&services] { app_window::show_main_window(services.windows); };
  config.environment = environment;
  config.opener = &services.opener;
  if (auto data_dir = platform::app_data_dir(environment)) config.web_port_file = *data_dir / "web-port";

  auto shell = shell::create_shell(backend, std::move(config));
  if (!shell) {
    fmt::print(stderr, "error while building Corvalune: {}\n", shell.error());
    return EXIT_FAILURE;
  }
  services.shell.set(shell->get());
  if (instance) {
    auto listening = (*instance)->start_listening(
        [&services](std::vector<std::string> forwarded) { on_forwarded_launch(services, forwarded); },
        [&services] { return services.shell().page_address(); });
    if (!listening) fmt::print(stderr, "[corvalune] second launches are not heard: {}\n", listening.error());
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
