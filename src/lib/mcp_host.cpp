#include "lib/mcp_host.h"

#include "lib/services.h"
#include "mcp/app_view.h"
#include "sidecar/state.h"

namespace corvalune::lib {

mcp::Host mcp_host(Services& services) {
  auto view = std::make_shared<mcp::AppView>();
  // The recording state is read through its slot at each call: the state appears once the capture
  // service is registered, after the listener may already run.
  view->recording_status = [&slot = services.capture_state]() -> std::optional<mcp::RecordingStatus> {
    const auto state = slot.get();
    if (!state) return std::nullopt;
    const sidecar::CorvaluneStateRecord record = state->snapshot();
    mcp::RecordingStatus status;
    switch (record.phase) {
      case sidecar::Phase::loading: status.phase = mcp::RecordingStatus::Phase::loading; break;
      case sidecar::Phase::ready: status.phase = mcp::RecordingStatus::Phase::ready; break;
      case sidecar::Phase::listening: status.phase = mcp::RecordingStatus::Phase::listening; break;
      case sidecar::Phase::error: status.phase = mcp::RecordingStatus::Phase::error; break;
    }
    status.finalizing = record.finalizing;
    status.diarization_state = record.diarization_state;
    status.speaker_profiles_state = record.speaker_profiles_state;
    return status;
  };
  // No calendar store or agenda reader on this build yet: no upcoming meetings and no agendas.
  return mcp::Host{services.store.get(), services.mcp.get(), std::move(view)};
}

}  // namespace corvalune::lib
