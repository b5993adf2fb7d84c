/*
 * Settles, for each branch answered from passages, which subject of the question the answer
 * belongs to and whether one speaker must give it. Each audit sends the branches to the model as
 * JSON, parses the reply, checks it as a whole and makes at most one retry before falling back to
 * its host default. Results land in the branch cores and in the run's contracts, which contract
 * assembly reads and completes. The subject audit has to run before the speaker audit, because it
 * fills the list of passage branches that the speaker audit walks.
 */
#include "discover/planning/binding_audits.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/planning/contract_assembly.h"
#include "discover/run/model_call.h"
#include "discover/words/planning_json.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"
#include "discover/run/text_matching.h"
#include "discover/words/texts.h"
#include "discover/words/words.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;

// Keeps an absent kind as nullopt instead of a default word, so the anchor functions can tell "no
// kind" from a real one.
std::optional<std::string_view> kind_of(const CoreContract& core) {
  return core.answer_kind ? std::optional<std::string_view>(word_of(*core.answer_kind)) : std::nullopt;
}

// The precision argument bounds the print because a string_view need not end in a null byte;
// printf requires that argument to be an int.
void log_binding_line(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// One reader serves all three decision types. TRY leaves at the first record that cannot be read,
// so a reply with one bad entry yields an error and not a shortened list.
template <class Decision>
Result<std::vector<Decision>> read_decisions(std::string_view text,
                                             std::span<const std::string_view> fields) {
  auto object = TRY(planning_json::parse_object(text));
  std::vector<Decision> decisions;
  for (const auto& item : TRY(planning_json::records(object, "branches", fields))) {
    Decision decision;
    decision.id = TRY(planning_json::text(item, "id"));
    decision.binding = TRY(planning_json::text(item, "binding"));
    // The requires test is settled per type at compile time: a type without this member skips the
    // read. SpeakerReview has neither anchor, so only its id and binding are filled.
    if constexpr (requires { decision.subject_anchor; })
      decision.subject_anchor = TRY(planning_json::text(item, "subject_anchor"));
    if constexpr (requires { decision.speaker_anchor; })
      decision.speaker_anchor = TRY(planning_json::text(item, "speaker_anchor"));
    decisions.push_back(std::move(decision));
  }
  return decisions;
}

// After two failed audits each branch binds its own material: the longest literal span (the later on a
// tie) among the proposed anchor and the queries that the claim template also holds.
void bind_subjects_by_host(ContractWork& work, std::span<const std::uint64_t> listed) {
  for (auto k : listed) {
    CoreContract& core = work.cores[k];
    // The proposed anchor goes in first and the queries follow in order. With the stable sort
    // below, a query's span therefore beats an equally long span from the anchor, and a later
    // query beats an earlier one.
    std::vector<std::string> candidates;
    if (core.subject_anchor) candidates.push_back(*core.subject_anchor);
    candidates.insert(candidates.end(), work.branches[k].queries.begin(), work.branches[k].queries.end());
    std::vector<std::string> accepted;
    for (const auto& candidate : candidates) {
      if (auto span =
              template_subject_anchor(work.question, candidate, kind_of(core), core.claim_template.value_or("")))
        accepted.push_back(std::move(*span));
    }
    std::stable_sort(accepted.begin(), accepted.end(), fewer_words_first);
    // Sorting puts short spans first, so the last element is the longest. With accepted spans of
    // 1, 3 and 3 words, the second 3-word span wins.
    const auto winner = accepted.empty() ? std::nullopt : std::optional<std::string>(accepted.back());
    // Overwrites the planner's proposal even when nothing qualified, so an anchor that the
    // question or the claim template does not hold is dropped and the mode becomes none.
    core.subject_anchor = winner;
    work.run.contracts.subject_binding_modes[k] =
        winner ? SubjectBindingMode::identity : SubjectBindingMode::none;
  }
}

}  // namespace

