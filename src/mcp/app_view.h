#pragma once
// What the MCP tools read of the running application beyond the store: the calendar's upcoming
// meetings, the agenda of a meeting, and the recording state. Assembly
// fills these from the modules that own them; an empty function means the part is not there (no
// calendar: no meetings; no agenda store: no agenda; no recording state yet: "preparing").

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::mcp {

struct McpMeetingParticipant {
  std::string response;
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool is_self = false;
};

// An upcoming calendar meeting as the tools show it: texts already free of links, the join link dropped.
struct McpMeeting {
  std::string key;
  std::string title;
  std::int64_t start_ms = 0;
  std::optional<std::int64_t> end_ms;
  std::optional<std::string> description;
  std::vector<McpMeetingParticipant> participants;
  bool join_available = false;
};

// The parts of the shared recording state the status tool reports.
struct RecordingStatus {
  enum class Phase { loading, ready, listening, error };
  Phase phase = Phase::loading;
  bool finalizing = false;
  std::string diarization_state;
  std::string speaker_profiles_state;
};

struct AppView {
  std::function<std::vector<McpMeeting>()> calendar_meetings;
  std::function<std::optional<std::string>(std::string_view calendar_key)> agenda_items;
  std::function<std::optional<RecordingStatus>()> recording_status;
};

}  // namespace corvalune::mcp
