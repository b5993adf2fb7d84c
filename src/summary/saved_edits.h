#pragma once
// What the summary screen of a saved recording changes: the recording's template (with the memory of its
// meeting series), and the stack of the user's edits on top of the generated summary. Every edit names
// the revision the user was looking at, so a write based on an outdated view is refused.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "summary/store.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::summary {

// Longest summary text an edit may hold.
inline constexpr std::size_t kMaxEditBytes = 131072;
inline constexpr std::string_view kEditedPreserved =
    "Your edited summary is preserved. Undo your edits before regenerating.";

// Chooses `template_id` for the recording and remembers it for the recording's meeting series.
Result<void> set_saved_summary_template(store::StoreHandle& store, std::int64_t recording_id,
                                        std::string_view template_id);

// Fails with kEditedPreserved when the saved summary is an edit.
Result<void> check_not_edited(store::StoreHandle& store, std::int64_t recording_id);

// With a text, pushes an edit (citing `sources`, or the current edit's sources when none are given);
// without one, removes the newest edit. Refused when `expected_revision` is not the current revision.
// With a chat draft id, the same transaction marks the draft's turn applied and deletes the draft.
Result<SavedSummary> apply_summary_edit(store::StoreHandle& store, std::int64_t recording_id,
                                        std::string_view expected_revision, const std::optional<std::string>& text,
                                        const std::optional<std::vector<PromptSource>>& sources,
                                        std::optional<std::int64_t> draft_id = std::nullopt);

// The JSON array of a source list, and its compact text (as edit rows store it).
nlohmann::ordered_json sources_value(const std::vector<PromptSource>& sources);
std::string sources_json(const std::vector<PromptSource>& sources);

}  // namespace corvalune::summary
