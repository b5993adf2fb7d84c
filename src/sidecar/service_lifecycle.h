#pragma once

#include "sidecar/services.h"
// The capture service in the application's start-up and exit: its states are registered in the service
// phase, it is launched as the last start-up step, and it is stopped in the exit order, after a running
// recording has had a bounded time to deliver its final transcript.

namespace corvalune::sidecar {

// Registers `Sidecar` (with the saved microphone choice) and `CaptureState` when they are not yet
// registered, clears the state's pipeline flags and copies the microphone choice into it.
void register_capture_service(Services& services);

// Launches the service once; a failure is logged and shown in the recording state, and the application
// runs on without it.
void launch_capture_service(Services& services);

// At exit, first: a running recording is stopped the normal way and its final transcript awaited
// (bounded by the handle's exit wait). The process keeps running.
void end_recording_for_exit(Services& services);

// At exit, then: embedding requests and the language model's link to the process end, and the process
// is killed.
void stop_capture_service_for_exit(Services& services);

}  // namespace corvalune::sidecar
