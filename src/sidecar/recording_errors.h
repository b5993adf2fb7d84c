#pragma once

#include "sidecar/services.h"
// Reporting a capture failure: the recording state goes to its error phase with the message, a running
// recording is marked failed, and the state is published.

#include <string>

#include "base/sentence.h"

namespace corvalune::sidecar {

class CaptureState;

void broadcast_recording_state(CaptureState& state, Services& services, std::string message);
// The same with a sentence that carries a reason, by which a page translates it.
void broadcast_recording_state(CaptureState& state, Services& services, base::Sentence message);
// The same for a fixed text such as "The capture service keeps stopping.".
void broadcast_recording_error(CaptureState& state, Services& services, std::string message);

}  // namespace corvalune::sidecar