bool template_keeps_subject(std::string_view question, const std::optional<std::string>& proposed_anchor,
                            std::span<const std::string> queries, std::optional<std::string_view> answer_kind,
                            std::string_view claim_template) {
  // A proposed anchor that is literal in the question decides alone, even when the answer is
  // false. The queries are consulted only when there is no proposal or it has no literal span.
  if (proposed_anchor) {
    if (auto span = literal_subject_anchor(question, *proposed_anchor, answer_kind))
      return contains_token_sequence(claim_template, *span);
  }
  for (const auto& query : queries) {
    auto span = literal_subject_anchor(question, query, answer_kind);
    if (span && contains_token_sequence(claim_template, *span)) return true;
  }
  return false;
}

std::optional<std::string> template_subject_anchor(std::string_view question, std::string_view phrase,
                                                   std::optional<std::string_view> answer_kind,
                                                   std::string_view claim_template) {
  // Both tests must pass: the phrase yields a span literal in the question, and the claim template
  // holds that span as a run of tokens. The span is returned, not the phrase.
  auto span = literal_subject_anchor(question, phrase, answer_kind);
  if (!span || !contains_token_sequence(claim_template, *span)) return std::nullopt;
  return span;
}

Result<std::vector<SubjectDecision>> parse_subject_audit_reply(std::string_view reply) {
  static constexpr std::string_view kFields[] = {"id", "binding", "subject_anchor"};
  return read_reply_value<std::vector<SubjectDecision>>(
      reply, [](std::string_view text) { return read_decisions<SubjectDecision>(text, kFields); });
}

Result<std::vector<SpeakerDecision>> parse_speaker_audit_reply(std::string_view reply) {
  static constexpr std::string_view kFields[] = {"id", "binding", "speaker_anchor"};
  return read_reply_value<std::vector<SpeakerDecision>>(
      reply, [](std::string_view text) { return read_decisions<SpeakerDecision>(text, kFields); });
}

Result<std::vector<SpeakerReview>> parse_speaker_review_reply(std::string_view reply) {
  static constexpr std::string_view kFields[] = {"id", "binding"};
  return read_reply_value<std::vector<SpeakerReview>>(
      reply, [](std::string_view text) { return read_decisions<SpeakerReview>(text, kFields); });
}

// Checks without changing anything, so a rejected reply leaves the cores as they were for the
// retry or the host fallback.
bool subject_audit_valid(const ContractWork& work, std::span<const std::uint64_t> listed,
                         const std::vector<SubjectDecision>& decisions) {
  // Equal counts together with one decision found for each listed branch leave no room for a
  // decision about an unlisted branch.
  if (decisions.size() != listed.size()) return false;
  for (auto k : listed) {
    const auto* decision = planning_json::only_decision(decisions, k);
    if (!decision) return false;
    const CoreContract& core = work.cores[k];
    const auto mode = parse_subject_binding_mode(decision->binding);
    if (!mode) return false;
    if (*mode == SubjectBindingMode::none) {
      // A "none" that still names an anchor contradicts itself and sinks the whole reply; blanks
      // alone count as no anchor.
      if (!base::trim(decision->subject_anchor).empty()) return false;
      continue;
    }
    auto span = literal_subject_anchor(work.question, decision->subject_anchor, kind_of(core));
    if (!span) return false;
    const std::string claim_template = core.claim_template.value_or("");
    // If the template already keeps a literal subject, the audit may only choose an anchor the
    // template also holds. Otherwise the claim would speak of one subject while the branch is
    // bound to another. A template without such a subject puts no limit on the choice.
    if (template_keeps_subject(work.question, core.subject_anchor, work.branches[k].queries, kind_of(core),
                               claim_template) &&
        !contains_token_sequence(claim_template, *span))
      return false;
  }
  return true;
}

