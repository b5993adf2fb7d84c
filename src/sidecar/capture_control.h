#pragma once
// The capture service as the history import sees it (history_transfer::CaptureControl): whether capture
// is busy, and the stop and restart around writing the voice-profile store the service reads at start.

#include <memory>

#include "history_transfer/services.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

// Over the capture service's handle and state as `services` holds them when asked.
std::shared_ptr<history_transfer::CaptureControl> capture_control(Services& services);

}  // namespace corvalune::sidecar
