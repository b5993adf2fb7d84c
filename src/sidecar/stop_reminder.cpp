/*
 * Turns level samples into the start of each source's silent stretch, with one tracker per source
 * so that sound on one leaves the other's stretch running.
 */
#include "sidecar/stop_reminder.h"

#include <cmath>

namespace corvalune::sidecar::stop_reminder {

void track_silence(sidecar::StopReminderFields& fields, std::string_view source, double level,
                   sidecar::MonotonicInstant now) {
  sidecar::SilenceTracker* tracker = nullptr;
  if (source == "microphone") {
    tracker = &fields.microphone;
  } else if (source == "system") {
    tracker = &fields.system;
  } else {
    return;
  }
  if (!std::isfinite(level) || level < 0 || level > 1) {
    // silent_since stays set, but without last_sample the next silent sample restarts the stretch.
    tracker->last_sample.reset();
    return;
  }
  if (level > kSilenceLevel) {
    fields.suppressed_until_sound = false;
    tracker->silent_since.reset();
    tracker->last_sample = now;
    return;
  }
  // A clock that ran backwards counts as no gap.
  const bool continues =
      tracker->last_sample && (now <= *tracker->last_sample || now - *tracker->last_sample <= kTrackingGap);
  // Silent samples at 0 s, 3 s and 7 s: the second keeps the start at 0, the third moves it to 7.
  if (!continues || !tracker->silent_since) tracker->silent_since = now;
  tracker->last_sample = now;
}

}  // namespace corvalune::sidecar::stop_reminder