bool speaker_audit_valid(std::string_view question, std::span<const std::uint64_t> listed,
                         const std::vector<SpeakerDecision>& decisions) {
  if (decisions.size() != listed.size()) return false;
  for (auto k : listed) {
    const auto* decision = planning_json::only_decision(decisions, k);
    if (!decision) return false;
    // An unrecognised binding word has no value; this test must precede the dereference in the
    // switch.
    if (!decision->binding.value()) return false;
    switch (*decision->binding.value()) {
      case SpeakerBinding::none:
        if (!base::trim(decision->speaker_anchor).empty()) return false;
        break;
      case SpeakerBinding::required:
        // A required speaker needs words that can be found in the question; one the model brings
        // in from elsewhere rejects the reply.
        if (!subject_anchor_from_question(question, decision->speaker_anchor, "")) return false;
        break;
      case SpeakerBinding::unavailable:
        return false;  // the host's word for an undecided branch, not the audit's
    }
  }
  return true;
}

std::optional<std::map<std::string, SpeakerBinding>> speaker_review_map(
    std::span<const std::string> proposal_ids, const std::vector<SpeakerReview>& decisions) {
  // Equal counts, known ids and no repeats together mean that each proposal is covered exactly
  // once, so the loop needs no separate search for missing ones.
  if (decisions.size() != proposal_ids.size()) return std::nullopt;
  std::map<std::string, SpeakerBinding> review;
  for (const auto& decision : decisions) {
    // Ids are compared trimmed and upper-cased, so the proposal ids must be upper case already.
    // For proposals B1 and B2, the replies "b1" and " B1" pass the count check, but both become B1
    // and the second one voids the review.
    const std::string id = ascii_upper(base::trim(decision.id));
    if (std::find(proposal_ids.begin(), proposal_ids.end(), id) == proposal_ids.end()) return std::nullopt;
    const auto binding = decision.binding.value();
    if (review.contains(id) || !binding || *binding == SpeakerBinding::unavailable) return std::nullopt;
    review[id] = *binding;
  }
  return review;
}

