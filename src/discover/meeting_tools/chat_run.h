#pragma once
// One meeting chat request, run to its outcome: the request holds the Discover slot under minus the
// recording id (so it never runs beside a Discover question and cancel_meeting_draft reaches it), routes
// the request to one tool (or to research) and executes it, or in draft mode asks the draft writer
// directly. The command side stores the request as a turn first and records the outcome on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "discover/meeting_tools/outcome.h"
#include "discover/meeting_tools/services.h"

namespace corvalune::discover {
class StageClient;
}

namespace corvalune::discover::meeting_tools {

inline constexpr std::string_view kChooseMeeting = "Choose a saved meeting.";
inline constexpr std::string_view kRequestCancelled = "Request cancelled. Nothing was changed.";
inline constexpr std::string_view kSpeakerNotHere =
    "That speaker label is not in this recording. Choose its current label in the transcript.";
inline constexpr std::string_view kDraftProgressEvent = "corvalune://meeting-draft-progress";

struct ChatInput {
  std::int64_t recording = 0;
  std::string instruction = {};
  std::optional<std::int64_t> parent_run_id = {};
  bool transcript_context = false;
  bool draft_mode = false;
};

// The run itself, on the caller's thread.
ChatOutcome run_meeting_request(ChatServices& services, const ChatInput& input);
// The run on a Discover worker thread, waited for.
ChatOutcome spawn_chat_run(ChatServices& services, const ChatInput& input);

// The follow-up tool: the owner's request applied to the meeting's follow-ups; nothing is saved.
Result<meeting_followups::ProposalSet> change_followups(store::StoreHandle& store, std::int64_t recording,
                                                        std::string_view instruction, bool create,
                                                        bool needs_transcript_evidence, discover::StageClient& gate);

}  // namespace corvalune::discover::meeting_tools
