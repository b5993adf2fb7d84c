#pragma once
// The detection run the workflows worker calls for one finished recording: first its follow-up phase
// (followup_phase.h) when the worker asks for it, then its workflow phase, which checks the
// recording against the enabled intent automations: each pass analyses the automations that have not
// yet seen the first unseen utterance, turns their supported statements into inbox suggestions (thinned
// so an answer does not repeat its question), saves them with the state, and asks for another pass until
// every automation has seen the whole transcript.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workflow_analysis/analysis.h"
#include "workflows/inbox.h"
#include "workflows/manager.h"

namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::follow_up_reminder {
class FollowUpReminder;
}

namespace corvalune::meeting_followups {

inline constexpr std::string_view kModelUnavailable = "workflow_model_unavailable";
inline constexpr std::string_view kDetectionFailed = "workflow_detection_failed";

struct DetectionServices {
  std::shared_ptr<language_model::LanguageModelBridge> bridge;
  workflow_analysis::SpeechActPass speech_acts;
  // Announces new suggestions; none in tests that do not look at the panel.
  std::shared_ptr<follow_up_reminder::FollowUpReminder> reminder = {};
};

workflows::DetectionOutcome run_detection(const DetectionServices& services, workflows::DetectionContext& context);

// The text itself when it has at most `limit` characters; otherwise cut back to its last space, without
// trailing commas, colons and semicolons, followed by "…".
std::string shorten_text(std::string_view text, std::size_t limit);
// Every utterance of `used` is still in `again` with the same stable id and content.
bool transcript_unchanged(const std::vector<store::UtteranceRow>& used, const std::vector<store::UtteranceRow>& again);

}  // namespace corvalune::meeting_followups
