// The start-up sequence. Each step is one function, run in this order; a storage failure stops the
// sequence after setting the start-up gate.

#include "phone_link/services.h"
#include "lib/startup.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app_window/windows.h"
#include "dictation/dictation.h"
#include "history_transfer/history_export.h"
#include "base/thread.h"
#include "language_model/selection.h"
#include "translation/translation.h"
#include "lib/mcp_host.h"
#include "lib/meeting_detection.h"
#include "lib/calendar_start.h"
#include "watermark/state.h"
#include "lib/services.h"
#include "mcp/lifecycle.h"
#include "model_migration/model_migration.h"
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
#include "tray/tray.h"
#include "ui_language/ui_language.h"
#include "workflows/recovery.h"
#include "discover/run_state.h"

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
  auto dir = platform::app_data_dir();
  if (!dir) {
    block_startup(services, "resolve app data dir: " + dir.error());
    return std::nullopt;
  }
  // The search model lookups find the installed model through the recorded folder.
  search::core::record_data_dir(*dir);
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
  options.start_search_worker = [](const std::filesystem::path& database,
                                   const std::filesystem::path& index_dir) {
    return search::index::start_worker(database, index_dir);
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
  if (auto probed = search::index::probe_and_quarantine(data_dir); !probed) {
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
void migrate_model_folders(const std::filesystem::path& data_dir) {
  model_migration::migrate_model_folders(data_dir);
}

// --- State phase ---

// The states whose content comes from settings rows, in their registration order. A missing,
// unreadable or invalid row gives the state its default. (The camera watermark's state and the
// meeting-presence coordinator join here with their subsystems.)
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

// Once transcript search has caught up (checked every 10 seconds, at most 180 times), the summaries of
// recordings still without one are caught up too.
void start_summary_backlog_watcher(Services& services) {
  services.startup_threads.push_back(
      std::make_unique<base::NamedThread>("summary-watch", [&services](std::stop_token stop) {
        for (int check = 0; check < 180; ++check) {
          if (!base::sleep_unless_stopped(stop, std::chrono::seconds(10))) return;
          if (services.search_ready()) {
            services.summaries.start_summary_backlog();
            return;
          }
        }
      }));
}

void start_system_language_thread(Services& services) {
  services.startup_threads.push_back(std::make_unique<base::NamedThread>(
      "ui-language",
      [&services](std::stop_token) { ui_language::refresh_system_language(services.language_surfaces()); }));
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
  services.startup_threads.push_back(
      std::make_unique<base::NamedThread>("startup-window", [&services](std::stop_token stop) {
        if (!base::sleep_unless_stopped(stop, kStartupWindowDelay)) return;
        base::ignore_failure(services.shell().post_to_main([&services] {
          if (auto shown = app_window::set_main_window_mode(services.windows, false); !shown) {
            fmt::print(stderr, "[corvalune] show the main window: {}\n", shown.error());
          }
        }),
                             "after exit nobody shows the window");
      }));
}

}  // namespace

void block_startup(Services& services, const std::string& failure,
                   std::optional<storage_startup::StorageFailureKind> known) {
  storage_startup::block_startup(services.startup_stop, failure, known);
}

Result<void> setup_app(Services& services) {
  auto trace = services.trace;
  auto step = [&](std::string_view name) {
    if (trace)
      base::ignore_failure(
          trace->steps.with_locked([&](std::vector<std::string>& steps) { steps.emplace_back(name); }),
          "the start-up trace is for tests only");
  };

  // Storage phase: a failure sets the start-up gate and ends the sequence.
  step("resolve data folder");
  auto data_dir = resolve_data_dir(services);
  if (!data_dir) return ok();
  step("check database path");
  if (!check_database_path(services, *data_dir)) return ok();
  step("migrate model folders");
  migrate_model_folders(*data_dir);
  step("check database path");
  if (!check_database_path(services, *data_dir))
    return ok();  // the migration moved files inside the data folder
  step("start troubleshooting-audio sweep");
  services.debug_audio_sweep = recording_privacy::debug_audio::start_retention_sweep(
      *data_dir / recording_privacy::debug_audio::kFolderName);
  step("protect search folders");
  protect_search_folders(*data_dir);
  step("probe search index");
  if (!probe_search_index(services, *data_dir)) return ok();
  step("open store");
  if (!open_store(services, *data_dir)) return ok();
  // (Workflow refresh and the automation scheduler start here with workflows.)

  // State phase.
  step("register settings states");
  register_settings_states(services);

  // Service phase. The browser bridge, native meeting detection and the phone link start here as their
  // subsystems land.
  step("create phone link");
  phone_link::connect_capture_hooks(services.phone);
  phone_link::create_phone_link(services.phone, *data_dir);
  step("restore local model selection");
  restore_language_model_selection(services);
  step("start telemetry");
  start_telemetry(services);
  step("start MCP service");
  mcp::setup_service(mcp_host(services));
  step("start browser bridge");
  start_browser_bridge(services, *data_dir);
  step("start native meeting detection");
  start_native_meeting_detection(services);
  step("restore capture service state");
  sidecar::register_capture_service(services.capture);
  step("restore live translation");
  translation::restore_language(services.live_translation);
  start_summary_backlog_watcher(services);
  step("build tray");
  services.tray.set(TRY(tray::build(services.shell(), ui_language::is_chinese(services.ui_language))));
  step("apply interface language");
  ui_language::apply(services.language_surfaces());
  step("start system language thread");
  start_system_language_thread(services);
  step("start camera watermark refresh");
  services.watermark_refresh = std::make_unique<watermark::RefreshLoop>(services.watermark);
  step("apply start at login");
  apply_open_at_login(services);
  step("start dictation key watch");
  start_dictation_key_watch(services);
  step("start update check");
  start_update_check(services);
  step("start start-up window");
  start_startup_window_thread(services);
  step("start calendars");
  start_calendars(services, *data_dir);
  // (Connected imports follow here as their subsystem lands.)
  step("launch capture service");
  sidecar::launch_capture_service(services.capture);
  return ok();
}

}  // namespace corvalune::lib
