// The application's components, one registration line each, and what their lines call: what assembly
// creates before the shell exists, the start-up steps, and the exit passes. The order in which they run is
// derived from what each component needs (lib/component.h); the listing order only decides between
// components that do not depend on each other.

#include "lib/component.h"

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_window/windows.h"
#include "base/thread.h"
#include "connected_import/component.h"
#include "connected_import/state.h"
#include "dictation/component.h"
#include "discover/discover_manager.h"
#include "discover/document_reading.h"
#include "discover/documents/selected_context.h"
#include "discover/model_readiness.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_state.h"
#include "discover/run/switches.h"
#include "discover/runs.h"
#include "follow_up_reminder/reminder.h"
#include "history_transfer/history_export.h"
#include "integrations/component.h"
#include "integrations/http.h"
#include "integrations/manager.h"
#include "integrations/providers/fields.h"
#include "language_model/bridge.h"
#include "language_model/ollama/provider.h"
#include "language_model/component.h"
#include "lib/calendar_start.h"
#include "lib/capture_control.h"
#include "lib/mcp_host.h"
#include "lib/meeting_detection.h"
#include "lib/reminders.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "lib/workflow_start.h"
#include "local_failure_log/local_failure_log.h"
#include "mcp/component.h"
#include "model_migration/model_migration.h"
#include "phone_link/component.h"
#include "platform/app_paths.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "recording_privacy/component.h"
#include "role_workflows/manager.h"
#include "role_workflows/scheduler.h"
#include "search/core/model_dir.h"
#include "search/index/identity.h"
#include "search/index/index_worker.h"
#include "search/model/component.h"
#include "shell/shell.h"
#include "sidecar/event_end.h"
#include "sidecar/recording_settings.h"
#include "sidecar/service_lifecycle.h"
#include "storage_startup/startup_stop.h"
#include "store/database_path.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "summary/live_component.h"
#include "summary/runs.h"
#include "telemetry/component.h"
#include "translation/component.h"
#include "tray/component.h"
#include "ui_language/ui_language.h"
#include "updates/component.h"
#include "watermark/component.h"
#include "watermark/state.h"
#include "workflow_actions/service_actions.h"
#include "workflows/manager.h"
#include "workflows/recovery.h"

