#include "lib/mcp_host.h"

#include "agenda/component.h"
#include "base/environment.h"
#include "calendar/followers.h"
#include "calendar/manager.h"
#include "lib/services.h"
#include "mcp/app_view.h"
#include "mcp/recording_access.h"
#include "sidecar/state.h"

namespace corvalune::lib {

mcp::Host mcp_host(Services& services, const calendar::ManagerSource& calendar) {
  auto view = std::make_shared<mcp::AppView>();
  // The recording state is read through its slot at each call: the state appears once the capture
  // service is registered, after the listener may already run.
  view->recording_status = [&slot = services.capture_state]() -> std::optional<mcp::RecordingStatus> {
    const auto state = slot.get();
    if (!state) return std::nullopt;
    const sidecar::CaptureStateRecord record = state->snapshot();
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
  // The calendars' upcoming meetings, read at each call. Title and description lose the meeting's own links
  // (as a recording keeps them) and every other link word, as recording text does; the join link itself is
  // never handed out.
  view->calendar_meetings = [&calendar]() -> std::vector<mcp::McpMeeting> {
    const auto manager = calendar.manager();
    if (!manager) return {};
    const auto snapshot = manager->snapshot();
    if (!snapshot) return {};
    std::vector<mcp::McpMeeting> meetings;
    for (const calendar::CalendarMeeting& meeting : snapshot->upcoming) {
      const auto cleaned = calendar::linked_meeting(meeting);
      std::optional<std::string> description;
      if (cleaned.agenda) description = mcp::strip_links(*cleaned.agenda);
      mcp::McpMeeting shown{.key = meeting.key,
                            .title = mcp::strip_links(cleaned.title),
                            .start_ms = meeting.start_ms,
                            .end_ms = meeting.end_ms,
                            .description = std::move(description),
                            .participants = {},
                            .join_available = meeting.join_available};
      for (const auto& participant : meeting.participants) {
        shown.participants.push_back({participant.response, participant.name, participant.email, participant.is_self});
      }
      meetings.push_back(std::move(shown));
    }
    return meetings;
  };
  view->agenda_items = [&services](std::string_view key) {
    return agenda::prompt_items(services.environment, std::string(key));
  };
  return mcp::Host{services.store.get(), services.mcp.get(), std::move(view),
                   std::make_shared<const base::Environment>(services.environment)};
}

}  // namespace corvalune::lib
