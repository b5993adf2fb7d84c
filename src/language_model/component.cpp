#include "language_model/component.h"

#include "language_model/bridge.h"
#include "language_model/selection.h"

namespace corvalune::language_model {

Result<void> restore_provider_selection(Services& services, const base::StartContext&) {
  auto bridge = services.bridge.get();
  auto store = services.store.get();
  if (bridge && store) restore_selection(*store, *bridge);
  return ok();
}

void stop_bridge(Services& services) {
  if (auto bridge = services.bridge.get()) bridge->stop();
}

}  // namespace corvalune::language_model
