#pragma once
// Subject and speaker binding of the passage branches: which subject of the question each answer belongs
// to (identity, referent or none, with a literal anchor), and whether the answer must be spoken by one
// named participant. An audit proposes, the host accepts only literal anchors, and a review may demote a
// required speaker but never promote one.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/planning/contract_planner.h"
#include "discover/words/dialogue_words.h"

namespace corvalune::discover {

struct SubjectDecision {
  std::string id, binding, subject_anchor;
};
struct SpeakerDecision {
  std::string id;
  ReplyWord<kSpeakerBindingWords> binding;
  std::string speaker_anchor;
};
struct SpeakerReview {
  std::string id;
  ReplyWord<kSpeakerBindingWords> binding;
};

void run_subject_audit(ContractWork& work);
void run_speaker_audit(ContractWork& work);

// The claim template kept a question-literal subject (the proposed anchor's span, else one of the queries').
bool template_keeps_subject(std::string_view question, const std::optional<std::string>& proposed_anchor,
                            std::span<const std::string> queries, std::optional<std::string_view> answer_kind,
                            std::string_view claim_template);
std::optional<std::string> template_subject_anchor(std::string_view question, std::string_view phrase,
                                                   std::optional<std::string_view> answer_kind,
                                                   std::string_view claim_template);

Result<std::vector<SubjectDecision>> parse_subject_audit_reply(std::string_view reply);
// All or nothing over the listed positions (order of decisions free).
bool subject_audit_valid(const ContractWork& work, std::span<const std::uint64_t> listed,
                         const std::vector<SubjectDecision>& decisions);
Result<std::vector<SpeakerDecision>> parse_speaker_audit_reply(std::string_view reply);
bool speaker_audit_valid(std::string_view question, std::span<const std::uint64_t> listed,
                         const std::vector<SpeakerDecision>& decisions);
Result<std::vector<SpeakerReview>> parse_speaker_review_reply(std::string_view reply);
// Upper-cased id to its binding (none or required), or none unless every proposal has exactly one valid
// decision.
std::optional<std::map<std::string, SpeakerBinding>> speaker_review_map(
    std::span<const std::string> proposal_ids, const std::vector<SpeakerReview>& decisions);

}  // namespace corvalune::discover
