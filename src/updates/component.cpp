#include "updates/component.h"

#include "store/store_handle.h"

namespace corvalune::updates {

Result<void> create_manager(Services& services) {
  services.manager.set(TRY(UpdateManager::create(services.environment)));
  return ok();
}

Result<void> start_update_check(Services& services, const base::StartContext&) {
  auto manager = services.manager.get();
  if (!manager) return ok();
  manager->restore_dismissal(services.store.get().get());
  manager->start_checks(services);
  return ok();
}

void stop_update_check(Services& services) {
  if (auto manager = services.manager.get()) manager->stop();
}

}  // namespace corvalune::updates
