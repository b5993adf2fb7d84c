/*
 * Gets the model's help in two spots of a controller step: replacing a rejected retrieval, and
 * picking the next recording for a branch that must cover every match. Both write a prompt from
 * the branch, its contract tables and the recording cards, then check the reply as a whole, so one
 * bad part discards all of it. An absent result means the help does not apply or the reply was
 * unusable. For the target choice, an empty list instead means that no recording is left or worth
 * inspecting, and a completed choice also updates the branch's unchecked recording.
 */
#include "discover/controller/controller_route.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json.h"
#include "base/text.h"
#include "discover/words/content_words.h"
#include "discover/controller/controller_replies.h"
#include "discover/controller/controller_texts.h"
#include "discover/run/model_call.h"
#include "discover/words/planning_words.h"
#include "discover/run/render_passages.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"
#include "discover/planning/scope_phrase.h"
#include "discover/words/words.h"

namespace corvalune::discover {

namespace {

// Twelve candidates make batches of 5, 5 and 2. The early stop in choose_controller_target relies
// on the same number to tell whether cards remain.
constexpr std::size_t kTargetBatch = 5;

std::string coverage_text(const ResearchBranch& branch) {
  return branch.coverage_all ? "every independently matching recording or answer" : "one answering fact";
}

// Decodes UTF-8 first so that letters outside ASCII count as well: "b2" passes, "--" does not.
bool has_letter_or_digit(std::string_view text) {
  for (char32_t c : base::decode_utf8(text))
    if (u_isalnum(static_cast<UChar32>(c))) return true;
  return false;
}

// White space in the summary is collapsed so that it stays on one prompt line beneath its card. A
// missing summary or voice list leaves out its line.
void append_card_details(std::string& out, const ControllerCard& card) {
  if (card.summary) out += fmt::format("  Saved summary: {}\n", base::collapse_white_space(*card.summary));
  if (!card.voices.empty()) {
    std::string voices;
    for (const auto& voice : card.voices) voices += (voices.empty() ? "" : ", ") + voice;
    out += fmt::format("  Voices heard: {}\n", voices);
  }
}

std::set<std::int64_t> accepted_recordings(const RunContext& run, const ResearchBranch& branch) {
  return passage_recording_ids(run.evidence_by_keys(branch.evidence_keys));
}

// Folds a call that brought no reply and a reply that cannot be read into one absent result, so
// callers need a single test.
template <class T>
std::optional<T> read_helper_reply(StageOutcome outcome, Result<T> (*reader)(std::string_view)) {
  if (outcome.kind != StageOutcome::Kind::reply) return std::nullopt;
  auto read = read_reply_json<T>(outcome.text, [reader](std::string_view text) { return reader(text); });
  if (!read) return std::nullopt;
  return std::move(read->value);
}

// Gives ids the form of the keys from index_by_upper_text, so " r3 " from the model matches a card
// "r3".
std::string ascii_trimmed_upper(std::string_view text) {
  return ascii_upper(base::trim(text));
}

}  // namespace

// Only a retrieve action is repaired, and the result is again a retrieve with a query of one to
// three words. The host's reason for the rejection goes into the prompt, next to the queries
// already tried.
std::optional<ControllerReply> repair_controller_route(RunContext& run, const ControllerReply& reply,
                                                       std::span<const ControllerCard> cards,
                                                       std::span<const std::string> visible_candidate_keys,
                                                       std::string_view host_rejection) {
  if (parse_controller_action(reply.action) != ControllerAction::retrieve) return std::nullopt;
  auto index = parse_branch_id(reply.branch);
  if (!index || *index >= run.branches.size()) {
    // With a single branch there is no doubt which one is meant, so an unreadable or too large id
    // falls back to it; with several, the repair is given up.
    if (run.branches.size() != 1) return std::nullopt;
    index = 0;
  }
  const auto& branch = run.branches[*index];
  // The missing fact comes from the reply, else from the branch's requirement, else from its
  // label. The same text goes into the repaired reply.
  const std::string missing = !base::is_blank(reply.missing) ? std::string(base::trim(reply.missing))
                              : branch.requirement           ? *branch.requirement
                                                             : branch.label;
  std::string attempted;
  for (const auto& query : branch.queries) attempted += (attempted.empty() ? "" : " | ") + query;
  if (attempted.empty()) attempted = "(none)";
  std::string user = fmt::format(
      "Question: {}\nBranch: B{} | {}\nCoverage: {}\nMissing fact: {}\nRejected query: {}\nHost rejection: "
      "{}\n"
      "Attempted queries: {}\n",
      run.resolved_question.value_or(run.question), *index + 1, branch.label, coverage_text(branch),
      base::collapse_white_space(missing), base::collapse_white_space(reply.query),
      base::collapse_white_space(host_rejection), attempted);
  if (auto phrase = scope_phrase(run)) user += *phrase + "\n";
  if (auto anchor = run.contracts.subject_anchors.find(*index); anchor != run.contracts.subject_anchors.end())
    user += fmt::format("Required subject anchor for untargeted retrieval: {}\n",
                        base::collapse_white_space(anchor->second));
  // Candidates not yet accepted are shown for their wording only, and the heading tells the model
  // not to take them as evidence.
  if (!visible_candidate_keys.empty()) {
    user += "Unaccepted candidate vocabulary (not evidence):\n";
    user += render_passages(run.evidence_by_keys(visible_candidate_keys), {}, std::nullopt,
                            run.utc_offset_seconds);
  }
  user += "Recording cards (orientation only):\n";
  // Marks the cards whose recordings already back this branch, so the model can tell new sources
  // from used ones.
  const auto accepted = accepted_recordings(run, branch);
  for (const auto& card : cards) {
    user += fmt::format("{} | {} | {} | already supplies accepted evidence={}\n", card.id,
                        base::collapse_white_space(card.title), utc_date_text(card.started_at),
                        accepted.contains(card.session_id) ? "yes" : "no");
    append_card_details(user, card);
  }
  auto route = read_helper_reply<ControllerRouteReply>(
      call_model(run, "controller-route", kRouteInstruction, std::move(user), 192, 0.1f,
                 reply_schema("controller-route", run.switches)),
      &read_route_reply);
  if (!route) return std::nullopt;
  std::vector<std::string> terms = route->query_terms;
  // The single query text is split only when the reply lists no terms. Terms, if given, win over
  // it.
  if (terms.empty()) {
    const std::string collapsed = base::collapse_white_space(route->query);
    std::string_view rest = collapsed;
    // Collapsing has left single spaces between words, so each cut gives one word: "red bridge"
    // becomes "red" and "bridge". The last word has no space after it and ends the loop.
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      terms.emplace_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  // Four words are refused, not cut to three, since dropping one could change what is searched.
  if (terms.empty() || terms.size() > 3) return std::nullopt;
  std::string query;
  for (const auto& term : terms) {
    const std::string_view trimmed = base::trim(term);
    // A listed term must be one word after trimming, so "red bridge" as a single term discards the
    // route, as does a term of punctuation alone.
    if (trimmed.empty() || base::has_white_space(trimmed) || !has_letter_or_digit(trimmed))
      return std::nullopt;
    query += (query.empty() ? "" : " ") + std::string(trimmed);
  }
  const std::string query_form = word_normal_form(query);
  ControllerReply repaired;
  repaired.action = "retrieve";
  repaired.branch = base::is_blank(reply.branch) ? branch_id(*index) : reply.branch;
  repaired.missing = missing;
  repaired.query = query;
  for (const auto& anchor : route->anchors) {
    const std::string form = word_normal_form(anchor);
    // An anchor survives only if its normal form occurs in the new query's. An empty form is
    // tested first because find would report it in any text. Anchors that pass keep the model's
    // spelling.
    if (!form.empty() && query_form.find(form) != std::string::npos) repaired.anchors.push_back(anchor);
  }
  repaired.recordings = route->recordings;
  return repaired;
}

// Returns at most one recording id. It works on branches that need every match, are not answered
// from a recording and have at least one round behind them; others get no result.
std::optional<std::vector<std::int64_t>> choose_controller_target(RunContext& run, std::uint64_t branch_index,
                                                                  std::string_view query,
                                                                  const std::optional<std::string>& missing,
                                                                  std::span<const ControllerCard> cards) {
  if (branch_index >= run.branches.size()) return std::nullopt;
  const auto& branch = run.branches[branch_index];
  if (branch.answer_from_recording || !branch.coverage_all || branch.rounds == 0) return std::nullopt;
  const std::string requirement = branch.requirement.value_or(branch.label);
  auto template_found = run.contracts.claim_templates.find(branch_index);
  const std::string claim_template = template_found != run.contracts.claim_templates.end()
                                         ? template_found->second
                                         : "[ANSWER] completes the requested fact";
  const std::string question = run.resolved_question.value_or(run.question);
  const auto accepted = accepted_recordings(run, branch);
  // The words that make a card relevant are drawn from the question, label, requirement, query and
  // missing fact together, so a card may match through any of them.
  std::string search_text = question + " " + branch.label + " " + requirement + " " + std::string(query);
  if (missing) search_text += " " + *missing;
  const auto search_words = distinct_content_words(search_text);

  // Candidates: cards not yet read for this branch, unvisited ones first.
  std::vector<ControllerCard> candidates;
  for (const auto& card : cards) {
    // Passing a span of one card turns the first-match search into a test of that card. Recordings
    // with accepted evidence or already searched are excluded.
    const ControllerCard* found =
        find_target_card(std::span(&card, 1), accepted, run.controller.searched_recordings, search_words);
    if (found) candidates.push_back(card);
  }
  if (candidates.empty()) return std::vector<std::int64_t>{};
  // A stable sort keeps the card order within both groups: if the first and third of four cards
  // have retrieved keys, the order becomes second, fourth, first, third.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ControllerCard& a, const ControllerCard& b) {
                     return a.retrieved.empty() && !b.retrieved.empty();
                   });

