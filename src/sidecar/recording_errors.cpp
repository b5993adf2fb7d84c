#include "sidecar/recording_errors.h"

#include <utility>

#include "sidecar/state.h"
#include "sidecar/telemetry_hooks.h"

namespace corvalune::sidecar {

void broadcast_recording_state(CaptureState& state, Services& services, std::string message) {
  broadcast_recording_state(state, services, base::Sentence{std::move(message), {}});
}

void broadcast_recording_state(CaptureState& state, Services& services, base::Sentence message) {
  const bool was_listening = state.with_record([&](CaptureStateRecord& record) {
    const bool listening = record.phase == Phase::listening;
    record.finalizing = false;
    record.transcription_pipeline_pending.reset();
    record.phase = Phase::error;
    record.error = message.text();
    record.error_sentence = std::move(message);
    record.unsaved_row_error = false;
    record.recording_failed = listening;
    record.restart_attempt = 0;
    record.restart_max = 0;
    record.metrics.system_backlog_ms = 0;
    record.metrics.microphone_backlog_ms = 0;
    return listening;
  });
  // The browser bridge is not told of a recording that ends here: it hears of stops only through the
  // capture service's stop event (event_end.cpp).
  report_capture_failure(services, was_listening);
  emit_state(services, state);
}

void broadcast_recording_error(CaptureState& state, Services& services, std::string message) {
  broadcast_recording_state(state, services, std::move(message));
}

}  // namespace corvalune::sidecar
