#pragma once
// Silence tracking for the "Stop recording?" reminder: each audio source keeps the start of its current
// silent stretch, which the reminder watcher reads when it decides whether to ask.

#include <chrono>
#include <string_view>

#include "sidecar/state.h"

namespace corvalune::sidecar::stop_reminder {

// At or below this linear level a sample is silence.
inline constexpr double kSilenceLevel = 0.0025;
// Silent samples of one source at most this far apart belong to one stretch.
inline constexpr auto kTrackingGap = std::chrono::seconds(3);

// One level sample of `source` ("system" or "microphone"; others are ignored). The caller holds the state
// lock. A level that is not a number within 0..1 breaks the stretch without starting a new one.
void track_silence(sidecar::StopReminderFields& fields, std::string_view source, double level,
                   sidecar::MonotonicInstant now);

}  // namespace corvalune::sidecar::stop_reminder
