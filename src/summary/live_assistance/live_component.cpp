#include "summary/live_assistance/live_component.h"

namespace corvalune::summary {

Result<std::unique_ptr<LiveLifecycle>> build_live_lifecycle(const base::ServiceRegistry& shared) {
  auto* live = TRY(shared.find<SummaryManager>());
  return std::unique_ptr<LiveLifecycle>(new LiveLifecycle{.live = *live});
}

void request_live_stop(LiveLifecycle& lifecycle) {
  lifecycle.live.request_stop();
}

void stop_live(LiveLifecycle& lifecycle) {
  lifecycle.live.stop();
}

}  // namespace corvalune::summary
