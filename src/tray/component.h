#pragma once
// The tray's part in the application's life: once the settings are read, the tray is built in the
// interface language.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "shell/shell.h"
#include "tray/module_graph.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::tray {

// What the component reaches (all of it owned by the application).
struct Lifecycle {
  base::Slot<TrayState>& tray;
  const shell::ShellRef& shell;
  const base::Slot<ui_language::UiLanguageState>& ui_language;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> build_tray(Lifecycle& lifecycle, const base::StartContext&);

inline constexpr command::Module<Lifecycle> kModule{
    .component =
        {.name = graph::kGraph.name("tray"),
         .takes =
             base::takes<base::Slot<TrayState>, shell::ShellRef, base::Slot<ui_language::UiLanguageState>>,
         // It fills the tray's slot assembly shares once the tray is built.
         .provides = base::provides<base::Slot<TrayState>>,
         .steps = {{"build tray", build_tray}}},
    .build = build_lifecycle};

}  // namespace corvalune::tray
