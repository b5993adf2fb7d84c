#pragma once
// The follow-up proposal engine: one request about a finished meeting becomes a list of screened changes.
// The model proposes at most six; each then passes the deterministic checks, transcript verification
// (detection), an independent model audit and the duplicate tests before it is accepted. Three modes:
// detection (the automatic run), owner create and owner update (the owner's requests; update first
// identifies the requested fields and accepts only sparse patches that implement exactly those). Any
// failure ends the whole pass with one message; nothing is written here.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meeting_followups/records.h"

namespace corvalune::meeting_followups {

inline constexpr std::string_view kNoEditable =
    "There are no editable local follow-ups in this meeting. Service drafts keep their existing review.";
inline constexpr std::string_view kPayloadExceedsWindow =
    "The follow-up context exceeds this model's window. Ask for fewer changes.";
inline constexpr std::string_view kInvalidChanges = "The model returned invalid follow-up changes. Nothing was changed.";
inline constexpr std::string_view kTooManyChanges = "Ask for at most six follow-up changes at a time. Nothing was changed.";
inline constexpr std::string_view kNoTarget =
    "Could not identify one follow-up to change. Use its title and the change you want. Nothing was changed.";
inline constexpr std::string_view kFieldsMismatch =
    "The follow-up changes did not include exactly the requested fields. Nothing was changed.";
inline constexpr std::string_view kRepeatedChange = "The model repeated a follow-up change. Nothing was changed.";
inline constexpr std::string_view kNoCitation =
    "The follow-up did not cite a supplied transcript commitment. Nothing was changed.";
inline constexpr std::string_view kUnsuppliedField =
    "The follow-up owner or deadline was not supplied by you or its transcript. Nothing was changed.";
inline constexpr std::string_view kNotAuthorized =
    "The proposed follow-up did not match your request or transcript evidence. Nothing was changed.";
inline constexpr std::string_view kFieldsUnidentified =
    "The requested follow-up fields could not be identified. Nothing was changed.";
inline constexpr std::string_view kAuditExceedsWindow =
    "The follow-up audit exceeds this model's window. Nothing was changed.";
inline constexpr std::string_view kAuditUnreadable = "The follow-up could not be validated. Nothing was changed.";

// The accepted changes with the counts of what was dropped, or the message that ended the pass.
Result<ProposalSet> apply_edit_request(const FollowUpContext& context, const std::vector<PromptSource>& sources,
                                       std::string_view request, bool create, bool requires_spoken_evidence,
                                       bool detection, const ModelHandle& model);

// The context rows of each excerpt (detection): up to two turns before and one after its own turn, each at
// most 1200 bytes, at most 2400 bytes together.
std::vector<PromptSource> context_rows_for(const std::vector<PromptSource>& turns, const PromptSource& excerpt);

// The reply schema of the owner passes: `ids` are the allowed ids (none: only null), `source_keys` the
// allowed source keys (none: only null); `fields`, `clears` and `single_item` tighten it for an update.
nlohmann::json changes_schema(const std::vector<std::string>& ids, const std::vector<std::string>& source_keys,
                              const std::vector<std::string>& fields, const std::vector<std::string>& clears,
                              bool single_item);

}  // namespace corvalune::meeting_followups