// Asks the model for each passage branch's subject, stores the accepted anchors and modes, and
// lets the host bind them when both attempts fail. Afterwards, broad branches still without an
// anchor may derive one from their queries, unless recordings were chosen explicitly.
void run_subject_audit(ContractWork& work) {
  auto& contracts = work.run.contracts;
  // Resets all branches, not just the listed ones, so recording branches end with mode none and no
  // mode survives from an earlier pass.
  for (std::uint64_t k = 0; k < work.cores.size(); ++k)
    contracts.subject_binding_modes[k] = SubjectBindingMode::none;
  // Rebuilt from scratch on each call and done before the early return, because run_speaker_audit
  // uses this same list.
  work.passage_branches.clear();
  for (std::uint64_t k = 0; k < work.cores.size(); ++k) {
    if (!work.cores[k].answer_from_recording) work.passage_branches.push_back(k);
  }
  const auto& listed = work.passage_branches;
  if (listed.empty()) return;
  const bool selected = work.run.scope.names_chosen_recordings();
  Json list = Json::array();
  for (auto k : listed) {
    const auto& core = work.cores[k];
    list.push_back(Json{{"answer_kind", word_of(core.answer_kind.value_or(AnswerKind::other))},
                        {"claim_template", core.claim_template.value_or("")},
                        {"id", branch_id(k)},
                        {"proposed_subject_anchor", core.subject_anchor.value_or("")},
                        {"recording_explicitly_selected", selected}});
  }
  const std::string user = fmt::format("Question: {}\nPassage branches: {}", work.question, planning_json::list_text(list));
  bool accepted = false;
  // A failed call, an unreadable reply and an invalid reply are treated alike: each uses up one
  // attempt. The second attempt sends the same text with a retry note under its own label.
  for (int attempt = 0; attempt < 2 && !accepted; ++attempt) {
    const std::string_view label = attempt == 0 ? "contract-subject-audit" : "contract-subject-audit-retry";
    auto outcome = call_model(work.run, label, kSubjectAuditInstruction,
                              attempt == 0 ? user : user + std::string(kSubjectAuditRetryNote), 160, 0.1f,
                              reply_schema(label, work.run.switches));
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    auto decisions = parse_subject_audit_reply(outcome.text);
    if (!decisions || !subject_audit_valid(work, listed, *decisions)) continue;
    accepted = true;
    for (auto k : listed) {
      // The pointer needs no null check here, since validation has already found a decision for
      // each listed branch. The mode's dereference rests on the same check.
      const auto* decision = planning_json::only_decision(*decisions, k);
      const auto mode = *parse_subject_binding_mode(decision->binding);
      CoreContract& core = work.cores[k];
      // Stores the span recomputed from the question, not the model's wording, so later token
      // matching works on words the question really contains.
      core.subject_anchor =
          mode == SubjectBindingMode::none
              ? std::nullopt
              : literal_subject_anchor(work.question, decision->subject_anchor, kind_of(core));
      contracts.subject_binding_modes[k] = mode;
    }
  }
  if (!accepted) {
    log_binding_line(kSubjectFallbackLine);
    bind_subjects_by_host(work, listed);
  }
  // With explicitly chosen recordings no further anchor is derived, and the results of the audit
  // or the host fallback stand.
  if (selected) return;
  // Broad branches of an unscoped run may take a referent anchor derived from their own queries.
  for (auto k : listed) {
    CoreContract& core = work.cores[k];
    const auto act = core.claim_act;
    const bool broad = act == ClaimAct::status_or_report || act == ClaimAct::overview_or_summary ||
                       act == ClaimAct::entity_description || act == ClaimAct::other;
    // Only complete-set branches with a broad act and no anchor go on. An anchor set by the audit
    // or by the host fallback is not replaced.
    if (!core.coverage_all || !broad || core.subject_anchor) continue;
    auto derived = derive_subject_anchor(work.question, work.branches[k].queries, kind_of(core),
                                         work.run.switches.subject_fixation_enabled());
    // Clears both marks when nothing can be derived, so an entry from an earlier pass cannot
    // describe an anchor that no longer exists.
    if (!derived) {
      contracts.fixated_subject_branches.erase(k);
      contracts.derived_subject_branches.erase(k);
      continue;
    }
    if (derived->fixated) {
      contracts.fixated_subject_branches.insert(k);
    } else {
      contracts.fixated_subject_branches.erase(k);
    }
    core.subject_anchor = derived->anchor;
    contracts.derived_subject_branches.insert(k);
    // Referent, not identity: assembly appends the anchor's content words to the queries for other
    // modes but leaves the queries of a referent branch alone.
    contracts.subject_binding_modes[k] = SubjectBindingMode::referent;
  }
}

