#pragma once
// The small decisions every answer-span stage shares: which passages a quote review is shown, whether a
// passage or a quote's recording is bound to a branch's subject, the two ends that close a branch's
// current candidate, and a few key filters and text tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discover/run/branch_record.h"
#include "discover/run/dropped_passages.h"
#include "discover/run/evidence.h"

namespace corvalune::discover {

struct RunContext;

// Outcome reason codes of the verification stages.
inline constexpr int kOutcomeDifferentPassage = 22;
inline constexpr int kOutcomeNotVerified = 23;
inline constexpr int kOutcomeUnresolvedRelation = 24;

// The given keys' passages, widened to every passage of the quote's recording when exactly one recording
// contains the quote, rendered for a review.
std::string review_passages_for_quote(RunContext& run, std::string_view quote, std::span<const std::string> keys,
                                      std::span<const std::string> extra_keys, std::span<const std::string> terms);
// The branch's requirement is not met: status missing, its candidate given up, one entry (code 23) per key.
void fail_branch_requirement(RunContext& run, std::uint64_t branch, std::string_view label,
                             std::span<const std::string> keys, std::string_view reason);
// The candidate is rejected: status partial, its candidate given up, one entry (code 24) per key.
void reject_branch_candidate(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                             std::string_view reason);

bool passage_binds_branch_subject(RunContext& run, std::uint64_t branch, std::string_view key);
bool all_keys_bind_branch_subject(RunContext& run, std::uint64_t branch, std::span<const std::string> keys);
// "entity description", "overall status" or "discussion overview".
std::string overview_kind_label(const RunContext& run, std::uint64_t branch);
bool quote_recording_bound_for_branch(RunContext& run, std::uint64_t branch, std::string_view quote,
                                      std::span<const std::string> keys);
// The trimmed title that binds the anchor, when the quote lies in exactly one recording.
std::optional<std::string> exact_title_binding_for_quote(RunContext& run, std::string_view quote,
                                                         std::span<const std::string> keys,
                                                         std::string_view anchor);
SubjectBindingMode branch_subject_binding_mode(const RunContext& run, std::uint64_t branch, bool has_anchor);
// Two different kinds among date, price and duration.
bool scalar_kinds_conflict(std::string_view a, std::string_view b);
bool tag_blocks_acceptance(bool strict, std::string_view tag);
// The branch's stored direct support for the same sorted keys and the same quotation.
std::optional<ClaimEvidenceRelationView> prior_claim_relation(const RunContext& run, std::uint64_t branch,
                                                              std::span<const std::string> keys,
                                                              std::string_view quote);

// Key filters and text tests.
bool keys_mention_anchor(const RunContext& run, std::span<const std::string> keys, std::string_view anchor);
std::optional<std::string> first_key_mentioning_anchor(const RunContext& run, std::span<const std::string> keys,
                                                       std::span<const std::string> excluded,
                                                       std::string_view anchor);
std::vector<std::string> keys_not_in(std::span<const std::string> keys, std::span<const std::string> other);
void retain_keys_in(std::vector<std::string>& keys, std::span<const std::string> allowed);
bool texts_overlap(std::string_view a, std::string_view b);
// Up to two distinct (recording, utterance) pairs, in passage order, from the utterances of the key
// passages that hold at most three utterances: where a short passage needs its surrounding dialogue.
std::vector<std::pair<std::int64_t, std::string>> excerpt_anchors(const RunContext& run,
                                                                   std::span<const std::string> keys);
bool passage_contains_quote(const EvidencePassage& passage, std::string_view quote);
std::string_view literal_failure_message(bool overturn);
std::string short_label(std::string_view text);

}  // namespace corvalune::discover
