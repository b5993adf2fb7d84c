#pragma once
// The suggestion inbox and its bookkeeping: findings of a detection become suggestions (once per
// recording and finding, near-duplicates of other recordings left out, one prepared draft per service),
// every utterance of the examined recording is marked as seen, and suggestions whose cited utterance
// changed are withdrawn. Everything works on a copy of the state that the caller saves or drops.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/recording_types.h"
#include "workflows/failure.h"
#include "workflows/settings.h"
#include "workflows/state.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::workflows {

// A finding of a detection run.
struct DetectedItem {
  std::string workflow_id;
  std::string quote;
  std::string title;
  std::string body;
  std::optional<std::string> issue_reference;
  std::size_t utterance_index = 0;  // into the transcript given to add_suggestions
  bool is_comment = false;
};

// The findings as suggestions, then every utterance marked seen for every workflow run. A failure
// (inbox_full at a limit) means the caller drops the copy.
Result<void, WorkflowError> add_suggestions(WorkflowState& state, const std::vector<Workflow>& workflows_run,
                                            const std::vector<store::UtteranceRow>& transcript,
                                            std::int64_t recording, std::string_view recording_title,
                                            const std::vector<DetectedItem>& items);

// Removes the suggestions whose cited utterance no longer holds; an unopened one's handled key and drafted
// entry go with it, so the finding can be offered again.
Result<void, WorkflowError> drop_stale_suggestions(WorkflowState& state, store::StoreHandle& store);
bool evidence_still_valid(const Suggestion& suggestion, const std::vector<store::UtteranceRow>& transcript);

std::set<std::string> suggestion_key_set(const std::vector<Suggestion>& suggestions);
struct NewSuggestion {
  std::string id;
  std::string workflow_name;
  std::vector<std::string> providers;
};
// The suggestions not in `known`, in inbox order, each with the providers of its steps (none for a
// suggestion without steps).
std::vector<NewSuggestion> filter_known_suggestions(const std::vector<Suggestion>& suggestions,
                                                    const std::set<std::string>& known);
// The suggestions none of whose steps has been opened, in inbox order.
std::vector<std::string> open_suggestion_keys(const std::vector<Suggestion>& suggestions);

// 32 lowercase hexadecimal digits from the system's random source, or storage_unavailable.
Result<std::string, WorkflowError> random_hex_id();

std::vector<std::string> word_hashes(std::string_view text);
bool near_duplicate(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::string drafted_entry(std::int64_t recording, std::string_view quote);
std::string handled_key(std::string_view workflow_id, std::int64_t recording, std::string_view quote);

}  // namespace corvalune::workflows