namespace corvalune::lib {
namespace {

// --- Created by assembly ---

// The integrations keep their connections in the system keychain, under their own service; what the
// workflows do around the actions they proposed comes in as hooks.
Result<void> create_integrations(Services& services) {
  const base::Environment& environment = services.environment;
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
  return ok();
}

Result<void> create_connected_imports(Services& services) {
  const base::Environment& environment = services.environment;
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
  return ok();
}

// Failed generations go to the local failure log and are counted for the diagnostics batch.
Result<void> create_language_model(Services& services) {
  language_model::ModelContext model_context;
  model_context.append_failure_record = [&services](const nlohmann::ordered_json& record) {
    local_failure_log::append_failure(services.environment, record);
  };
  model_context.count_diagnostic = [&services](int kind, int slot, std::optional<int> bucket) {
    if (auto telemetry = services.telemetry.get()) telemetry->count_diagnostic(kind, slot, bucket.value_or(0));
  };
  services.language_model.set(std::make_shared<language_model::LanguageModelBridge>(
      language_model::ollama::make_provider(language_model::ollama::options_from(services.environment)),
      std::move(model_context)));
  return ok();
}

// A creation that cannot fail.
template <void (*create)(Services&)>
Result<void> always_created(Services& services) {
  create(services);
  return ok();
}

// A meeting's documents and agenda as Discover freezes and re-checks them: the meeting workspace's context.
discover::MeetingSourcesLoader meeting_sources_of(Services& services) {
  return [&services](store::StoreHandle& handle, std::int64_t recording) {
    return services.meeting_sources(handle, recording);
  };
}

// The Discover manager (a member of the services) takes its switches from the environment; a run
// researches through the pipeline (a continued run through the resume from its saved evidence), waits
// for its model there, and writes its chat's selected context at start.
Result<void> create_discover(Services& services) {
  services.discover_runs.switches = discover::read_switches(services.environment);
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
  return ok();
}


// Delay before the main window is put into its full form and shown.
constexpr auto kStartupWindowDelay = std::chrono::milliseconds(100);

std::optional<std::string> read_setting(Services& services, std::string_view key) {
  auto store = services.store.get();
  if (!store) return std::nullopt;
  auto value = store::load_setting(*store, key);
  return value ? *value : std::nullopt;
}

// --- Start-up ---

// --- Storage phase ---

// A storage failure ends start-up (Next::end) once the start-up stop has shown it; an error is a stop
// that could not show it, which ends the program after the exit pass.

Result<Next> resolve_data_dir(Services& services, StartContext& context) {
  auto dir = platform::app_data_dir(services.environment);
  if (!dir) {
    TRY(block_startup(services, "resolve app data dir: " + dir.error()));
    return Next::end;
  }
  context.data_dir = std::move(*dir);
  return Next::go_on;
}

Result<Next> check_database_path(Services& services, StartContext& context) {
  if (auto checked = store::check_database_path(context.data_dir); !checked) {
    TRY(block_startup(services, checked.error()));
    return Next::end;
  }
  return Next::go_on;
}

Result<Next> open_store(Services& services, StartContext& context) {
  const std::filesystem::path& data_dir = context.data_dir;
  store::StoreOpenOptions options;
  // The worker finds the installed search model in the data folder first.
  options.start_search_worker = [&embedder = services.embedder, data_dir](
                                    const std::filesystem::path& database,
                                    const std::filesystem::path& index_dir) {
    return search::index::start_worker(database, index_dir, embedder, data_dir);
  };
  options.startup_repairs.push_back(workflows::recover_interrupted_runs_at_open);
  options.startup_repairs.push_back(discover::recover_interrupted_runs_at_open);
  auto store = store::StoreHandle::open(data_dir, std::move(options));
  if (!store) {
    // Keep the failure in the handle, so everything that asks for the store reports it.
    services.store.set(std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed(store.error())));
    TRY(block_startup(services, store.error()));
    return Next::end;
  }
  services.store.set(std::shared_ptr<store::StoreHandle>(std::move(*store)));
  // A history export killed in the previous run left its partial file beside the chosen name.
  history_transfer::remove_abandoned_export(data_dir);
  return Next::go_on;
}

// The derived search index is opened in a child process first; one that crashes or hangs it is moved
// aside. Only a probe or move that could not be done stops start-up.
Result<Next> probe_search_index(Services& services, StartContext& context) {
  search::index::ProbeOptions options;
  options.inherited = services.environment.entries();
  if (auto probed = search::index::probe_and_quarantine(context.data_dir, options); !probed) {
    TRY(block_startup(services, probed.error(), storage_startup::StorageFailureKind::index_probe_failed));
    return Next::end;
  }
  return Next::go_on;
}

// The search index and the search model hold transcript text and what is derived from it; older versions
// left them readable by everyone. Problems are logged: the folders stay usable.
void protect_search_folders(const std::filesystem::path& data_dir) {
  for (std::string_view name : {search::index::kIndexFolderName, search::core::kModelFolderName}) {
    if (auto tightened = platform::tighten_private_tree(data_dir / name); !tightened) {
      fmt::print(stderr, "[corvalune] could not protect the {} folder: {}\n", name, tightened.error());
    }
  }
}

// Model files left by older versions move into the data folder; problems are only counted and logged.
void migrate_model_folders(const std::filesystem::path& data_dir, const base::Environment& environment) {
  model_migration::migrate_model_folders(data_dir, environment);
}

// --- State phase ---

// The states whose content comes from settings rows, in their registration order. A missing,
// unreadable or invalid row gives the state its default.
void register_settings_states(Services& services) {
  sidecar::register_recording_settings_states(services.capture);
  services.ui_language.set(std::make_shared<ui_language::UiLanguageState>(
      ui_language::preference_from_setting(read_setting(services, "ui_language"))));
  services.watermark_state.set(std::make_shared<watermark::WatermarkState>(
      watermark::enabled_from_setting(read_setting(services, watermark::kEnabledSetting))));
}

// --- Service phase ---

// Once transcript search has caught up with the words of every recording (checked every 10 seconds), and
// again each time it catches up after it had not, the summaries of recordings still
// without one are caught up too; and again whenever a local model becomes ready after it was not (chosen,
// downloaded or started later), so recordings that waited for a model are written then, without retrying
// them while none can answer.
void start_summary_backlog_watcher(Services& services) {
  services.summary_watch =
      std::make_unique<base::NamedThread>("summary-watch", [&services](std::stop_token stop) {
        bool due = true;
        bool was_ready = services.summaries.model_ready();
        bool search_was_ready = true;
        while (base::sleep_unless_stopped(stop, std::chrono::seconds(10))) {
          const bool ready = services.summaries.model_ready();
          if (ready && !was_ready) due = true;
          was_ready = ready;
          // A recording saved while search was still indexing it found the backlog waiting: once search
          // has caught up again, the backlog is looked at again.
          const bool search_ready = services.search_ready();
          if (search_ready && !search_was_ready) due = true;
          search_was_ready = search_ready;
          if (due && search_ready) {
            services.summaries.start_summary_backlog();
            due = false;
          }
        }
      });
}

void start_system_language_thread(Services& services) {
  services.system_language = std::make_unique<base::NamedThread>("ui-language", [&services](std::stop_token) {
    ui_language::refresh_system_language(services.language_surfaces());
  });
}

// Applies the stored start-at-login choice: "on" registers, "off" removes; anything else (a first
// start included) registers and stores "on". Failures are dropped.
void apply_open_at_login(Services& services) {
  const auto stored = read_setting(services, "open_at_login");
  if (stored == "off") {
    if (auto disabled = services.shell().disable_autostart(); !disabled) {
      fmt::print(stderr, "[corvalune] turn start at login off: {}\n", disabled.error());
    }
    return;
  }
  const bool registered = services.shell().enable_autostart().has_value();
  if (stored == "on" || !registered) return;
  if (auto store = services.store.get(); store && store->is_open()) {
    base::ignore_failure(store::save_setting(*store, "open_at_login", "on"),
                         "the setting is written again at the next start");
  }
}

void start_startup_window_thread(Services& services) {
  services.startup_window =
      std::make_unique<base::NamedThread>("startup-window", [&services](std::stop_token stop) {
        if (!base::sleep_unless_stopped(stop, kStartupWindowDelay)) return;
        base::ignore_failure(services.shell().post_to_main([&services] {
          if (auto shown = app_window::set_main_window_mode(services.windows, false); !shown) {
            fmt::print(stderr, "[corvalune] show the main window: {}\n", shown.error());
          }
        }),
                             "after exit nobody shows the window");
      });
}

// --- Exit ---

void stop_thread(std::unique_ptr<base::NamedThread>& thread) {
  if (!thread) return;
  thread->request_stop();
  thread.reset();  // joins
}

// Closes the recording that is still open: the capture service did not finish it in time, or there is
// none to finish it.
void finish_open_recording(Services& services) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return;
  auto gate = store->write_gate();
  if (!gate) return;
  if (auto finished = store->finish_recording(*gate, store::RecordingEnd::at_now()); !finished) {
    fmt::print(stderr, "[corvalune] finish the open recording at exit: {}\n", finished.error());
  }
}

