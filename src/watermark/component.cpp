#include "watermark/component.h"

namespace corvalune::watermark {

Result<void> start_refresh(Services& services, const base::StartContext&) {
  services.refresh = std::make_unique<RefreshLoop>(services);
  return ok();
}

void stop_refresh(Services& services) {
  if (services.refresh) services.refresh->stop();
}

}  // namespace corvalune::watermark
