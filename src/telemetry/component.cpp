#include "telemetry/component.h"

#include "store/store_handle.h"

namespace corvalune::telemetry {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  return std::unique_ptr<Lifecycle>(
      new Lifecycle{.manager = *TRY(shared.find<base::Slot<TelemetryManager>>()),
                    .store = *TRY(shared.find<base::Slot<store::StoreHandle>>()),
                    .environment = *TRY(shared.find<base::Environment>())});
}

Result<void> create_manager(Lifecycle& lifecycle) {
  lifecycle.manager.set(std::make_shared<TelemetryManager>(lifecycle.environment));
  return ok();
}

Result<void> start_telemetry(Lifecycle& lifecycle, const base::StartContext&) {
  auto telemetry = lifecycle.manager.get();
  if (!telemetry) return ok();
  telemetry->enable();
  telemetry->record_app_opened(lifecycle.store.get().get());
  return ok();
}

void stop_telemetry(Lifecycle& lifecycle) {
  if (auto telemetry = lifecycle.manager.get()) telemetry->stop();
}

}  // namespace corvalune::telemetry
