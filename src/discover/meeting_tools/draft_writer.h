#pragma once
// The meeting draft writer: a complete revised summary in Markdown that cites its sources, stored as a
// draft for the owner to review. The model first picks short exact excerpts from the meeting's sources,
// offered in windows that fit its context, then writes the revision from the current summary, the
// excerpts and the sources the summary already cites. A draft is kept only when its citations are sound
// and the meeting's sources did not change while it was written.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agenda/agenda.h"
#include "base/result.h"
#include "meeting_followups/records.h"
#include "meeting_workspace/drafts.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::discover {
class StageClient;
}

namespace corvalune::discover::meeting_tools {

inline constexpr std::string_view kOtherMeeting =
    "This conversation belongs to a different meeting. Open this meeting\u2019s chat and try again.";
inline constexpr std::string_view kPreviousTooLong =
    "The previous reply is too long for this revision. Include the specific change in your request.";
inline constexpr std::string_view kTooMuchContext =
    "There is too much context for one draft. Remove a document or split large files before trying again.";
inline constexpr std::string_view kExceedsContextLimit = "The request exceeds the context limit.";
inline constexpr std::string_view kTooManyWindows =
    "There is too much context for one draft. Remove a document or use a smaller file.";
inline constexpr std::string_view kNoTranscriptEvidence =
    "No transcript evidence was found for the requested addition. Your summary has not changed.";
inline constexpr std::string_view kNoUsableExcerpts =
    "No usable source excerpts were found for this draft. Your summary has not changed.";
inline constexpr std::string_view kSummarySourceChanged =
    "A source in your current summary has changed. Review that source before requesting another revision.";
inline constexpr std::string_view kWritingTooLarge =
    "The selected excerpts exceed this model's context. Ask for a narrower revision; your summary has not changed.";
inline constexpr std::string_view kNoUsableDraft = "The model returned no usable draft. Try again.";
inline constexpr std::string_view kUnknownCitation = "The draft cited an unknown source. Try again.";
inline constexpr std::string_view kNoReferences =
    "The model returned a draft without source references. Use Edit summary to make this change, or retry with a "
    "more specific request.";
inline constexpr std::string_view kNoTranscriptCitation =
    "The draft did not cite transcript evidence for the requested addition. Your summary has not changed.";
inline constexpr std::string_view kContextMoved =
    "Meeting context changed while drafting. Try again with the updated sources.";

// A model request budget in bytes: every request of the writer stays within it.
inline constexpr std::size_t kRequestBudget = 5792;

// The follow-up stages' model handle over the run's gate.
meeting_followups::ModelHandle followup_model(discover::StageClient& gate);

// {"question", "answer"} of the parent run, when every run of its thread is about exactly this recording.
Result<std::string> previous_discussion(store::StoreHandle& store, std::int64_t recording, std::int64_t parent_run_id);

// The cited [S…] keys of a draft, after checking every citation against the sources and every [#…]
// reference against the current summary.
Result<std::set<std::string>> check_draft_citations(std::string_view draft, const std::vector<summary::PromptSource>& sources,
                                                    std::string_view current_summary);

struct DraftRequest {
  std::int64_t recording = 0;
  std::string instruction;
  std::optional<std::string> previous_discussion;
  bool needs_transcript_evidence = false;
};

// Writes and stores a draft. `progress(current, total)` is told before each excerpt window.
Result<meeting_workspace::MeetingDraft> draft_summary_revision(
    store::StoreHandle& store, const agenda::Folder& folder, const DraftRequest& request,
    discover::StageClient& gate, const std::function<void(std::size_t current, std::size_t total)>& progress);

}  // namespace corvalune::discover::meeting_tools
