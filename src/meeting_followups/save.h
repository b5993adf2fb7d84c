#pragma once
// Follow-ups stored in the workflow tables: every created follow-up becomes a small completed workflow
// run of its meeting whose "task" step holds it as an action item, and an edit rewrites that step under
// the run's revision. Runs inside the caller's transaction; on an error the caller rolls back.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meeting_followups/records.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::meeting_followups {

inline constexpr std::string_view kInvalidField = "The follow-up has an invalid field. Nothing was changed.";
inline constexpr std::string_view kInvalidState = "The follow-up has an invalid state. Nothing was changed.";
inline constexpr std::string_view kInvalidNew = "The model returned an invalid new follow-up. Nothing was changed.";
inline constexpr std::string_view kNotInMeeting = "That follow-up is not in this meeting. Nothing was changed.";
inline constexpr std::string_view kNotEditable =
    "That follow-up belongs to a service review or an active workflow. Open its existing review to change it.";
inline constexpr std::string_view kNoChange = "No follow-up change was specified.";
inline constexpr std::string_view kFollowUpChanged = "The follow-up changed. Nothing was changed.";

Result<void> check_change(const Change& change, bool create, const std::vector<ExistingFollowUp>& existing);

// {"session_id", "session_title", "start_ms", "text", "speaker"} of one cited source.
nlohmann::ordered_json citation_value(const PromptSource& source, std::int64_t recording, std::string_view title);

// {"created", "updated", "skipped", "unchecked", "items"}.
Result<nlohmann::ordered_json> save_to_workflow_run(store::Connection& db, std::int64_t recording,
                                                    const FollowUpContext& context, const ProposalSet& proposals,
                                                    std::string_view trigger, std::string_view key,
                                                    const nlohmann::json& inputs);

}  // namespace corvalune::meeting_followups
