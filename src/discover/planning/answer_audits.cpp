/*
 * Puts the branches of a planned question to the model in short audits and corrects their
 * contracts from the replies: whether a recording itself or a passage answers a branch, whether
 * one item or all are wanted, and what kind of answer it is. An audit builds its prompt from the
 * work record, calls the model, parses the reply into decisions, checks them against the branches
 * asked about and then writes to the cores. Without a usable reply the source and breadth audits
 * change nothing, while the coverage audit falls back on the planner's view. Audits read flags
 * that others write, so their order affects the result.
 */
#include "discover/planning/answer_audits.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/run/model_call.h"
#include "discover/words/planning_json.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"
#include "discover/words/texts.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;

// The timeframe counts only if its pass ran; otherwise the question is treated as having no
// period.
bool time_limited(const ContractWork& work) {
  return work.question_timeframe.pass_ran && work.question_timeframe.timeframe.limits();
}

// One unreadable record fails the whole reply, as TRY returns at the first error. Words are kept
// as received, and source_audit_valid later turns down a source or relation that has no known
// value.
Result<std::vector<SourceAuditDecision>> read_source(std::string_view text) {
  auto object = TRY(planning_json::parse_object(text));
  static constexpr std::string_view kFields[] = {"id", "answer_from", "search_anchor", "answer_field",
                                                 "person_relation"};
  std::vector<SourceAuditDecision> decisions;
  for (const auto& item : TRY(planning_json::records(object, "branches", kFields))) {
    // Each field read before the record is built: a failed read inside a braced initializer would leave
    // the fields built before it undestroyed.
    auto id = TRY(planning_json::text(item, "id"));
    auto answer_from = TRY(planning_json::text(item, "answer_from"));
    auto search_anchor = TRY(planning_json::text(item, "search_anchor"));
    auto answer_field = TRY(planning_json::text(item, "answer_field"));
    auto person_relation = TRY(planning_json::text(item, "person_relation"));
    decisions.push_back({std::move(id), std::move(answer_from), std::move(search_anchor),
                         std::move(answer_field), std::move(person_relation)});
  }
  return decisions;
}

Result<std::vector<CoverageDecision>> read_coverage(std::string_view text) {
  auto object = TRY(planning_json::parse_object(text));
  static constexpr std::string_view kFields[] = {"id", "coverage"};
  std::vector<CoverageDecision> decisions;
  for (const auto& item : TRY(planning_json::records(object, "branches", kFields))) {
    auto id = TRY(planning_json::text(item, "id"));
    auto coverage = TRY(planning_json::text(item, "coverage"));
    decisions.push_back({std::move(id), std::move(coverage)});
  }
  return decisions;
}

Result<std::vector<BreadthDecision>> read_breadth(std::string_view text) {
  auto object = TRY(planning_json::parse_object(text));
  static constexpr std::string_view kFields[] = {"id", "scope"};
  std::vector<BreadthDecision> decisions;
  for (const auto& item : TRY(planning_json::records(object, "branches", kFields))) {
    auto id = TRY(planning_json::text(item, "id"));
    auto scope = TRY(planning_json::text(item, "scope"));
    decisions.push_back({std::move(id), std::move(scope)});
  }
  return decisions;
}

Result<KindAudit> read_kind(std::string_view text) {
  auto object = TRY(planning_json::parse_object(text));
  // Both names are looked for before either is read, so a missing field is reported by its name.
  for (std::string_view name : {"question_span", "answer_kind"}) {
    if (!object.contains(std::string(name))) return fail(uncoded, fmt::format(kMissingFieldFormat, name));
  }
  auto question_span = TRY(planning_json::text(object, "question_span"));
  auto answer_kind = TRY(planning_json::text(object, "answer_kind"));
  return KindAudit{std::move(question_span), std::move(answer_kind)};
}

