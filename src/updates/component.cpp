/*
 * Connects the update offer to the application's start and exit. build_services gathers the shared
 * references, create_manager fills the manager slot, start_update_check reads an old dismissal and
 * then starts the thread, and stop_update_check ends it. LanguageSurfaces stands apart: it holds
 * its own Services and yields, on request, what must be redrawn when the interface language
 * changes.
 */
#include "updates/component.h"

#include "app_window/windows.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "shell/shell.h"
#include "store/store_handle.h"
#include "tray/tray.h"
#include "ui_language/ui_language.h"

namespace corvalune::updates {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  // The names bind by position, so their order must match the type list. The extra parentheses
  // keep the commas of that list from splitting the macro's argument.
  auto [shell, windows, store, tray, ui_language, manager, environment] =
      TRY((shared.take<shell::ShellRef, app_window::Windows, base::Slot<store::StoreHandle>,
                       base::Slot<tray::TrayState>, base::Slot<ui_language::UiLanguageState>,
                       base::Slot<UpdateManager>, base::Environment>()));
  return std::unique_ptr<Services>(new Services{.shell = shell,
                                                .windows = windows,
                                                .store = store,
                                                .tray = tray,
                                                .ui_language = ui_language,
                                                .manager = manager,
                                                .environment = environment});
}

// source captures this, so the object must stay at one address; it is therefore not copyable and
// is built behind a unique_ptr. Each call of source makes a fresh Surfaces that refers to the
// members of update.
LanguageSurfaces::LanguageSurfaces(Services services)
    : update(services), source([this] {
        return ui_language::Surfaces{update.shell, update.ui_language, update.environment,
                                     [this](bool chinese) {
                                       // The update item carries its own label; it follows the language
                                       // before the menu is drawn.
                                       if (auto manager = update.manager.get())
                                         manager->refresh_tray_item(update);
                                       if (auto state = update.tray.get(); state && update.shell.has())
                                         base::ignore_failure(state->publish(update.shell(), chinese),
                                                              "the tray keeps its old labels");
                                     }};
      }) {}

Result<std::unique_ptr<LanguageSurfaces>> build_language_surfaces(const base::ServiceRegistry& shared) {
  auto update = TRY(build_services(shared));
  return std::make_unique<LanguageSurfaces>(*update);
}

// source points back into surfaces, so surfaces must outlive every use of what is shared here.
void provide_language_surfaces(base::ServiceRegistry& shared, LanguageSurfaces& surfaces) {
  shared.provide(surfaces.source);
}

Result<void> create_manager(Services& services) {
  services.manager.set(TRY(UpdateManager::create(services.environment)));
  return ok();
}

Result<void> start_update_check(Services& services, const base::StartContext&) {
  auto manager = services.manager.get();
  // Without a manager there is nothing to check, and start-up goes on.
  if (!manager) return ok();
  manager->restore_dismissal(services.store.get().get());
  manager->start_checks(services);
  return ok();
}

void stop_update_check(Services& services) {
  if (auto manager = services.manager.get()) manager->stop();
}

}  // namespace corvalune::updates