// Everything written so far moves from the write-ahead log into the database file, and the log is
// emptied.
void checkpoint_store(Services& services) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return;
  auto checkpointed = [&]() -> Result<void> {
    auto db = TRY(store->connection());
    auto statement = TRY(db->prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    // One row: whether a reader kept it from completing, the frames in the log, the frames moved.
    if (TRY(statement.step()) && statement.column_int64(0) != 0) return fail("the database is busy");
    return ok();
  }();
  if (!checkpointed)
    fmt::print(stderr, "[corvalune] checkpoint the store at exit: {}\n", checkpointed.error());
}

// A running recording is stopped the normal way and its final transcript stored (a bounded wait); then
// the process is killed. A recording the service did not finish in time is closed by the store's own stop,
// which comes after this one, so no late line of the process writes into it.
void stop_capture_service(Services& services) {
  stop_thread(services.recording_end_watch);
  sidecar::end_recording_for_exit(services.capture);
  sidecar::stop_capture_service_for_exit(services.capture);
}

// A step that cannot fail and never ends start-up.
template <void (*step)(Services&)>
Result<Next> always(Services& services, StartContext&) {
  step(services);
  return Next::go_on;
}

// What a component needs decides when it starts and stops. The rule of thumb for a need: a component needs
// what it calls while it runs and stops (the store it writes, the model it asks) and what it tells (the
// capture service needs the subsystems that follow a recording: they hear its end at exit).
// Built once at run time (a module's line reads which hooks it names).
const Component kComponents[] = {
    FromModule<[](Services& s) -> integrations::Services& { return s.integrations; }, integrations::kComponent,
               create_integrations>::component(),
    // Its backlog watcher catches up the summaries once search has caught up; the threads are joined
    // after the language model has answered their waits.
    {.name = "summary",
     .needs = {"store", "language_model", "search_index"},
     .steps = {{"start summary backlog watcher", always<start_summary_backlog_watcher>}},
     .quiesce =
         [](Services& s) {
           stop_thread(s.summary_watch);
           s.summaries.request_stop();
         },
     .stop = [](Services& s) { s.summaries.stop(); }},
    FromModule<[](Services& s) -> summary::SummaryManager& { return s.live_assistance; },
               summary::kLiveComponent>::component(),
    // The start-up stop after a storage failure: its dialog's thread ends only with the loop.
    {.name = "storage_failure",
     .join =
         [](Services& s) {
           if (s.failure_dialog) s.failure_dialog->join();
         }},
    {.name = "data_folder",
     .needs = {"storage_failure"},
     .steps = {{"resolve data folder", resolve_data_dir},
               {"check database path", check_database_path},
               {"migrate model folders",
                [](Services& s, StartContext& c) -> Result<Next> {
                  migrate_model_folders(c.data_dir, s.environment);
                  return Next::go_on;
                }},
               // The migration moved files inside the data folder.
               {"check database path", check_database_path}}},
    FromModule<[](Services& s) { return recording_privacy::Lifecycle{.sweep = s.debug_audio_sweep}; },
               recording_privacy::kComponent>::component(),
    {.name = "search_index",
     .needs = {"data_folder", "storage_failure"},
     .steps = {{"protect search folders",
                [](Services&, StartContext& c) -> Result<Next> {
                  protect_search_folders(c.data_dir);
                  return Next::go_on;
                }},
               {"probe search index", probe_search_index}}},
    // A recording the capture service left open is closed once the process is gone, and the last writes
    // are checkpointed.
    {.name = "store",
     .needs = {"data_folder", "search_index", "storage_failure"},
     .steps = {{"open store", open_store}},
     .stop =
         [](Services& s) {
           finish_open_recording(s);
           checkpoint_store(s);
         }},
    // The recording settings, the interface language and the watermark's state, from their rows.
    {.name = "settings",
     .needs = {"store"},
     .steps = {{"register settings states", always<register_settings_states>}}},
    FromModule<[](Services& s) -> phone_link::Services& { return s.phone; }, phone_link::kComponent>::component(),
    FromModule<[](Services& s) -> language_model::Services& { return s.llm; }, language_model::kComponent,
               create_language_model>::component(),
    // A run stops before the language model it asks and the store it writes.
    {.name = "workflows",
     .needs = {"store", "language_model", "integrations"},
     .create = always_created<create_meeting_workflows>,
     .steps = {{"start workflows", always<start_meeting_workflows>}},
     // The running detection's model request ends now and its results are dropped.
     .quiesce =
         [](Services& s) {
           if (auto meeting = s.meeting_workflows.get()) meeting->cancel_pending_detection();
         },
     .stop =
         [](Services& s) {
           if (auto meeting = s.meeting_workflows.get()) meeting->stop();
         }},
    // No new run starts at exit; the active one stops at its next check and is left to the recovery at the
    // next start. Its thread is joined in the second pass.
    {.name = "workflow_runs",
     .needs = {"store", "language_model", "integrations"},
     .create = always_created<create_workflow_runs>,
     .steps = {{"start queued workflow runs", always<start_workflow_runs>}},
     .quiesce =
         [](Services& s) {
           if (auto runs = s.workflow_runs.get()) runs->request_stop();
         },
     .stop =
         [](Services& s) {
           if (auto runs = s.workflow_runs.get()) runs->stop();
         }},
    // It queues runs.
    {.name = "automations",
     .needs = {"store", "workflow_runs"},
     .steps = {{"start automations", always<start_automations>}},
     .quiesce =
         [](Services& s) {
           if (auto scheduler = s.automation_scheduler.get()) scheduler->stop();
         }},
    FromModule<[](Services& s) {
                 return telemetry::Lifecycle{.manager = s.telemetry, .store = s.store, .environment = s.environment};
               },
               telemetry::kComponent>::component(),
    FromModule<[](Services& s) { return mcp::Lifecycle{.service = s.mcp, .host = [&s] { return mcp_host(s); }}; },
               mcp::kComponent>::component(),
    {.name = "native_messaging",
     .needs = {"store", "data_folder"},
     .steps = {{"start browser bridge",
                [](Services& s, StartContext& c) -> Result<Next> {
                  start_browser_bridge(s, c.data_dir);
                  return Next::go_on;
                }}},
     .stop = stop_browser_bridge},
    {.name = "native_meeting_presence",
     .needs = {"store"},
     .steps = {{"start native meeting detection", always<start_native_meeting_detection>}},
     .stop = stop_native_meeting_detection},
    {.name = "capture_state",
     .needs = {"settings"},
     .steps = {{"restore capture service state",
                [](Services& s, StartContext&) -> Result<Next> {
                  sidecar::register_capture_service(s.capture);
                  install_capture_control(s);
                  return Next::go_on;
                }}}},
    FromModule<[](Services& s) -> translation::Services& { return s.live_translation; },
               translation::kComponent>::component(),
    FromModule<[](Services& s) {
                 return tray::Lifecycle{.tray = s.tray, .shell = s.shell, .ui_language = s.ui_language};
               },
               tray::kComponent>::component(),
    {.name = "ui_language",
     .needs = {"settings", "tray"},
     .steps = {{"apply interface language",
                [](Services& s, StartContext&) -> Result<Next> {
                  ui_language::apply(s.language_surfaces());
                  return Next::go_on;
                }},
               {"start system language thread", always<start_system_language_thread>}},
     .quiesce = [](Services& s) { stop_thread(s.system_language); }},
    FromModule<[](Services& s) -> watermark::Services& { return s.watermark; }, watermark::kComponent>::component(),
    {.name = "autostart", .needs = {"store"}, .steps = {{"apply start at login", always<apply_open_at_login>}}},
    FromModule<[](Services& s) -> dictation::Services& { return s.dictation; }, dictation::kComponent>::component(),
    FromModule<[](Services& s) -> updates::Services& { return s.update; }, updates::kComponent>::component(),
    {.name = "startup_window",
     .needs = {"ui_language"},
     .steps = {{"start start-up window", always<start_startup_window_thread>}},
     .quiesce = [](Services& s) { stop_thread(s.startup_window); }},
    FromModule<[](Services& s) -> connected_import::Services& { return s.imports; }, connected_import::kComponent,
               create_connected_imports>::component(),
    {.name = "meeting_continuity",
     .needs = {"store", "language_model"},
     .steps = {{"start meeting briefings", always<start_briefings>}},
     .quiesce = stop_briefings},
    // Its publications start the briefings' prefetch.
    {.name = "calendar",
     .needs = {"store", "settings", "meeting_continuity"},
     .steps = {{"start calendars",
                [](Services& s, StartContext& c) -> Result<Next> {
                  start_calendars(s, c.data_dir);
                  return Next::go_on;
                }}},
     .quiesce = stop_calendars},
    // The meeting-start and "Stop recording?" reminders: the watcher reads the calendar and the recording.
    {.name = "meeting_reminders",
     .needs = {"calendar", "capture_state"},
     .steps = {{"start meeting reminders", always<start_meeting_reminders>}},
     .quiesce = stop_reminder_watch},
    FromModule<[](Services& s) {
                 return search::model::Lifecycle{
                     .manager = s.search_model, .embedder = s.embedder, .environment = s.environment};
               },
               search::model::kComponent>::component(),
    // The capture service needs everything it tells about a recording: at exit it ends the recording
    // while they still run, and they hear its end.
    {.name = "sidecar",
     .needs = {"capture_state", "store", "language_model", "translation", "summary", "live_assistance",
               "native_messaging", "calendar", "workflows", "dictation", "phone_link", "telemetry",
               "search_model"},
     .steps = {{"launch capture service",
                [](Services& s, StartContext&) -> Result<Next> {
                  sidecar::launch_capture_service(s.capture);
                  s.recording_end_watch = sidecar::start_unwritten_end_watch(s.capture, std::chrono::seconds(1));
                  return Next::go_on;
                }}},
     .stop = stop_capture_service},
    // A research run asks the model and writes the store; its worker ends at the cancel (the model request
    // in flight is cancelled with it).
    {.name = "discover",
     .needs = {"store", "language_model", "summary", "calendar", "telemetry"},
     .create = create_discover,
     .quiesce = [](Services& s) { base::ignore_failure(s.discover_manager.cancel(), "a poisoned slot has no run"); },
     .stop = [](Services& s) { s.discover_manager.stop(); }},
};

}  // namespace

std::span<const Component> registered_components() {
  return kComponents;
}

}  // namespace corvalune::lib
