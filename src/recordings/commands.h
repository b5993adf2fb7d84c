#pragma once
// The saved-recording commands of the frontend: the storage report, the recording list and transcript
// search, titles and labels, transcript pages and summaries, and the edits (speaker rename, paragraph
// edit, find and replace, deletion).

#include <functional>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::summary {
class Summaries;
}

namespace corvalune::recordings {

// What the saved-recording commands reach: the store ("store" in their not-ready error).
struct Services {
  base::Slot<store::StoreHandle>& store;
  // The summaries: whether one is being written (the saved summary view), and the catch-up after a
  // transcript edit marked one outdated.
  summary::Summaries& summaries;
  // The meeting workflows after a deletion: pending detection cancelled and their cached state read again.
  std::function<void()> recording_deleted = {};
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"storage_state", 2, command::kSync},
    {"search_transcript", 2, command::kTask},
    {"recent_sessions", 2, command::kTask},
    {"meeting_people", 2, command::kSync},
    {"rename_session", 2, command::kSync},
    {"session_labels", 2, command::kSync},
    {"set_session_labels", 2, command::kSync},
    {"session_label_counts", 2, command::kSync},
    {"session_months", 2, command::kSync},
    {"rename_session_speaker", 2, command::kSync},
    {"edit_session_utterance", 2, command::kSync},
    {"replace_session_text", 2, command::kSync},
    {"delete_session", 2, command::kSync},
    {"session_transcript", 2, command::kSync},
    {"session_transcript_position", 2, command::kSync},
    {"saved_session_summary", 2, command::kSync},
    {"session_lost_lines", 2, command::kSync},
    {"session_search_state", 2, command::kTask},
};

// Installs the handlers of storage_state, search_transcript, recent_sessions, meeting_people,
// rename_session, session_labels, set_session_labels, session_label_counts, session_months,
// rename_session_speaker, edit_session_utterance, replace_session_text, delete_session,
// session_transcript, session_transcript_position (where a moment lies among the rows), saved_session_summary, session_lost_lines (the lines a recording lost before
// they could be saved) and session_search_state (why a recording's words cannot be searched).
Result<void> install_recording_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::recordings
