#pragma once
// The windows' part in the application's life. The window operations every module uses (`Windows`) are
// built first, from the shell, the start-up gate and the interface language, and shared; shortly after
// the interface language is applied, the main window is put into its full form and shown, from a short
// thread (joined at exit), which the start-up window's component owns.

#include <memory>

#include "app_window/module_graph.h"
#include "app_window/windows.h"
#include "base/component.h"
#include "base/service_registry.h"
#include "base/thread.h"
#include "command/module.h"
#include "shell/shell.h"
#include "storage_startup/gate.h"

namespace corvalune::ui_language {
class UiLanguageState;
struct LanguageApplied;
}  // namespace corvalune::ui_language

namespace corvalune::app_window {

// What the component reaches of the application, and its thread.
struct Lifecycle {
  const shell::ShellRef& shell;
  Windows& windows;
  // The main window is shown in the interface language, so only once that is applied.
  const ui_language::LanguageApplied& language;
  std::unique_ptr<base::NamedThread> startup_window = {};
};

Result<std::unique_ptr<Windows>> build_windows(const base::ServiceRegistry& shared);
void provide_windows(base::ServiceRegistry& shared, Windows& windows);

inline constexpr command::Module<Windows> kWindowsModule{
    .component = {.name = graph::kGraph.name("windows"),
                  .takes = base::takes<shell::ShellRef, storage_startup::Gate>,
                  // Read as each window opens, once the settings filled it.
                  .holds = base::takes<base::Slot<ui_language::UiLanguageState>>,
                  .provides = base::provides<Windows>},
    .build = build_windows,
    .provide = provide_windows};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> start_startup_window_thread(Lifecycle& lifecycle, const base::StartContext&);
void stop_startup_window_thread(Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("startup_window"),
                  .takes = base::takes<shell::ShellRef, Windows, ui_language::LanguageApplied>,
                  .steps = {{"start start-up window", start_startup_window_thread}},
                  .quiesce = stop_startup_window_thread},
    .build = build_lifecycle};

}  // namespace corvalune::app_window