// Call only with decisions that source_audit_valid accepted for the same list: the pointer from
// only_decision is dereferenced unchecked. `listed` holds zero-based indexes into cores,
// planner_recording and recording_search_anchors.
void apply_source_audit(ContractWork& work, std::span<const std::uint64_t> listed,
                        const std::vector<SourceAuditDecision>& decisions) {
  for (auto k : listed) {
    const SourceAuditDecision& decision = *planning_json::only_decision(decisions, k);
    const bool says_recording = decision.answer_from == AnswerSource::recording;
    CoreContract& core = work.cores[k];
    const auto act = core.claim_act;
    const bool broad = act == ClaimAct::overview_or_summary || act == ClaimAct::entity_description;
    // Tested first because the next case would also match these branches and would let the audit
    // turn them into recording answers. An audit that says recording is only noted on stderr here.
    if (!core.answer_from_recording && core.coverage_all && broad && time_limited(work)) {
      // The period only locates recordings: a time-limited overview stays a passage answer.
      if (says_recording) {
        std::fprintf(
            stderr, "%s\n",
            fmt::format(kSourceNoticeFormat, word_of(*act),
                        Json(std::string(base::trim(decision.answer_field.text()))).dump())
                .c_str());
      }
    } else if (!core.answer_from_recording && core.coverage_all && (act == ClaimAct::other || broad)) {
      core.answer_from_recording = says_recording;
    } else if (!says_recording && !work.planner_recording[k]) {
      core.answer_from_recording = false;
    }
    // Must come before the recording step below: the flag may still be set on the planner's word,
    // and clearing it here keeps the qualification act from being replaced by a recording act.
    if (decision.person_relation == PersonRelation::qualification) {
      core.answer_from_recording = false;
      core.coverage_all = true;
      core.claim_act = ClaimAct::person_qualification;
    }
    // The flag can also be set here by the planner against a passage decision. A valid passage
    // decision has the answer field none, which yields no recording act, so the branch then keeps
    // the act it had.
    if (core.answer_from_recording) {
      if (auto recording_act = recording_act_from_answer_field(decision.answer_field))
        core.claim_act = recording_act;
      if (auto anchor = find_phrase_in_text(work.question, decision.search_anchor))
        work.recording_search_anchors[k] = *anchor;
    }
  }
}

}  // namespace

