#pragma once
// The capture service as the history import sees it (history_transfer::CaptureControl): whether capture
// is busy, and the stop and restart around writing the voice-profile store the service reads at start.

namespace corvalune::lib {

struct Services;

// Once the capture service's handle and state exist: fills the history commands' capture control.
void install_capture_control(Services& services);

}  // namespace corvalune::lib
