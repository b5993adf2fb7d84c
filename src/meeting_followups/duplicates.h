#pragma once
// Keeping one follow-up per action: a request and its explicit acceptance rest on the same transcript
// rows and are merged into one audited follow-up; a deterministic rule drops a change that repeats an
// existing or already accepted one (title, or text with compatible owner and due); and the model compares
// what is left with the known follow-ups.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "meeting_followups/records.h"

namespace corvalune::meeting_followups {

inline constexpr std::string_view kComparisonExceedsWindow =
    "The follow-up comparison exceeds this model's window. Nothing was changed.";
inline constexpr std::string_view kComparisonUnreadable =
    "The follow-up comparison could not be read. Nothing was changed.";
inline constexpr std::string_view kConsolidationUnchecked =
    "The consolidated follow-up could not be checked. Nothing was changed.";
inline constexpr std::string_view kDuplicateCheckUnreadable =
    "The follow-up duplicate check could not be read. Nothing was changed.";

// Lowercase hexadecimal SHA-256 of [base key, start_ms, name, text]; T12:0 and T12 share a base key.
std::string passage_fingerprint(const PromptSource& source);
// The passage fingerprints of the primary source and the cited rows, sorted, without repeats.
std::vector<std::string> canonical_passages(const VerifiedAction& action);

enum class MergeResult { none, merged, rejected };
Result<MergeResult> merge_request_and_acceptance(std::vector<AcceptedChange>& accepted, const Change& candidate,
                                                 const VerifiedAction& verified, const ModelHandle& model);

bool is_duplicate_change(const Change& candidate, std::string_view other_title, std::string_view other_text,
                         const std::optional<std::string>& other_owner, const std::optional<std::string>& other_due,
                         bool compare_texts, bool same_source);
bool duplicates_existing(const Change& candidate, const std::optional<std::string>& fingerprint, bool compare_texts,
                         const std::vector<ExistingFollowUp>& existing);
bool duplicates_accepted(const Change& candidate, const std::optional<std::string>& fingerprint, bool compare_texts,
                         const std::vector<AcceptedChange>& accepted);

// True when the model judges the candidate the same action as an existing or accepted follow-up; false
// without asking when there is neither.
Result<bool> compare_with_existing(const Change& candidate, const std::vector<ExistingFollowUp>& existing,
                                   const std::vector<AcceptedChange>& accepted, const ModelHandle& model);

}  // namespace corvalune::meeting_followups