// A word without a known value and the field none both give nothing, which source_audit_valid
// takes as an invalid recording decision.
std::optional<ClaimAct> recording_act_from_answer_field(const ReplyWord<kAnswerFieldWords>& field) {
  if (!field.value()) return std::nullopt;
  switch (*field.value()) {
    case AnswerField::people:
      return ClaimAct::recording_people;
    case AnswerField::recording:
      return ClaimAct::recording_identity;
    case AnswerField::time:
      return ClaimAct::recording_time;
    case AnswerField::none:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::vector<SourceAuditDecision>> parse_source_audit_reply(std::string_view reply) {
  return read_reply_value<std::vector<SourceAuditDecision>>(reply, read_source);
}

// Accepts a reply as a whole or not at all. The equal sizes together with a decision found for
// each listed branch leave no room for decisions about other branches: for indexes 0 and 2, a
// third decision fails the reply.
bool source_audit_valid(const std::vector<SourceAuditDecision>& decisions,
                        std::span<const std::uint64_t> listed, std::string_view question, bool selected) {
  if (decisions.size() != listed.size()) return false;
  for (auto k : listed) {
    const auto* decision = planning_json::only_decision(decisions, k);
    if (!decision) return false;
    const auto source = decision->answer_from.value();
    const auto relation = decision->person_relation.value();
    if (!source || !relation) return false;
    switch (*source) {
      case AnswerSource::recording: {
        auto act = recording_act_from_answer_field(decision->answer_field);
        if (!act) return false;
        // The anchor has to be a phrase of the question, so the model cannot bring in search words
        // of its own. A blank one passes only when the recordings were already chosen.
        const bool anchor_ok = find_phrase_in_text(question, decision->search_anchor).has_value() ||
                               (selected && base::trim(decision->search_anchor).empty());
        if (!anchor_ok) return false;
        // People asked of a recording means attendance, and the other recording fields mean no
        // relation. An answer field of time with attendance is therefore turned down, as is people
        // with none.
        if (*relation != (*act == ClaimAct::recording_people ? PersonRelation::attendance : PersonRelation::none))
          return false;
        break;
      }
      case AnswerSource::passage:
        // A passage decision must leave the recording fields unused; a filled anchor or field
        // contradicts its own source and fails the whole reply.
        if (decision->answer_field != AnswerField::none || !base::trim(decision->search_anchor).empty())
          return false;
        if (*relation == PersonRelation::attendance) return false;
        break;
    }
  }
  return true;
}

Result<std::vector<CoverageDecision>> parse_coverage_audit_reply(std::string_view reply) {
  return read_reply_value<std::vector<CoverageDecision>>(reply, read_coverage);
}

// Gives one flag per branch, in branch order, or nothing when the count differs or a branch has no
// readable decision. Three branches with two decisions give nothing, so the caller does not have
// to deal with a partly audited question.
std::optional<std::vector<bool>> coverage_audit_choices(const std::vector<CoverageDecision>& decisions,
                                                        std::uint64_t branch_count) {
  if (decisions.size() != branch_count) return std::nullopt;
  std::vector<bool> all;
  for (std::uint64_t k = 0; k < branch_count; ++k) {
    const auto* decision = planning_json::only_decision(decisions, k);
    if (!decision) return std::nullopt;
    const auto coverage = decision->coverage.value();
    if (!coverage) return std::nullopt;
    all.push_back(*coverage == Coverage::all);
  }
  return all;
}

Result<std::vector<BreadthDecision>> parse_status_breadth_audit_reply(std::string_view reply) {
  return read_reply_value<std::vector<BreadthDecision>>(reply, read_breadth);
}

// Writes 1 for overall and 0 for atomic under the branch's index. Entries are added along the way,
// so after a false the map may be partly filled and should be dropped. Surplus decisions are not
// noticed here; the caller compares the counts.
bool assign_status_breadth(std::span<const std::uint64_t> listed,
                           const std::vector<BreadthDecision>& decisions,
                           std::map<std::uint64_t, std::uint8_t>& breadth) {
  if (decisions.empty()) return false;
  for (auto k : listed) {
    const auto* decision = planning_json::only_decision(decisions, k);
    if (!decision) return false;
    const auto scope = decision->scope.value();
    if (!scope) return false;
    switch (*scope) {
      case StatusBreadth::atomic:
        breadth[k] = 0;
        break;
      case StatusBreadth::overall:
        breadth[k] = 1;
        break;
    }
  }
  return true;
}

Result<KindAudit> parse_answer_kind_audit(std::string_view reply) {
  return read_reply_value<KindAudit>(reply, read_kind);
}

// Brings flags in line with the claim act: an act that needs a passage cannot be answered from the
// recording, and a description or overview wants all items. Branches without an act are left
// alone. The act itself does not change, so a second run gives the same result.
void normalise_passage_acts(ContractWork& work) {
  for (auto& core : work.cores) {
    if (!core.claim_act) continue;
    if (needs_passage(*core.claim_act)) core.answer_from_recording = false;
    if (*core.claim_act == ClaimAct::entity_description || *core.claim_act == ClaimAct::overview_or_summary)
      core.coverage_all = true;
  }
}

void run_source_audit(ContractWork& work) {
  const auto listed = source_audit_branches(work);
  if (listed.empty()) return;
  std::string user = fmt::format("Question: {}\n\nBranches to audit independently:\n", work.question);
  // Branches are shown to the model counting from one, so index 0 appears as B1.
  for (auto k : listed) user += fmt::format("B{}\nLabel: {}\n\n", k + 1, work.branches[k].label);
  const bool selected = work.run.scope.names_chosen_recordings();
  // No reply, an unreadable reply and an invalid one are treated alike: the second attempt repeats
  // the question with the retry note added. Decisions are applied only after the whole reply has
  // passed, so a failed attempt leaves the cores as they were, and so do two.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string_view label = attempt == 0 ? "contract-source-audit" : "contract-source-audit-retry";
    auto outcome = call_model(work.run, label, kSourceAuditInstruction,
                              attempt == 0 ? user : user + std::string(kSourceAuditRetryNote), 192, 0.1f,
                              reply_schema(label, work.run.switches));
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    auto decisions = parse_source_audit_reply(outcome.text);
    if (!decisions || !source_audit_valid(*decisions, listed, work.question, selected)) continue;
    apply_source_audit(work, listed, *decisions);
    return;
  }
}

void run_coverage_audit(ContractWork& work) {
  const std::uint64_t count = work.cores.size();
  Json list = Json::array();
  for (std::uint64_t k = 0; k < count; ++k) {
    const auto& core = work.cores[k];
    // Missing values are replaced in the prompt only; the core itself keeps its empty kind and
    // template.
    list.push_back(Json{{"answer_kind", word_of(core.answer_kind.value_or(AnswerKind::other))},
                        {"claim_template", core.claim_template.value_or("[ANSWER] completes this branch")},
                        {"id", branch_id(k)}});
  }
  const std::string user = fmt::format("Question: {}\nDisputed branches: {}", work.question, planning_json::list_text(list));
  auto outcome = call_model(work.run, "contract-coverage-audit", kCoverageAuditInstruction, user, 192, 0.1f,
                            reply_schema("contract-coverage-audit", work.run.switches));
  // Stays empty when there is no reply, when it cannot be read and when it does not cover all
  // branches, so the three cases share the one fallback below.
  std::optional<std::vector<bool>> choices;
  if (outcome.kind == StageOutcome::Kind::reply) {
    if (auto decisions = parse_coverage_audit_reply(outcome.text))
      choices = coverage_audit_choices(*decisions, count);
  }
  for (std::uint64_t k = 0; k < count; ++k) {
    // Without a usable audit a branch needs every item only when the contract and the planner both said so.
    work.cores[k].coverage_all =
        choices ? (*choices)[k] : work.cores[k].coverage_all && work.planner_coverage_all[k];
  }
}

void run_status_breadth_audit(ContractWork& work) {
  std::vector<std::uint64_t> listed;
  Json list = Json::array();
  for (std::uint64_t k = 0; k < work.cores.size(); ++k) {
    const auto& core = work.cores[k];
    // An absent act or kind compares unequal and is skipped as well. `listed` keeps the original
    // indexes: with status branches at 1 and 3 it holds 1 and 3, and the breadth map uses the same
    // keys.
    if (core.claim_act != ClaimAct::status_or_report || core.answer_kind != AnswerKind::status) continue;
    listed.push_back(k);
    list.push_back(Json{{"claim_template", core.claim_template.value_or("")},
                        {"coverage", core.coverage_all ? "all" : "one"},
                        {"id", branch_id(k)},
                        {"label", work.branches[k].label}});
  }
  // Without a status branch the model is not asked.
  if (listed.empty()) return;
  const std::string user = fmt::format("Question: {}\nStatus branches: {}", work.question, planning_json::list_text(list));
  auto outcome = call_model(work.run, "contract-status-breadth-audit", kStatusBreadthInstruction, user, 160,
                            0.1f, reply_schema("contract-status-breadth-audit", work.run.switches));
  if (outcome.kind != StageOutcome::Kind::reply) return;
  auto decisions = parse_status_breadth_audit_reply(outcome.text);
  if (!decisions || decisions->size() != listed.size()) return;
  std::map<std::uint64_t, std::uint8_t> breadth;
  // The decisions go into a local map first, so the cores change only once each listed branch has
  // its breadth. One unreadable scope leaves the coverage of all of them untouched.
  if (!assign_status_breadth(listed, *decisions, breadth) || breadth.size() != listed.size()) return;
  // Overall turns the coverage to all items, and atomic turns it off even where it was set before.
  for (const auto& [k, overall] : breadth) work.cores[k].coverage_all = overall == 1;
}

void run_kind_audits(ContractWork& work) {
  for (std::uint64_t k = 0; k < work.cores.size(); ++k) {
    CoreContract& core = work.cores[k];
    // Only a branch answered from passages, wanting one item and with the kind other is asked
    // about. Both flags are set by other audits, so running this one earlier could ask about
    // different branches. A branch with no kind at all is skipped too.
    if (core.answer_from_recording || core.coverage_all || core.answer_kind != AnswerKind::other) continue;
    // Written before the model is asked, so the new template stays even if the audit then fails. A
    // lone branch is described from the whole question, and one of several from its own label.
    core.claim_template =
        answer_slot_description(work.cores.size() == 1 ? work.question : work.branches[k].label);
    const std::string user = fmt::format("Question: {}\nBranch: {}", work.question, work.branches[k].label);
    auto outcome = call_model(work.run, "contract-kind-audit", kKindAuditInstruction, user, 160, 0.1f,
                              reply_schema("contract-kind-audit", work.run.switches));
    // Each branch has its own call and stands alone: a failure here keeps its kind as other and
    // moves on to the next.
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    auto audit = parse_answer_kind_audit(outcome.text);
    // The span the model quotes has to match the question; otherwise its kind is ignored, as it
    // would rest on words the user did not write.
    if (!audit || !quote_matches_source(audit->question_span, work.question)) continue;
    // A kind word that cannot be parsed leaves the branch at other.
    if (auto kind = parse_answer_kind(audit->answer_kind)) core.answer_kind = *kind;
  }
}

}  // namespace corvalune::discover
