#include "ui_language/component.h"

#include "ui_language/surfaces_source.h"

namespace corvalune::ui_language {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  const SurfacesSource* source = TRY(shared.find<SurfacesSource>());
  return std::unique_ptr<Lifecycle>(new Lifecycle{.surfaces = [source] { return (*source)(); }});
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
  if (!lifecycle.system_language) return;
  lifecycle.system_language->request_stop();
  lifecycle.system_language.reset();  // joins
}

}  // namespace corvalune::ui_language
