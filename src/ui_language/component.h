#pragma once
// The interface language's part in the application's life: once the settings are read and the tray
// exists, what follows the language is relabelled, and a short thread then reads the system's language
// (joined at exit).

#include <functional>
#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/thread.h"
#include "command/module.h"
#include "ui_language/module_graph.h"
#include "ui_language/ui_language.h"

namespace corvalune::ui_language {
class SurfacesSource;
}
namespace corvalune::tray {
class TrayState;
}

namespace corvalune::ui_language {

// The interface language applied to what follows it (the main window's title, the tray's texts): what
// first shows one of those takes this, so it starts once they are labelled.
struct LanguageApplied {};

// What the component reaches of the application, and its thread.
struct Lifecycle {
  // What follows the interface language, as it stands when asked.
  std::function<Surfaces()> surfaces;
  // What the relabelling reads through the surfaces, filled by the settings and by the tray: it starts
  // after both.
  const base::Slot<UiLanguageState>* language = nullptr;
  const base::Slot<tray::TrayState>* tray = nullptr;
  std::unique_ptr<base::NamedThread> system_language = {};
  LanguageApplied applied = {};
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
void provide_applied(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> apply_interface_language(Lifecycle& lifecycle, const base::StartContext&);
Result<void> start_system_language_thread(Lifecycle& lifecycle, const base::StartContext&);
void stop_system_language_thread(Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("ui_language"),
                  .takes =
                      base::takes<SurfacesSource, base::Slot<UiLanguageState>, base::Slot<tray::TrayState>>,
                  .provides = base::provides<LanguageApplied>,
                  .steps = {{"apply interface language", apply_interface_language},
                            {"start system language thread", start_system_language_thread}},
                  .quiesce = stop_system_language_thread},
    .build = build_lifecycle,
    .provide = provide_applied};

}  // namespace corvalune::ui_language
