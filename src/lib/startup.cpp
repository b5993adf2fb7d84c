// The services' life as one table: each row is a start-up step and what exit does to undo it. Start-up
// runs the rows forward, each step one function; a storage failure stops the sequence after setting the
// start-up gate. Exit runs the rows backward, twice: first every service stops taking new work
// (`quiesce`: checks, loops, listeners, key watch, network waits), then each is stopped (`stop`).

#include "lib/startup.h"

#include <chrono>
#include <ranges>
#include <thread>

#include <fmt/format.h>

#include "app_window/windows.h"
#include "base/thread.h"
#include "dictation/dictation.h"
#include "discover/run_state.h"
#include "history_transfer/history_export.h"
#include "language_model/bridge.h"
#include "language_model/selection.h"
#include "lib/calendar_start.h"
#include "lib/mcp_host.h"
#include "lib/meeting_detection.h"
#include "lib/workflow_start.h"
#include "connected_import/state.h"
#include "lib/services.h"
#include "mcp/lifecycle.h"
#include "mcp/service.h"
#include "model_migration/model_migration.h"
#include "phone_link/services.h"
#include "platform/app_paths.h"
#include "recording_privacy/debug_audio.h"
#include "search/core/model_dir.h"
#include "search/index/identity.h"
#include "search/index/index_worker.h"
#include "shell/shell.h"
#include "sidecar/capture_settings.h"
#include "sidecar/service_lifecycle.h"
#include "storage_startup/startup_stop.h"
#include "store/database_path.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "telemetry/manager.h"
#include "translation/translation.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"
#include "watermark/state.h"
#include "workflows/recovery.h"

