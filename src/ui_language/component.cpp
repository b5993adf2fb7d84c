/*
 * Runs the interface language's start-up and exit steps. The first step relabels with the language
 * known so far; the second starts a thread that reads the system's language and relabels again if
 * that matters. Both gather the surfaces anew when they run.
 */
#include "ui_language/component.h"

#include "ui_language/surfaces_source.h"

namespace corvalune::ui_language {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [source, language, tray] =
      TRY((shared.take<SurfacesSource, base::Slot<UiLanguageState>, base::Slot<tray::TrayState>>()));
  // The lambda keeps a pointer, not a copy, so the shared source must outlive this lifecycle and
  // its thread.
  const SurfacesSource* gathered = &source;
  return std::unique_ptr<Lifecycle>(
      new Lifecycle{.surfaces = [gathered] { return (*gathered)(); }, .language = &language, .tray = &tray});
}

void provide_applied(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.applied);
}

Result<void> apply_interface_language(Lifecycle& lifecycle, const base::StartContext&) {
  apply(lifecycle.surfaces());
  return ok();
}

Result<void> start_system_language_thread(Lifecycle& lifecycle, const base::StartContext&) {
  lifecycle.system_language = std::make_unique<base::NamedThread>(
      "ui-language",
      [surfaces = lifecycle.surfaces](std::stop_token) { refresh_system_language(surfaces()); });
  return ok();
}

void stop_system_language_thread(Lifecycle& lifecycle) {
  // Nothing to join when the thread step never ran.
  if (!lifecycle.system_language) return;
  lifecycle.system_language->request_stop();
  lifecycle.system_language.reset();  // joins
}

}  // namespace corvalune::ui_language
