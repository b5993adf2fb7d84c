#pragma once
// The follow-up phase of a detection run: the model picks the transcript rows with agreed or requested
// future actions (rows the summary's action section cites first), the proposal engine drafts and verifies
// follow-ups in passes of six excerpts, and, if the settings did not move on and the meeting did not
// change meanwhile, they are stored as follow-up runs of the meeting in one transaction, after which the
// recording's transcript fingerprint and the last detection are recorded.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_followups/records.h"
#include "workflows/manager.h"

namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::meeting_followups {

inline constexpr std::string_view kFollowupDetectionFailed = "workflow_followup_detection_failed";
inline constexpr std::string_view kDetectionRequest =
    "Find explicit agreed or requested future follow-ups from this meeting, such as arranging a meeting, sending "
    "or providing something, testing, collecting feedback or completing work. Save each distinct action as a "
    "local task. Exclude tentative suggestions, declined, cancelled, already completed or merely mentioned "
    "actions. Include an owner only when the transcript or canonical named speaker establishes it; keep "
    "deadlines exactly as spoken. Do not infer names or calendar dates.";
inline constexpr std::size_t kMaxSeenRecordings = 20000;

// None when the phase is done; else its failure code.
std::optional<std::string> run_followup_phase(const std::shared_ptr<language_model::LanguageModelBridge>& bridge,
                                              workflows::DetectionContext& context);

// The transcript rows the summary's action section cites by "#<start ms>", keyed "<key>:0", in order.
std::vector<PromptSource> action_section_sources(std::string_view summary, const std::vector<PromptSource>& sources);

// Drops, as unchecked, every accepted change whose evidence is not a literal span of its transcript row
// as `context` holds it now: only transcript-backed follow-ups are stored as verified.
void keep_literal_evidence(ProposalSet& proposals, const FollowUpContext& context);

// Keeps the map within its bound for one more recording: the smallest recording id goes first.
void bound_followups_seen(std::map<std::int64_t, std::string>& seen, std::int64_t recording);

}  // namespace corvalune::meeting_followups