namespace corvalune::lib {
namespace {

// Delay before the main window is put into its full form and shown.
constexpr auto kStartupWindowDelay = std::chrono::milliseconds(100);

std::optional<std::string> read_setting(Services& services, std::string_view key) {
  auto store = services.store.get();
  if (!store) return std::nullopt;
  auto value = store::load_setting(*store, key);
  return value ? *value : std::nullopt;
}

// --- Storage phase ---

std::optional<std::filesystem::path> resolve_data_dir(Services& services) {
  auto dir = platform::app_data_dir(services.environment);
  if (!dir) {
    block_startup(services, "resolve app data dir: " + dir.error());
    return std::nullopt;
  }
  return *dir;
}

bool check_database_path(Services& services, const std::filesystem::path& data_dir) {
  if (auto checked = store::check_database_path(data_dir); !checked) {
    block_startup(services, checked.error());
    return false;
  }
  return true;
}

bool open_store(Services& services, const std::filesystem::path& data_dir) {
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
    block_startup(services, store.error());
    return false;
  }
  services.store.set(std::shared_ptr<store::StoreHandle>(std::move(*store)));
  // A history export killed in the previous run left its partial file beside the chosen name.
  history_transfer::remove_abandoned_export(data_dir);
  return true;
}

// The derived search index is opened in a child process first; one that crashes or hangs it is moved
// aside. Only a probe or move that could not be done stops start-up.
bool probe_search_index(Services& services, const std::filesystem::path& data_dir) {
  search::index::ProbeOptions options;
  options.inherited = services.environment.entries();
  if (auto probed = search::index::probe_and_quarantine(data_dir, options); !probed) {
    block_startup(services, probed.error(), storage_startup::StorageFailureKind::index_probe_failed);
    return false;
  }
  return true;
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
  sidecar::register_capture_settings_states(services.capture);
  services.ui_language.set(std::make_shared<ui_language::UiLanguageState>(
      ui_language::preference_from_setting(read_setting(services, "ui_language"))));
  services.watermark_state.set(std::make_shared<watermark::WatermarkState>(
      watermark::enabled_from_setting(read_setting(services, watermark::kEnabledSetting))));
}

// --- Service phase ---

// The provider and Ollama model chosen in Settings (derived and stored on a first start).
void restore_language_model_selection(Services& services) {
  auto bridge = services.language_model.get();
  auto store = services.store.get();
  if (bridge && store) language_model::restore_selection(*store, *bridge);
}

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

// With dictation switched on and keyboard access to the display, the key watch starts once; a watch that
// cannot start shows as not watching in the dictation state.
void start_dictation_key_watch(Services& services) {
  if (!dictation::load_setting(services.dictation) || !dictation::desktop_input_available()) return;
  base::ignore_failure(dictation::start_hotkey_watch(services.dictation), "the dictation state tells the page");
}

// Telemetry is switched on, and the application's opening is its first event.
void start_telemetry(Services& services) {
  auto telemetry = services.telemetry.get();
  if (!telemetry) return;
  telemetry->enable();
  telemetry->record_app_opened(services.store.get().get());
}

// An earlier dismissal is read before the first check can publish an offer.
void start_update_check(Services& services) {
  auto manager = services.updates.get();
  if (!manager) return;
  manager->restore_dismissal(services.store.get().get());
  manager->start_checks(services.update);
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

void note_exit(Services& services, std::string_view name) {
  if (auto trace = services.trace)
    base::ignore_failure(
        trace->stopped.with_locked([&](std::vector<std::string>& steps) { steps.emplace_back(name); }),
        "the start-up trace is for tests only");
}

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

// A running recording is stopped the normal way and its final transcript stored (a bounded wait) and
// checkpointed before the process goes; then the process is killed. A recording the service did not
// finish in time is closed only once the process is gone (the store's own stop), so no late line of
// the process writes into it.
void stop_capture_service(Services& services) {
  sidecar::end_recording_for_exit(services.capture);
  note_exit(services, "end recording");
  checkpoint_store(services);
  note_exit(services, "checkpoint store");
  sidecar::stop_capture_service_for_exit(services.capture);
  note_exit(services, "stop capture process");
}

// The Ollama executor and the preparation watchers end; generations still waiting are told the runtime
// stopped, so no task waits out its time limit while the application exits. Translation's generations
// are cancelled while the bridge still runs; a loop that was about to send hears the bridge's stop
// instead. The loops are joined once the bridge has answered every waiter.
void stop_language_model(Services& services) {
  auto translation = services.translation.get();
  if (translation) {
    translation->request_stop([&services](const std::string& id) {
      translation::cancel_model_requests(services.live_translation, id);
    });
  }
  if (auto bridge = services.language_model.get()) bridge->stop();
  if (translation) translation->join();
}

// --- The table ---

struct StartContext {
  std::filesystem::path data_dir;
};

// Whether start-up goes on after a step: a storage failure ends it (the gate is set by then).
enum class Next { go_on, end };

struct Stage {
  // The start-up step's name, as traced.
  std::string_view name;
  // The step; null for a service that assembly built before start-up (no step, not traced).
  Result<Next> (*start)(Services&, StartContext&) = nullptr;
  // Exit, first pass: the service takes no new work (asks nothing more, accepts nothing more).
  void (*quiesce)(Services&) = nullptr;
  // Exit, second pass: the service is stopped and its threads joined.
  void (*stop)(Services&) = nullptr;
};

Result<Next> go_on_if(bool passed) {
  return passed ? Next::go_on : Next::end;
}

// Every service in the order it starts. Exit stops each one after everything that started later, so
// what a service uses is still there while it stops: the capture service (launched last) ends the
// recording while the store, the model and the summaries run, and stops before the language model it
// carries; the summaries are joined once the language model has answered their waits.
constexpr Stage kStages[] = {
    // Built by assembly.
    // A sign-in waiting for the browser ends at once, so the task it runs on can be joined.
    {.name = "integrations",
     .quiesce = [](Services& s) { s.integrations.closing.store(true, std::memory_order_release); }},
    {.name = "summaries",
     .quiesce = [](Services& s) { s.summaries.request_stop(); },
     .stop = [](Services& s) { s.summaries.stop(); }},
    {.name = "live assistance",
     .quiesce = [](Services& s) { s.live_assistance.request_stop(); },
     .stop = [](Services& s) { s.live_assistance.stop(); }},

    // Storage phase.
    {.name = "resolve data folder",
     .start = [](Services& s, StartContext& c) -> Result<Next> {
       auto dir = resolve_data_dir(s);
       if (!dir) return Next::end;
       c.data_dir = *dir;
       return Next::go_on;
     }},
    {.name = "check database path",
     .start = [](Services& s, StartContext& c) { return go_on_if(check_database_path(s, c.data_dir)); }},
    {.name = "migrate model folders",
     .start = [](Services& s, StartContext& c) -> Result<Next> {
       migrate_model_folders(c.data_dir, s.environment);
       return Next::go_on;
     }},
    // The migration moved files inside the data folder.
    {.name = "check database path",
     .start = [](Services& s, StartContext& c) { return go_on_if(check_database_path(s, c.data_dir)); }},
    {.name = "start troubleshooting-audio sweep",
     .start = [](Services& s, StartContext& c) -> Result<Next> {
       s.debug_audio_sweep = recording_privacy::debug_audio::start_retention_sweep(
           c.data_dir / recording_privacy::debug_audio::kFolderName);
       return Next::go_on;
     },
     .quiesce =
         [](Services& s) {
           if (s.debug_audio_sweep) s.debug_audio_sweep->stop();
         }},
    {.name = "protect search folders",
     .start = [](Services&, StartContext& c) -> Result<Next> {
       protect_search_folders(c.data_dir);
       return Next::go_on;
     }},
    {.name = "probe search index",
     .start = [](Services& s, StartContext& c) { return go_on_if(probe_search_index(s, c.data_dir)); }},
    // A recording the capture service left open is closed once the process is gone, and the last
    // writes are checkpointed.
    {.name = "open store",
     .start = [](Services& s, StartContext& c) { return go_on_if(open_store(s, c.data_dir)); },
     .stop =
         [](Services& s) {
           finish_open_recording(s);
           checkpoint_store(s);
         }},

    // State phase.
    {.name = "register settings states",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       register_settings_states(s);
       return Next::go_on;
     }},

    // Service phase. The phone link stops accepting before the capture service it hands imports to goes.
    {.name = "create phone link",
     .start = [](Services& s, StartContext& c) -> Result<Next> {
       phone_link::create_phone_link(s.phone, c.data_dir);
       return Next::go_on;
     },
     .quiesce = [](Services& s) { phone_link::shutdown(s.phone); }},
    {.name = "restore local model selection",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       restore_language_model_selection(s);
       return Next::go_on;
     },
     .stop = stop_language_model},
    // A run stops before the language model it asks and the store it writes.
    {.name = "start workflows",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       start_workflows(s);
       return Next::go_on;
     },
     .quiesce = quiesce_workflows,
     .stop = stop_workflows},
    // Its deliveries may be waiting on the network.
    {.name = "start telemetry",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       start_telemetry(s);
       return Next::go_on;
     },
     .quiesce =
         [](Services& s) {
           if (auto telemetry = s.telemetry.get()) telemetry->stop();
         }},
    {.name = "start MCP service",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       mcp::setup_service(mcp_host(s));
       return Next::go_on;
     },
     .quiesce =
         [](Services& s) {
           if (auto service = s.mcp.get()) mcp::stop_service(*service);
         }},
    // The browser bridge hears the recording end before it stops.
    {.name = "start browser bridge",
     .start = [](Services& s, StartContext& c) -> Result<Next> {
       start_browser_bridge(s, c.data_dir);
       return Next::go_on;
     },
     .stop = stop_browser_bridge},
    {.name = "start native meeting detection",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       start_native_meeting_detection(s);
       return Next::go_on;
     },
     .stop = stop_native_meeting_detection},
    {.name = "restore capture service state",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       sidecar::register_capture_service(s.capture);
       return Next::go_on;
     }},
    {.name = "restore live translation",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       translation::restore_language(s.live_translation);
       start_summary_backlog_watcher(s);
       return Next::go_on;
     },
     .quiesce = [](Services& s) { stop_thread(s.summary_watch); }},
    {.name = "build tray",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       s.tray.set(TRY(tray::build(s.shell(), ui_language::is_chinese(s.ui_language))));
       return Next::go_on;
     }},
    {.name = "apply interface language",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       ui_language::apply(s.language_surfaces());
       return Next::go_on;
     }},
    {.name = "start system language thread",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       start_system_language_thread(s);
       return Next::go_on;
     },
     .quiesce = [](Services& s) { stop_thread(s.system_language); }},
    // The pulse is no longer renewed: the camera drops the mark within the pulse's lifetime.
    {.name = "start camera watermark refresh",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       s.watermark_refresh = std::make_unique<watermark::RefreshLoop>(s.watermark);
       return Next::go_on;
     },
     .quiesce =
         [](Services& s) {
           if (s.watermark_refresh) s.watermark_refresh->stop();
         }},
    {.name = "apply start at login",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       apply_open_at_login(s);
       return Next::go_on;
     }},
    // The key watch and dictation's short threads end before the capture service they write to.
    {.name = "start dictation key watch",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       start_dictation_key_watch(s);
       return Next::go_on;
     },
     .quiesce =
         [](Services& s) {
           if (auto dictation = s.dictation_state.get()) dictation->stop();
         }},
    // The check may be waiting on the network.
    {.name = "start update check",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       start_update_check(s);
       return Next::go_on;
     },
     .quiesce =
         [](Services& s) {
           if (auto manager = s.updates.get()) manager->stop();
         }},
    {.name = "start start-up window",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       start_startup_window_thread(s);
       return Next::go_on;
     },
     .quiesce = [](Services& s) { stop_thread(s.startup_window); }},
    // Connected imports stop after the calendars; their worker and sign-ins end their waits at once.
    {.name = "start connected imports",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       if (auto imports = s.imports.imports.get()) {
         if (auto started = imports->start(); !started) {
           fmt::print(stderr, "spawn the connected imports worker: {}\n", started.error());
           std::exit(EXIT_FAILURE);
         }
       }
       return Next::go_on;
     },
     .quiesce =
         [](Services& s) {
           if (auto imports = s.imports.imports.get()) imports->request_stop();
         },
     .stop =
         [](Services& s) {
           if (auto imports = s.imports.imports.get()) imports->join();
         }},
    // Before the calendars, whose publications start the prefetch; stopped after them.
    {.name = "start meeting briefings",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       start_briefings(s);
       return Next::go_on;
     },
     .quiesce = stop_briefings},
    {.name = "start calendars",
     .start = [](Services& s, StartContext& c) -> Result<Next> {
       start_calendars(s, c.data_dir);
       return Next::go_on;
     },
     .quiesce = stop_calendars},
    // The search model check runs beside each launch and may be downloading: it must not outlive the
    // window it reports to.
    {.name = "launch capture service",
     .start = [](Services& s, StartContext&) -> Result<Next> {
       sidecar::launch_capture_service(s.capture);
       return Next::go_on;
     },
     .quiesce =
         [](Services& s) {
           if (auto manager = s.search_model.get()) manager->stop_checks();
         },
     .stop = stop_capture_service},
    // Built by assembly. A research run stops first: it asks the model and writes the store, and its
    // worker ends at the cancel (the model request in flight is cancelled with it).
    {.name = "discover",
     .quiesce = [](Services& s) { base::ignore_failure(s.discover_manager.cancel(), "a poisoned slot has no run"); },
     .stop = [](Services& s) { s.discover_manager.stop(); }},
};

}  // namespace