  const std::string missing_facet = missing ? base::collapse_white_space(*missing) : requirement;
  std::vector<std::string> inspected;
  bool stopped_early = false;
  for (std::size_t start = 0; start < candidates.size(); start += kTargetBatch) {
    // The minimum shortens the last batch: with 7 candidates and start at 5, it holds 2.
    const std::span batch(candidates.data() + start, std::min(kTargetBatch, candidates.size() - start));
    std::vector<std::string> roster_ids;
    for (const auto& card : batch) roster_ids.push_back(card.id);
    const nlohmann::json roster = roster_ids;
    std::string user = fmt::format(
        "Question: {}\nBranch: B{} | {}\nFrozen question-only claim template: {}\nRequirement: {}\nFixed "
        "query: {}\n"
        "Missing facet: {}\nRequired decision roster for this independent batch (one INSPECT or SKIP each): "
        "{}\n",
        question, branch_index + 1, base::collapse_white_space(branch.label), claim_template,
        base::collapse_white_space(requirement), base::collapse_white_space(query), missing_facet,
        base::json::to_compact_string(roster));
    user += "Candidate recording cards in this batch:\n";
    for (const auto& card : batch) {
      std::string keys;
      for (const auto& key : card.retrieved) keys += (keys.empty() ? "" : ",") + key;
      user += fmt::format("{} | {} | {} | previously retrieved candidates={}\n", card.id,
                          base::collapse_white_space(card.title), utc_date_text(card.started_at),
                          keys.empty() ? "none" : keys);
      append_card_details(user, card);
    }
    auto reply = read_helper_reply<ControllerTargetReply>(
        call_model(run, "controller-target", kTargetInstruction, std::move(user), 256, 0.1f, std::nullopt),
        &read_target_reply);
    // An equal count, together with the membership and repetition tests below, means each card of
    // the batch was decided exactly once.
    if (!reply || reply->decisions.size() != batch.size()) return std::nullopt;
    const auto batch_ids = index_by_upper_text(roster_ids);
    std::set<std::string> seen;
    std::vector<std::string> batch_inspected;
    for (const auto& decision : reply->decisions) {
      const std::string id = ascii_trimmed_upper(decision.id);
      if (!batch_ids.contains(id) || !seen.insert(id).second) return std::nullopt;
      const auto action = decision.action.value();
      const auto relationship = decision.relationship.value();
      // A word outside the known actions or relationships gives no value and discards the whole
      // choice.
      if (!action || !relationship) return std::nullopt;
      switch (*action) {
        case TargetAction::inspect:
          // Action and relationship must agree: inspect goes only with plausible, and skip only
          // with something else.
          if (*relationship != TargetRelationship::plausible) return std::nullopt;
          batch_inspected.push_back(id);
          break;
        case TargetAction::skip:
          if (*relationship == TargetRelationship::plausible) return std::nullopt;
          break;
      }
    }
    // Ids are added in the order of the model's decisions, not of the cards, and the first one
    // later decides the target.
    for (auto& id : batch_inspected)
      if (std::find(inspected.begin(), inspected.end(), id) == inspected.end())
        inspected.push_back(std::move(id));
    // One card worth inspecting is enough to stop asking. The second test keeps a find in the last
    // batch from counting as early: with 7 candidates a find at start 0 stops, as 5 < 7, but at
    // start 5 the loop simply ends.
    if (!inspected.empty() && start + kTargetBatch < candidates.size()) {
      stopped_early = true;
      break;
    }
  }
  std::vector<std::int64_t> chosen;
  std::optional<std::int64_t> first;
  if (!inspected.empty()) {
    // The inspected ids are upper-cased, so the card's id must be too before they are compared.
    for (const auto& card : candidates)
      if (ascii_upper(card.id) == inspected.front()) first = card.session_id;
    if (first) chosen.push_back(*first);
  }
  // The entry is set only when all candidates were judged and exactly one was to be inspected.
  // Other completed choices clear it, since more cards may be open or none was picked; the returns
  // further up leave it untouched.
  if (!stopped_early && inspected.size() == 1 && first) {
    run.controller.unchecked_recordings[branch_index] = {*first};
  } else {
    run.controller.unchecked_recordings.erase(branch_index);
  }
  return chosen;
}

}  // namespace corvalune::discover
