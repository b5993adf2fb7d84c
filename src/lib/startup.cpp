// The start-up sequence. Each step is one function, run in this order; a storage failure stops the
// sequence after setting the start-up gate.

#include "lib/startup.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/thread.h"
#include "lib/app.h"
#include "lib/app_paths.h"
#include "lib/windows.h"
#include "shell/shell.h"
#include "storage_startup/database_path.h"
#include "storage_startup/gate.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::lib {
namespace {

// Delay before the main window is put into its full form and shown.
constexpr auto kStartupWindowDelay = std::chrono::milliseconds(100);

std::optional<std::string> read_setting(App& app, std::string_view key) {
  auto store = app.try_state<store::StoreHandle>();
  if (!store) return std::nullopt;
  auto value = store::load_setting(*store, key);
  return value ? *value : std::nullopt;
}

// --- Storage phase ---

std::optional<std::filesystem::path> resolve_data_dir(App& app) {
  auto dir = app_data_dir();
  if (!dir) {
    block_startup(app, "resolve app data dir: " + dir.error());
    return std::nullopt;
  }
  return *dir;
}

bool check_database_path(App& app, const std::filesystem::path& data_dir) {
  if (auto checked = storage_startup::check_database_path(data_dir); !checked) {
    block_startup(app, checked.error());
    return false;
  }
  return true;
}

bool open_store(App& app, const std::filesystem::path& data_dir) {
  auto store = store::StoreHandle::open(data_dir);
  if (!store) {
    // Keep the failure in the handle, so everything that asks for the store reports it.
    app.manage(std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed(store.error())));
    block_startup(app, store.error());
    return false;
  }
  app.manage(std::shared_ptr<store::StoreHandle>(std::move(*store)));
  return true;
}

// --- State phase ---

void register_settings_states(App& app) {
  app.manage(std::make_shared<ui_language::UiLanguageState>(
      ui_language::preference_from_setting(read_setting(app, "ui_language"))));
}

// --- Service phase ---

void start_system_language_thread(App& app) {
  std::thread([&app] {
    base::set_current_thread_name("ui-language");
    ui_language::refresh_system_language(app);
  }).detach();
}

void start_startup_window_thread(App& app) {
  std::thread([&app] {
    std::this_thread::sleep_for(kStartupWindowDelay);
    (void)app.shell().post_to_main([&app] {
      if (auto shown = set_main_window_mode(app, false); !shown) {
        fmt::print(stderr, "[corvalune] show the main window: {}\n", shown.error());
      }
    });
  }).detach();
}

}  // namespace

void block_startup(App& app, const std::string& failure) {
  auto gate = app.try_state<storage_startup::Gate>();
  if (gate) gate->block();
  fmt::print(stderr, "[corvalune] startup blocked by a storage failure: {}\n", failure);
  if (app.has_shell() && app.shell().has_window(kMainWindow)) (void)app.shell().hide_window(kMainWindow);
}

Result<void> setup_app(App& app) {
  // Storage phase.
  auto data_dir = resolve_data_dir(app);
  if (!data_dir) return ok();
  if (!check_database_path(app, *data_dir)) return ok();
  if (!open_store(app, *data_dir)) return ok();

  // State phase.
  register_settings_states(app);

  // Service phase.
  TRY(tray::build(app));
  ui_language::apply(app);
  start_system_language_thread(app);
  start_startup_window_thread(app);
  return ok();
}

}  // namespace corvalune::lib