void block_startup(Services& services, const std::string& failure,
                   std::optional<storage_startup::StorageFailureKind> known) {
  storage_startup::block_startup(services.startup_stop, failure, known);
}

Result<void> setup_app(Services& services) {
  StartContext context;
  for (const Stage& stage : kStages) {
    if (!stage.start) continue;
    if (auto trace = services.trace)
      base::ignore_failure(
          trace->steps.with_locked([&](std::vector<std::string>& steps) { steps.emplace_back(stage.name); }),
          "the start-up trace is for tests only");
    if (TRY(stage.start(services, context)) == Next::end) return ok();
  }
  return ok();
}

void stop_services(Services& services) {
  // Every stop does nothing for a service that never started (start-up stopped early, or a test built
  // only part of the application). The failure dialog's thread is not joined here: the exit event may
  // come while the loop still runs, and the dialog ends only with the loop (join_after_loop).
  for (const Stage& stage : kStages | std::views::reverse) {
    if (!stage.quiesce) continue;
    stage.quiesce(services);
    if (auto trace = services.trace)
      base::ignore_failure(trace->quiesced.with_locked(
                               [&](std::vector<std::string>& steps) { steps.emplace_back(stage.name); }),
                           "the start-up trace is for tests only");
  }
  for (const Stage& stage : kStages | std::views::reverse) {
    if (!stage.stop) continue;
    stage.stop(services);
    note_exit(services, stage.name);
  }
}

}  // namespace corvalune::lib
