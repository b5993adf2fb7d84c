#include "recording_privacy/component.h"

namespace corvalune::recording_privacy {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry&) {
  return std::make_unique<Lifecycle>();
}

Result<void> start_sweep(Lifecycle& lifecycle, const base::StartContext& context) {
  lifecycle.sweep = debug_audio::start_retention_sweep(context.data_dir / debug_audio::kFolderName);
  return ok();
}

void stop_sweep(Lifecycle& lifecycle) {
  if (lifecycle.sweep) lifecycle.sweep->stop();
}

}  // namespace corvalune::recording_privacy
