#pragma once
// The update offer's part in the application's life: the manager exists before the shell, the check starts
// once the store is open (an earlier dismissal is read before the first check can publish an offer), and at
// exit the check, which may be waiting on the network, stops. Its view of the application is built here
// from the shared services, with its commands beside it. What follows the interface language (the main
// window's title, the tray and the update item's own label) is gathered here, the lowest module that
// reaches all three, and shared first, for the interface language's component.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "ui_language/surfaces_source.h"
#include "updates/commands.h"
#include "updates/module_graph.h"
#include "updates/update_manager.h"

namespace corvalune::updates {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);
Result<void> create_manager(Services& services);
Result<void> start_update_check(Services& services, const base::StartContext&);
void stop_update_check(Services& services);

// What follows the interface language, gathered when asked over the update offer's references.
struct LanguageSurfaces {
  explicit LanguageSurfaces(Services update);
  LanguageSurfaces(const LanguageSurfaces&) = delete;
  LanguageSurfaces& operator=(const LanguageSurfaces&) = delete;
  Services update;
  ui_language::SurfacesSource source;
};

Result<std::unique_ptr<LanguageSurfaces>> build_language_surfaces(const base::ServiceRegistry& shared);
void provide_language_surfaces(base::ServiceRegistry& shared, LanguageSurfaces& surfaces);

inline constexpr command::Module<LanguageSurfaces> kSurfacesModule{
    .component = {.name = graph::kGraph.name("language_surfaces"),
                  .takes = base::takes<shell::ShellRef, app_window::Windows, base::Slot<UpdateManager>,
                                       base::Environment>,
                  // Read when the surfaces are relabelled, by which time the tray and the settings filled them.
                  .holds = base::takes<base::Slot<store::StoreHandle>, base::Slot<tray::TrayState>,
                                       base::Slot<ui_language::UiLanguageState>>,
                  .provides = base::provides<ui_language::SurfacesSource>},
    .build = build_language_surfaces,
    .provide = provide_language_surfaces};

inline constexpr command::Module<Services> kModule{
    .component = {.name = graph::kGraph.name("updates"),
                  .takes = base::takes<shell::ShellRef, app_window::Windows, base::Slot<store::StoreHandle>,
                                       base::Slot<tray::TrayState>, base::Slot<ui_language::UiLanguageState>,
                                       base::Slot<UpdateManager>, base::Environment>,
                  .create = create_manager,
                  .steps = {{"start update check", start_update_check}},
                  .quiesce = stop_update_check},
    .build = build_services,
    .install = install_update_commands,
    .commands = kCommands};

}  // namespace corvalune::updates
