#pragma once
// How one meeting chat request ended, and its recording on the request's turn: a draft waiting for
// review, a rename waiting for the owner's choice, a rename already made, follow-up changes (saved here,
// inside one transaction with the turn), a question for research (the turn is removed) or an error.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "meeting_followups/records.h"
#include "discover/meeting_tools/rename.h"
#include "meeting_workspace/drafts.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover::meeting_tools {

inline constexpr std::size_t kStoredErrorChars = 4096;
inline constexpr std::string_view kFollowUpFinished =
    "This follow-up request has already finished. Reopen the meeting to see its result.";
inline constexpr std::string_view kFollowUpsMoved =
    "The meeting or its follow-ups changed while preparing this request. Nothing was changed. Try again.";
inline constexpr std::string_view kFollowUpInterrupted = "The follow-up request was interrupted. Nothing was changed.";

struct ChatOutcome {
  enum class Kind { draft, rename_request, speaker_renamed, summary_renamed, followups_changed, research, error };
  Kind kind = Kind::error;
  std::optional<meeting_workspace::MeetingDraft> draft = {};
  std::optional<RenameRequest> rename = {};
  std::optional<meeting_followups::ProposalSet> followups = {};  // carries the fingerprint it was prepared against
  std::string message = {};

  static ChatOutcome error(std::string message) { return {Kind::error, {}, {}, {}, std::move(message)}; }
  static ChatOutcome research() { return {Kind::research, {}, {}, {}, {}}; }
  static ChatOutcome of_draft(meeting_workspace::MeetingDraft draft) { return {Kind::draft, std::move(draft), {}, {}, {}}; }
  static ChatOutcome of_rename(Kind kind, RenameRequest request) { return {kind, {}, std::move(request), {}, {}}; }
  static ChatOutcome of_followups(meeting_followups::ProposalSet set) {
    return {Kind::followups_changed, {}, {}, std::move(set), {}};
  }
};

// Records the outcome on the turn; the reply with `conversation_turn_id`, none for research, or the
// outcome's message (for the error kind, after storing it) or the recorder's own failure.
Result<std::optional<nlohmann::ordered_json>> record_outcome(store::StoreHandle& store, std::int64_t recording,
                                                             std::int64_t turn_id, const ChatOutcome& outcome);

}  // namespace corvalune::discover::meeting_tools
