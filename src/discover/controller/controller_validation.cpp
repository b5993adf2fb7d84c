/*
 * Turns one parsed model reply into a typed action or a rejection sentence. The entry point reads
 * the action word and hands over to one checker for ANSWER, RETRIEVE or CLARIFY, while ABSTAIN
 * passes untested. A checker returns at its first failure, so the model hears of one problem per
 * turn and the order of the tests decides which one. The run is only read here; recording the
 * query, the round and the used budget is left to the caller.
 */
#include "discover/controller/controller_validation.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/words/words.h"
#include "search/ranking/ranking.h"

namespace corvalune::discover {

namespace {

// validate_retrieve relies on this being one: it keeps a single target_card, whose title and
// summary count as sources for declared anchors. With a higher limit only the last card named
// would count.
constexpr std::size_t kMaxTargets = 1;
constexpr std::size_t kMaxChoiceGroups = 4;

InvalidAction rejection(std::string reason) {
  return {std::move(reason)};
}

// Used when the model leaves the branch blank. A supported or conflicting branch still counts as
// open while it must list every passage answer, has a requirement and has had fewer than two
// rounds: with rounds at 1 it is open, at 2 it is not.
bool is_open(const ResearchBranch& branch) {
  switch (branch.status) {
    case BranchStatus::pending:
    case BranchStatus::partial:
    case BranchStatus::missing:
      return true;
    case BranchStatus::supported:
    case BranchStatus::conflicting:
      return is_exhaustive_passage_branch(branch) && branch.requirement && branch.rounds < 2;
  }
  return false;
}

// Trims and upper-cases the id, so " r1 " finds R1. The map must therefore have upper-case keys,
// as cards_by_upper_id provides; an unknown id gives null.
const ControllerCard* find_card(const std::map<std::string, const ControllerCard*>& cards,
                                std::string_view id) {
  auto found = cards.find(ascii_upper(base::trim(id)));
  return found == cards.end() ? nullptr : found->second;
}

ValidatedAction validate_answer(const RunContext& run, const ContractCheck& contract_met) {
  // Starts false for a run without branches, which therefore cannot be answered. The loop stops at
  // the first branch that is not ready, and contract_met is asked only about branches that hold
  // evidence.
  bool ready = !run.branches.empty();
  for (std::uint64_t index = 0; index < run.branches.size() && ready; ++index) {
    const auto& branch = run.branches[index];
    ready = !branch.evidence_keys.empty() && contract_met(run, index) &&
            (branch.status == BranchStatus::supported || branch.status == BranchStatus::partial ||
             branch.status == BranchStatus::conflicting);
  }
  // Worked out even when a branch is not ready, because its message takes precedence: a run with
  // both a missing branch and open coverage is told about the coverage.
  const bool closed = exhaustive_coverage_closed(run);
  if (ready && closed) return AnswerAction{};
  if (!closed)
    return rejection(
        "ANSWER requires another independent retrieval route for each exhaustive passage branch");
  return rejection("ANSWER requires accepted evidence for every branch and no pending or missing branch");
}

// The budget test compares searches already made, so with a limit of five a count of 4 passes and
// 5 is refused. The branch and targets found first feed the coverage, anchor and repetition tests
// after them.
ValidatedAction validate_retrieve(const RunContext& run, const ControllerReply& reply,
                                  std::span<const ControllerCard> cards,
                                  std::span<const std::string> visible_keys, std::uint64_t retrievals_used) {
  // 1. Budget.
  if (retrievals_used >= kControllerRetrievals)
    return rejection("the adaptive retrieval budget is exhausted; answer, clarify, or abstain");
  // 2. Branch: a named branch must exist; a blank one means the single open branch.
  std::optional<std::uint64_t> index;
  // A named branch is never swapped for another: with two branches, B3 fails the range test, is
  // not blank either, and ends in the rejection below. A blank name is resolved only if exactly
  // one branch is open.
  if (auto parsed = parse_branch_id(reply.branch); parsed && *parsed < run.branches.size()) {
    index = parsed;
  } else if (base::is_blank(reply.branch)) {
    std::vector<std::uint64_t> open;
    for (std::uint64_t i = 0; i < run.branches.size(); ++i)
      if (is_open(run.branches[i])) open.push_back(i);
    if (open.size() == 1) index = open.front();
  }
  if (!index) return rejection("RETRIEVE must name one existing branch such as B1");
  const auto& branch = run.branches[*index];
  // 3–4. Targets.
  if (reply.recordings.size() > kMaxTargets)
    return rejection(fmt::format("RETRIEVE may target at most {} recording cards", kMaxTargets));
  const auto card_index = cards_by_upper_id(cards);
  std::vector<std::int64_t> targets;
  const ControllerCard* target_card = nullptr;
  for (const auto& id : reply.recordings) {
    const auto* card = find_card(card_index, id);
    if (!card) return rejection("RETRIEVE named a recording ID absent from the current cards");
    targets.push_back(card->session_id);
    target_card = card;
  }
  // 5. An alternate route of an every-answer branch must reach a recording it has not read yet.
  if (branch.coverage_all && !targets.empty()) {
    const auto accepted = run.evidence_by_keys(branch.evidence_keys);
    if (all_recordings_in(targets, passage_recording_ids(accepted)))
      return rejection(
          "the exhaustive alternate route targeted only recordings that already supply accepted evidence; "
          "choose a "
          "different card or leave recordings empty for a genuinely different query");
  }
  // 6. Query size.
  const std::string query = base::collapse_white_space(reply.query);
  const auto words = content_words(query);
  std::size_t counted = words.size();
  auto anchor = run.contracts.subject_anchors.find(*index);
  // With the switch on, words of the required anchor are free. For the anchor "Atlas migration",
  // the query "Atlas migration budget owner" counts as two words and passes; with the switch off
  // it counts as four and is refused.
  if (run.switches.anchor_outside_query_cap_enabled() && anchor != run.contracts.subject_anchors.end())
    counted = count_words_outside(words, content_words(anchor->second));
  if (counted > 3)
    return rejection("RETRIEVE must use one atomic query of at most three searchable content words");
  // 7. Searchability.
  if (query.empty() || search::ranking::distinct_query_terms(query).empty())
    return rejection("RETRIEVE requires one searchable transcript query");
  // 8. An untargeted search must carry the branch's subject anchor.
  if (targets.empty() && anchor != run.contracts.subject_anchors.end()) {
    const bool carried = contains_token_sequence(query, anchor->second) ||
                         (run.switches.controller_anchor_endings_enabled() &&
                          matches_anchor_with_endings(query, anchor->second));
    if (!carried)
      return rejection(fmt::format("untargeted RETRIEVE dropped the required subject anchor {}",
                                   base::collapse_white_space(anchor->second)));
  }
  // 9. Repetition.
  const std::string cut = base::shorten_with_ellipsis(query, 180);
  // Compares the shortened query, the same text the action carries, so the check covers what will
  // actually be searched.
  if (any_text_with_word_form(branch.queries, word_normal_form(cut)))
    return rejection("RETRIEVE repeated a query already attempted");
  // 10. Declared anchors must come from the question or evidence and reach the query.
  std::string reference = anchor_reference_text(run, visible_keys);
  // Only the targeted card widens the reference text. An anchor copied from another card fails
  // unless the question or evidence holds it too.
  if (target_card) {
    reference += " " + target_card->title;
    if (target_card->summary) reference += " " + *target_card->summary;
  }
  const std::string reference_form = word_normal_form(reference);
  const std::string query_form = word_normal_form(cut);
  for (const auto& declared : reply.anchors) {
    const std::string form = word_normal_form(base::collapse_white_space(declared));
    if (form.empty()) continue;
    if (reference_form.find(form) == std::string::npos)
      return rejection("RETRIEVE supplied an anchor absent from the question and evidence");
    // Tested against the shortened query, so an anchor lost in the shortening is refused as well.
    if (query_form.find(form) == std::string::npos)
      return rejection("RETRIEVE did not carry its declared anchor into the query");
  }
  RetrieveAction action;
  action.branch = *index;
  action.query = cut;
  action.recording_ids = std::move(targets);
  if (!base::is_blank(reply.missing)) action.missing = missing_fact_text(reply.missing);
  return action;
}

ValidatedAction validate_clarify(const RunContext& run, const ControllerReply& reply,
                                 std::span<const ControllerCard> cards) {
  // Rounds are checked beside the evidence because a search that found nothing leaves the evidence
  // empty but still counts as retrieval.
  const bool retrieved = !run.evidence.entries().empty() ||
                         std::any_of(run.branches.begin(), run.branches.end(),
                                     [](const ResearchBranch& branch) { return branch.rounds > 0; });
  if (retrieved)
    return rejection(
        "CLARIFY is pre-retrieval scope control; retrieved evidence, a miss, or verifier uncertainty cannot "
        "reopen "
        "the user's intent");
  if (run.scope.kind != RecordingScope::Kind::all)
    return rejection("CLARIFY is invalid because the run is already scoped");
  if (std::any_of(run.branches.begin(), run.branches.end(), [](const ResearchBranch& branch) {
        return branch.answer_from_recording && branch.coverage_all;
      }))
    return rejection(
        "CLARIFY is invalid because an exhaustive recording-backed branch treats every matching recording as "
        "an "
        "answer row; ANSWER the accepted rows or RETRIEVE the missing subject");
  if (run.scope_searchable)
    return rejection(
        "CLARIFY is invalid because scope control found a searchable subject; ANSWER accepted partial "
        "evidence when "
        "it supplies the core fact, otherwise RETRIEVE one missing facet");
  // No groups is valid and gives a purely textual question; one group offers no choice. So 0 and 2
  // to 4 pass, 1 and 5 are refused.
  if (reply.choices.size() == 1 || reply.choices.size() > kMaxChoiceGroups)
    return rejection(fmt::format("CLARIFY choices must contain 2 to {} explicit groups", kMaxChoiceGroups));
  const auto card_index = cards_by_upper_id(cards);
  std::vector<ClarificationChoice> choices;
  std::set<std::string> group_keys;
  std::set<std::int64_t> used;
  for (std::size_t position = 0; position < reply.choices.size(); ++position) {
    const auto& group = reply.choices[position];
    if (group.recordings.empty()) return rejection("CLARIFY choice groups cannot be empty");
    std::vector<const ControllerCard*> named;
    for (const auto& id : group.recordings) {
      const auto* card = find_card(card_index, id);
      if (!card) return rejection(std::string(clarify_absent_recording_error()));
      if (std::find(named.begin(), named.end(), card) == named.end()) named.push_back(card);
    }
    std::vector<std::int64_t> ids;
    for (const auto* card : named) ids.push_back(card->session_id);
    // Sorting makes the key independent of the order in which cards were named: 7,3 and 3,7 both
    // give "3,7". The label below keeps the model's order, since it is built from the cards.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string key;
    for (const auto& text : recording_id_texts(ids)) key += (key.empty() ? "" : ",") + text;
    // A shared recording is enough to refuse: after a group of 3 and 7, a group of 7 and 9 fails
    // on 7.
    if (group_keys.contains(key) ||
        std::any_of(ids.begin(), ids.end(), [&](auto id) { return used.contains(id); }))
      return rejection("CLARIFY choices must be distinct and non-overlapping");
    group_keys.insert(key);
    used.insert(ids.begin(), ids.end());
    std::string label;
    for (const auto* card : named)
      label += (label.empty() ? "" : " + ") + card->title + " · " + utc_date_text(card->started_at);
    // Moves ids away, so the key and the used set have to be filled before this point.
    choices.push_back(
        {fmt::format("C{}", position + 1), base::shorten_with_ellipsis(label, 180), std::move(ids)});
  }
  ClarifyAction action;
  action.prompt = base::is_blank(reply.prompt)
                      ? "Which recording did you mean?"
                      : base::shorten_with_ellipsis(base::collapse_white_space(reply.prompt), 180);
  action.choices = std::move(choices);
  return action;
}

}  // namespace

bool is_exhaustive_passage_branch(const ResearchBranch& branch) {
  return !branch.answer_from_recording && branch.coverage_all;
}

ValidatedAction validate_controller_action(const RunContext& run, const ControllerReply& reply,
                                           std::span<const ControllerCard> cards,
                                           std::span<const std::string> visible_candidate_keys,
                                           std::uint64_t adaptive_retrievals_used,
                                           const ContractCheck& contract_met) {
  // The word is trimmed and lower-cased before parsing, so " Retrieve " is accepted.
  const auto action = parse_controller_action(base::ascii_lower(std::string(base::trim(reply.action))));
  if (!action) return rejection("action must be retrieve, answer, clarify, or abstain");
  switch (*action) {
    case ControllerAction::abstain:
      return AbstainAction{};
    case ControllerAction::answer:
      return validate_answer(run, contract_met);
    case ControllerAction::retrieve:
      return validate_retrieve(run, reply, cards, visible_candidate_keys, adaptive_retrievals_used);
    case ControllerAction::clarify:
      return validate_clarify(run, reply, cards);
  }
  return rejection("action must be retrieve, answer, clarify, or abstain");
}

}  // namespace corvalune::discover