// Works in two stages: an audit proposes bindings, then a review sees only the proposed required
// ones and can turn them to none. Relies on the passage list that run_subject_audit built.
void run_speaker_audit(ContractWork& work) {
  auto& contracts = work.run.contracts;
  // Clears the old entries of every branch first, so recording branches have no speaker entry at
  // all, which differs from an explicit none.
  for (std::uint64_t k = 0; k < work.cores.size(); ++k) {
    contracts.speaker_bindings.erase(k);
    contracts.speaker_anchors.erase(k);
  }
  const auto& listed = work.passage_branches;
  if (listed.empty()) return;
  // Written before any model call, so that each early exit leaves the branch marked undecided and
  // not as needing no speaker.
  for (auto k : listed) contracts.speaker_bindings[k] = kSpeakerBindingWords.word(SpeakerBinding::unavailable);
  Json list = Json::array();
  for (auto k : listed) {
    const auto& core = work.cores[k];
    list.push_back(Json{{"claim_act", word_of(core.claim_act.value_or(ClaimAct::other))},
                        {"claim_template", core.claim_template.value_or("")},
                        {"id", branch_id(k)}});
  }
  const std::string user = fmt::format("Question: {}\nPassage branches: {}", work.question, planning_json::list_text(list));
  std::optional<std::vector<SpeakerDecision>> audit;
  for (int attempt = 0; attempt < 2 && !audit; ++attempt) {
    const std::string_view label = attempt == 0 ? "contract-speaker-audit" : "contract-speaker-audit-retry";
    auto outcome = call_model(work.run, label, kSpeakerAuditInstruction,
                              attempt == 0 ? user : user + std::string(kSpeakerAuditRetryNote), 128, 0.1f,
                              reply_schema(label, work.run.switches));
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    auto decisions = parse_speaker_audit_reply(outcome.text);
    // The audit is kept only after validation, so the loops below can dereference the decision of
    // each listed branch.
    if (decisions && speaker_audit_valid(work.question, listed, *decisions)) audit = std::move(*decisions);
  }
  if (!audit) {
    log_binding_line(kSpeakerFallbackLine);
    return;
  }
  std::vector<std::string> proposal_ids;
  Json proposals = Json::array();
  for (auto k : listed) {
    const auto* decision = planning_json::only_decision(*audit, k);
    // Branches judged none skip the review, which is why it has no way to promote them.
    if (decision->binding != SpeakerBinding::required) continue;
    proposal_ids.push_back(branch_id(k));
    const auto& core = work.cores[k];
    proposals.push_back(Json{{"claim_act", word_of(core.claim_act.value_or(ClaimAct::other))},
                             {"claim_template", core.claim_template.value_or("")},
                             {"id", branch_id(k)},
                             {"proposed_speaker_anchor", std::string(base::trim(decision->speaker_anchor))}});
  }
  std::optional<std::map<std::string, SpeakerBinding>> review;
  // No required proposals means no review call; the final loop then writes none for each listed
  // branch.
  if (!proposal_ids.empty()) {
    const std::string review_user = fmt::format("Question: {}\nProposed required speaker bindings: {}",
                                                work.question, planning_json::list_text(proposals));
    for (int attempt = 0; attempt < 2 && !review; ++attempt) {
      const std::string_view label =
          attempt == 0 ? "contract-speaker-review" : "contract-speaker-review-retry";
      auto outcome =
          call_model(work.run, label, kSpeakerReviewInstruction,
                     attempt == 0 ? review_user : review_user + std::string(kSpeakerReviewRetryNote), 128,
                     0.1f, reply_schema(label, work.run.switches));
      if (outcome.kind != StageOutcome::Kind::reply) continue;
      auto decisions = parse_speaker_review_reply(outcome.text);
      if (decisions) review = speaker_review_map(proposal_ids, *decisions);
    }
  }
  for (auto k : listed) {
    const auto* decision = planning_json::only_decision(*audit, k);
    if (decision->binding != SpeakerBinding::required) {
      contracts.speaker_bindings[k] = kSpeakerBindingWords.word(SpeakerBinding::none);
      continue;
    }
    // A review that failed twice changes nothing, so the audited required bindings stand. Only an
    // explicit none from a complete review demotes a branch.
    if (review) {
      auto verdict = review->find(branch_id(k));
      if (verdict != review->end() && verdict->second == SpeakerBinding::none) {
        contracts.speaker_bindings[k] = kSpeakerBindingWords.word(SpeakerBinding::none);
        continue;
      }
    }
    // Binding and anchor are written together, so a branch marked required also has the speaker's
    // words. The anchor comes from the question, not straight from the reply.
    if (auto anchor = subject_anchor_from_question(work.question, decision->speaker_anchor, "")) {
      contracts.speaker_bindings[k] = kSpeakerBindingWords.word(SpeakerBinding::required);
      contracts.speaker_anchors[k] = *anchor;
    }
  }
}

}  // namespace corvalune::discover
