#pragma once
// Dictation's part in the application's life: with dictation switched on and keyboard access to the
// display, the key watch starts once (a watch that cannot start shows as not watching in the dictation
// state); at exit the key watch and dictation's short threads end before the capture service they write to.
// Its view of the application is built here from the shared services: it writes its commands to the
// capture service and takes the service's dictation events, and its page commands sit beside it.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "dictation/commands.h"
#include "dictation/dictation.h"
#include "dictation/module_graph.h"

namespace corvalune::sidecar {
struct Services;
}
namespace corvalune::telemetry {
class TelemetryManager;
}

namespace corvalune::dictation {

// The session, key watch and short threads, and the view over them the commands and events use.
struct Lifecycle {
  Lifecycle(const shell::ShellRef& shell, const app_window::Windows& windows,
            base::Slot<store::StoreHandle>& store,
            const base::Slot<ui_language::UiLanguageState>& ui_language)
      : services{.shell = shell,
                 .windows = windows,
                 .store = store,
                 .ui_language = ui_language,
                 .dictation = dictation,
                 .send = {},
                 .count_insertion_failure = {},
                 .identify_language = {},
                 .accessible_focus = {}} {}

  base::Slot<Dictation> dictation;
  Services services;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> start_key_watch(Lifecycle& lifecycle, const base::StartContext&);
void stop_dictation(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("dictation"),
                  .takes = base::takes<shell::ShellRef, app_window::Windows, base::Slot<store::StoreHandle>,
                                       base::Slot<ui_language::UiLanguageState>, base::Environment,
                                       base::Slot<telemetry::TelemetryManager>, sidecar::Services>,
                  .steps = {{"start dictation key watch", start_key_watch}},
                  .quiesce = stop_dictation},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::dictation
