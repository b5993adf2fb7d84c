#pragma once
// The evidence-blind audits of where each branch's answer comes from, what kind of value it is, and
// whether one fact or a complete set answers it. Each audit rewrites only the branches' working contracts
// and applies a reply all or nothing; a failed audit leaves its documented fallback.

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

struct SourceAuditDecision {
  std::string id;
  ReplyWord<kAnswerSourceWords> answer_from;
  std::string search_anchor;
  ReplyWord<kAnswerFieldWords> answer_field;
  ReplyWord<kPersonRelationWords> person_relation;
};
struct CoverageDecision {
  std::string id;
  ReplyWord<kCoverageWords> coverage;
};
struct BreadthDecision {
  std::string id;
  ReplyWord<kStatusBreadthWords> scope;
};
struct KindAudit {
  std::string question_span, answer_kind;
};

// Passage claim acts answer from passages; descriptions and overviews need every item.
void normalise_passage_acts(ContractWork& work);
void run_source_audit(ContractWork& work);
void run_coverage_audit(ContractWork& work);
void run_status_breadth_audit(ContractWork& work);
void run_kind_audits(ContractWork& work);

// "people" → recording_people, "recording" → recording_identity, "time" → recording_time.
std::optional<ClaimAct> recording_act_from_answer_field(const ReplyWord<kAnswerFieldWords>& field);

Result<std::vector<SourceAuditDecision>> parse_source_audit_reply(std::string_view reply);
// `listed` are plan positions from 0; `selected_recordings` is an about/selected scope with recordings.
bool source_audit_valid(const std::vector<SourceAuditDecision>& decisions,
                        std::span<const std::uint64_t> listed, std::string_view question,
                        bool selected_recordings);

Result<std::vector<CoverageDecision>> parse_coverage_audit_reply(std::string_view reply);
// Per branch, true for "all"; none unless every branch has exactly one valid decision and nothing else.
std::optional<std::vector<bool>> coverage_audit_choices(const std::vector<CoverageDecision>& decisions,
                                                        std::uint64_t branch_count);

Result<std::vector<BreadthDecision>> parse_status_breadth_audit_reply(std::string_view reply);
// Records 1 (overall) or 0 (atomic) per listed position; false at the first branch without exactly one
// valid decision, and with no decisions at all.
bool assign_status_breadth(std::span<const std::uint64_t> listed,
                           const std::vector<BreadthDecision>& decisions,
                           std::map<std::uint64_t, std::uint8_t>& breadth);

Result<KindAudit> parse_answer_kind_audit(std::string_view reply);

}  // namespace corvalune::discover
