/*
 * Runs the bounded decision loop that chooses between searching further and ending with an answer,
 * a question back, an abstention or exhaustion. A decision first tests whether the ledger already
 * allows an end, then shows the model the host state, validates its reply, tries to repair or
 * replace an invalid action, and finally retrieves, hands back a rejection or ends. The Controller
 * object keeps the counters and the last rejection for one call, while branches, accepted keys and
 * coverage flags live in the shared RunContext and the candidates in the caller's vector.
 * Remembered sources are qualified before the agent starts, and a submitted tool call must get its
 * result before the next model turn. Ends are saved as a step before they are returned, except for
 * cancellation.
 */
#include "discover/controller/controller_loop.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/words/content_words.h"
#include "discover/words/dialogue_words.h"
#include "discover/controller/controller_route.h"
#include "discover/controller/controller_texts.h"
#include "discover/controller/controller_validation.h"
#include "discover/run/model_call.h"
#include "discover/run/passages.h"
#include "discover/words/planning_words.h"
#include "discover/retrieval/recording_cards.h"
#include "discover/retrieval/remembered_sources.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"
#include "discover/run/run_finishing.h"
#include "discover/run/run_state.h"

namespace corvalune::discover {

namespace {

// Cancelled outcomes are returned directly, without passing through end(), so the fallback value
// below is not what a cancelled run records.
StepAction step_action(ControllerOutcome::Kind kind) {
  switch (kind) {
    case ControllerOutcome::Kind::answer:
      return StepAction::answer;
    case ControllerOutcome::Kind::clarify:
      return StepAction::clarify;
    case ControllerOutcome::Kind::exhausted:
      return StepAction::exhausted;
    case ControllerOutcome::Kind::abstain:
      return StepAction::abstain;
    case ControllerOutcome::Kind::cancelled:
      break;  // a cancelled run saves no end step
  }
  return StepAction::exhausted;
}

constexpr std::uint32_t kControllerPassShare = 35;  // passes above this leave the rest to answer writing
// Two more hits are requested than keys admitted, so up to two can be refused or turn out to be
// duplicates without leaving a slot empty.
constexpr std::size_t kSearchHits = 8;
constexpr std::size_t kAdmittedKeys = 6;
constexpr std::size_t kVisibleCandidates = 12;
constexpr std::size_t kVisibleRounds = 3;
constexpr std::string_view kTerminalTool = "discover_terminal";
constexpr std::string_view kExhaustiveNeed =
    "another independently matching finding before exhaustive coverage can close";

using Kind = ControllerOutcome::Kind;

// Partial is deliberately absent: the callers that accept it, such as answerable_status, add it
// themselves.
bool settled(BranchStatus status) {
  return status == BranchStatus::supported || status == BranchStatus::conflicting;
}

// The tail is joined without a separator, so it has to begin with its own space.
std::string failure(std::string_view tail) {
  return fmt::format("{}{}", kAgentRuntimeName, tail);
}

// Used on validation errors, so that two texts that differ only in spacing compare as equal.
std::string normalized(std::string_view text) {
  return base::collapse_white_space(text);
}

// Null records that the reply could not be read or that its action word was not recognised.
nlohmann::json word_or_null(std::optional<ControllerAction> action) {
  return action ? nlohmann::json(std::string(to_text(*action))) : nlohmann::json(nullptr);
}

// One controller call: the loop's state and the steps of a decision.
class Controller {
 public:
  // Holds references to all three arguments, so they must outlive the object. The candidate lists
  // are changed in place and the caller sees the result.
  Controller(RunContext& run, std::vector<std::vector<std::string>>& candidates,
             const ControllerServices& services)
      : run_(run), candidates_(candidates), services_(services) {}

  // The services tested first are called later without a further check. start_agent,
  // remembered_sources and read_recordings may be left empty, because a built-in function stands
  // in for each of them.
  Result<ControllerOutcome> run() {
    if (!services_.recording_cards || !services_.render_host_state || !services_.search ||
        !services_.enforce_timeframe || !services_.screen || !services_.qualify || !services_.save_branch ||
        !services_.contract_met)
      return fail(uncoded, "the Discover controller was started without its retrieval services");
    // Runs before the loop so that the first decision already sees the candidates and statuses
    // that remembered evidence produced.
    TRY(remembered_source_pass());
    // Opening: the agent run with its opening message and terminal tool.
    handle_.run =
        services_.start_agent ? services_.start_agent() : start_agent_run(kControllerOpening, kTerminalTool);
    // Decisions count from 1 and double as step numbers. The ends after the loop use
    // kControllerDecisions + 1, so their row does not take the number of the last decision.
    for (std::uint64_t decision = 1; decision <= kControllerDecisions; ++decision) {
      auto ended = TRY(decide(decision));
      // An empty optional means that the run goes on with the next decision.
      if (ended) return std::move(*ended);
    }
    // The segment ended without a terminal action.
    if (partial_fact_ready(run_, services_.contract_met))
      return end(
          kControllerDecisions + 1, Kind::answer,
          "the bounded refinement attempts ended; returning the independently verified partial fact with its "
          "limitation");
    return end(kControllerDecisions + 1, Kind::exhausted,
               "the bounded controller decision segment ended before a valid terminal action");
  }

 private:
  using Ended = std::optional<ControllerOutcome>;

  // --- state and ends -------------------------------------------------------------------------------

  Result<void> set_state(RunState state, std::string_view text) {
    // The state is stored before it is reported, so a failed save returns without announcing a
    // state that was not recorded.
    TRY(set_run_state(run_, state, text));
    if (run_.progress) run_.progress(state, text);
    return {};
  }

  // Saves the final step before handing out the outcome; if the save fails, the caller gets the
  // error and no outcome. The outcome argument matters for CLARIFY, which brings a prompt and
  // choices, and its kind is overwritten here.
  Result<ControllerOutcome> end(std::uint64_t step, Kind kind, std::optional<std::string> need,
                                ControllerOutcome outcome = {}) {
    const auto keys = accepted_evidence_keys(run_);
    TRY(save_controller_step(run_, step, kStepActionWords.word(step_action(kind)), std::nullopt, std::nullopt,
                             need, {}, keys));
    outcome.kind = kind;
    return outcome;
  }

  bool contract_met(std::uint64_t index) const { return services_.contract_met(run_, index); }

  // Every branch has accepted keys, meets its contract and has one of the statuses `accepts` allows.
  template <class Accepts>
  bool every_branch_ready(Accepts accepts) const {
    // Without this test an empty ledger would count as ready, since the loop would find nothing to
    // object to.
    if (run_.branches.empty()) return false;
    for (std::uint64_t index = 0; index < run_.branches.size(); ++index) {
      const auto& branch = run_.branches[index];
      if (branch.evidence_keys.empty() || !contract_met(index) || !accepts(branch)) return false;
    }
    return true;
  }

  bool answerable_status(const ResearchBranch& branch) const {
    return settled(branch.status) || branch.status == BranchStatus::partial;
  }

  // Stricter about status than every_branch_ready with answerable_status, because partial fails
  // here. It is looser about keys: one branch with accepted keys is enough, and a settled branch
  // without any passes if its contract is met.
  bool completed_ledger() const {
    const bool some = std::any_of(run_.branches.begin(), run_.branches.end(),
                                  [](const ResearchBranch& branch) { return !branch.evidence_keys.empty(); });
    if (!some) return false;
    for (std::uint64_t index = 0; index < run_.branches.size(); ++index)
      if (!settled(run_.branches[index].status) || !contract_met(index)) return false;
    return exhaustive_coverage_closed(run_);
  }

  // Partial branches are allowed here, but list coverage must still be closed.
  bool overview_ready() const {
    return run_.scope_overview &&
           every_branch_ready([&](const ResearchBranch& branch) { return answerable_status(branch); }) &&
           exhaustive_coverage_closed(run_);
  }

  // Reads the verified findings instead of asking the contract, and one branch that is not a
  // briefing branch makes it false.
  bool briefing_ready() const {
    const auto& findings = run_.exhaustive.member_rows;
    if (findings.empty() || run_.branches.empty()) return false;
    for (std::uint64_t index = 0; index < run_.branches.size(); ++index) {
      const auto& branch = run_.branches[index];
      auto found = findings.find(index);
      if (!run_.branch_is_briefing(index) || branch.evidence_keys.empty() || found == findings.end() ||
          found->second.empty())
        return false;
      // A partial branch gets a second round before it is accepted: with rounds at 1 the loop goes
      // on, with 2 the branch is ready. A conflicting branch counts when it was verified per
      // recording.
      const bool ready = branch.status == BranchStatus::supported ||
                         (branch.status == BranchStatus::partial && branch.rounds >= 2) ||
                         (branch.status == BranchStatus::conflicting &&
                          run_.verification.per_recording_branches.contains(index));
      if (!ready) return false;
    }
    return true;
  }

  // --- 1. remembered sources --------------------------------------------------------------------------

  Result<void> remembered_source_pass() {
    // Stops at the shorter of the two lists, since there may be fewer candidate lists than
    // branches or the reverse.
    for (std::uint64_t index = 0; index < candidates_.size() && index < run_.branches.size(); ++index) {
      // A copy, because the entry is overwritten below while its old keys are still needed for the
      // merge.
      const std::vector<std::string> current = candidates_[index];
      auto keys = TRY(services_.remembered_sources ? services_.remembered_sources(run_, index, current)
                                                   : remembered_source_evidence(run_, index, current));
      // Skipping here also avoids announcing a qualifying state for a branch that has nothing to
      // check.
      if (keys.empty()) continue;
      TRY(set_state(RunState::qualifying, "Checking remembered source evidence"));
      auto kept = TRY(services_.qualify(run_, index, std::move(keys)));
      // Accepted keys are read after qualify has run, so a candidate it has just accepted is not
      // carried over from the old list.
      candidates_[index] = merge_candidates(kept, current, run_.branches[index].evidence_keys);
    }
    return {};
  }

  // --- 3. one decision ---------------------------------------------------------------------------------

  Result<Ended> start_of_decision_end(std::uint64_t decision) {
    // The order of these tests decides which end wins. A ready overview answers even if there are
    // branch notices, while notices lead to an abstention before the briefing is considered.
    if (overview_ready())
      return Ended(
          TRY(end(decision, Kind::answer, "the selected recording supplied verified overview content")));
    if (auto notices = joined_branch_notices(run_)) return Ended(TRY(end(decision, Kind::abstain, *notices)));
    if (briefing_ready())
      return Ended(
          TRY(end(decision, Kind::answer,
                  "the bounded briefing has verified findings and no further route is required to expose "
                  "them")));
    // At exactly 35 passes the controller still goes on; at 36 it has to end, and each path inside
    // this block returns. The tests run from the strongest result to the weakest: complete ledger,
    // partial fact, rejected candidates only, then exhaustion.
    if (run_.model_passes > kControllerPassShare) {
      if (completed_ledger())
        return Ended(TRY(
            end(decision, Kind::answer,
                "the answer-writing passes are reserved; the completed evidence ledger satisfies the host "
                "ANSWER gate")));
      if (partial_fact_ready(run_, services_.contract_met))
        return Ended(
            TRY(end(decision, Kind::answer,
                    "the answer-writing passes are reserved; partial findings survived independent selection "
                    "and confirmation while incomplete coverage remains visible")));
      if (only_rejected_candidates(run_))
        return Ended(TRY(end(decision, Kind::abstain,
                             "the bounded evidence ledger contains only independently rejected candidates")));
      return Ended(TRY(end(decision, Kind::exhausted,
                           "the bounded reasoning segment ended with evidence still under review")));
    }
    return Ended();
  }

  // Up to three keys per branch, round robin, twelve in all.
  std::vector<std::vector<std::string>> visible_candidates() const {
    // Sized like the candidate lists, so an index means the same branch in both even when a branch
    // shows nothing.
    std::vector<std::vector<std::string>> visible(candidates_.size());
    // Each branch's cursor: its candidates still to walk.
    std::vector<std::vector<std::string>> cursors(candidates_.begin(), candidates_.end());
    std::size_t chosen = 0;
    // Going round by round stops one long list from crowding out the others. With five open
    // branches that have plenty of candidates, two rounds take ten keys and the third gives one
    // each to the first two branches, which reaches twelve.
    for (std::size_t round = 0; round < kVisibleRounds; ++round) {
      for (std::size_t index = 0; index < candidates_.size() && index < run_.branches.size(); ++index) {
        if (chosen >= kVisibleCandidates) return visible;
        const auto& branch = run_.branches[index];
        // Settled branches show no candidates, which leaves their slots to branches that are still
        // open.
        if (settled(branch.status)) continue;
        // The cursor is a copy of the list, so walking through it leaves candidates_ whole.
        if (auto key = next_visible_candidate(branch, run_, cursors[index])) {
          visible[index].push_back(*key);
          ++chosen;
        }
      }
    }
    return visible;
  }

  // Returns an outcome when the run is over and an empty optional when another decision should
  // follow. An error is kept for broken services or a broken agent protocol; a bad model reply is
  // handled inside as an invalid action.
  Result<Ended> decide(std::uint64_t decision) {
    // 1. Ends tested before the model is asked.
    if (auto ended = TRY(start_of_decision_end(decision))) return ended;
    // 2–5. State, cards, visible candidates, host state.
    TRY(set_state(RunState::controlling, "Deciding whether more evidence is needed"));
    // The cards are fetched once, so the host state, validation, route repair and target choice
    // all work from the same set within this decision.
    const auto cards = TRY(services_.recording_cards(run_));
    const auto visible = visible_candidates();
    // Validation and route repair take a single list, so the grouping by branch is dropped for
    // them.
    std::vector<std::string> flat_visible;
    for (const auto& list : visible) flat_visible.insert(flat_visible.end(), list.begin(), list.end());
    const std::string host_state =
        services_.render_host_state(run_, decision, retrievals_, cards, visible, previous_rejection_);
    // 6. The runtime must want a model turn.
    auto step = handle_.run->next_step();
    // Only a model turn lets the decision continue. A pending tool result or a completed run means
    // that loop and agent are out of step, and asking the model again would not mend that.
    switch (step.kind) {
      case AgentStep::Kind::model_turn:
        handle_.pending_turn = step.turn;
        break;
      case AgentStep::Kind::error:
        return fail(uncoded, agent_run_error_text(step.error));
      case AgentStep::Kind::tool_execution:
        return fail(uncoded, failure(" requested model input while a Discover tool result was pending"));
      case AgentStep::Kind::completed:
        return fail(uncoded, failure(" requested another model turn after the controller completed"));
    }
    // 7. The stage call.
    auto history = handle_.run->messages_json();
    // If the history cannot be read, an empty list is sent in its place and the decision goes on,
    // because the host state is what decides which evidence is admissible.
    std::string user = fmt::format(
        "Current authoritative host state (newer than any earlier snapshot):\n{}\n\n{} action history, "
        "oldest first. "
        "Tool results record execution only; the current host state above decides what evidence is now "
        "admissible:\n{}",
        host_state, kAgentRuntimeName, history ? *history : std::string("[]"));
    const auto outcome = call_model(run_, "controller", kControllerInstruction, std::move(user), 320, 0.1f,
                                    reply_schema("controller", run_.switches));
    // 8–9. Reading and validation.
    std::optional<ControllerReply> reply;
    // Keeps the action the model named even if the validated action is later replaced. Replacement
    // uses it to recognise an attempted ANSWER, and execute_retrieve uses it to answer after the
    // extra route.
    std::optional<ControllerAction> requested;
    ValidatedAction action = InvalidAction{};
    if (auto read = read_controller_stage_reply(outcome); !read) {
      // A failed, refused, cancelled or unreadable stage does not end the run here. It becomes an
      // invalid action with no requested word, which the replacement step may still turn into
      // something usable.
      action = InvalidAction{read.error().text()};
    } else {
      reply = std::move(*read);
      requested = parse_controller_action(reply->action);
      action = validate(*reply, cards, flat_visible);
    }
    // 10. Route repair of a rejected corpus-wide RETRIEVE.
    if (reply && requested == ControllerAction::retrieve && std::holds_alternative<InvalidAction>(action) &&
        reply->recordings.empty() && retrievals_ < kControllerRetrievals)
      action = repair_route(*reply, cards, flat_visible, std::get<InvalidAction>(action).reason);
    // 11. An untargeted retrieval of a list branch reads the card target choice names.
    if (auto* retrieve = std::get_if<RetrieveAction>(&action); retrieve && retrieve->recording_ids.empty()) {
      const auto& branch = run_.branches[retrieve->branch];
      // Applies to a list branch that has been through a round without getting any accepted
      // evidence; other untargeted retrievals keep searching the run's scope.
      if (is_exhaustive_passage_branch(branch) && branch.rounds != 0 && branch.evidence_keys.empty()) {
        auto target =
            choose_controller_target(run_, retrieve->branch, retrieve->query, retrieve->missing, cards);
        // With no target or an empty one, the retrieval stays untargeted and still runs.
        if (target && !target->empty()) retrieve->recording_ids = *target;
      }
    }
    // 12. Replacements of an action that is still invalid.
    std::optional<std::string> note;
    if (auto* invalid = std::get_if<InvalidAction>(&action)) {
      if (auto replaced = replace_invalid(*invalid, requested, cards)) {
        // The replacement was returned by value, so overwriting the variant here is harmless even
        // though it destroys the InvalidAction that the pointer refers to; the pointer is not used
        // again.
        action = std::move(replaced->first);
        note = std::move(replaced->second);
      }
    }
    // 13. Dispatch.
    if (auto* retrieve = std::get_if<RetrieveAction>(&action))
      return execute_retrieve(decision, *retrieve, requested, note);
    if (auto* invalid = std::get_if<InvalidAction>(&action))
      return deliver_rejection(decision, *invalid, requested);
    // Retrievals and invalid actions have returned by now, so what remains ends the run.
    return terminal(decision, action, note);
  }

  // Passes the current retrieval count along, so a repaired route is held to the same limit as the
  // model's first one.
  ValidatedAction validate(const ControllerReply& reply, std::span<const ControllerCard> cards,
                           std::span<const std::string> visible) const {
    return validate_controller_action(run_, reply, cards, visible, retrievals_, services_.contract_met);
  }

  // Makes at most two repair attempts. The second starts from the first repaired reply and is told
  // why that one failed, instead of starting again from the model's reply.
  ValidatedAction repair_route(const ControllerReply& reply, std::span<const ControllerCard> cards,
                               std::span<const std::string> visible, const std::string& first_error) {
    auto repaired = repair_controller_route(run_, reply, cards, visible, first_error);
    // With no repair on offer the model sees its original error unchanged.
    if (!repaired) return InvalidAction{first_error};
    auto action = validate(*repaired, cards, visible);
    if (auto* invalid = std::get_if<InvalidAction>(&action)) {
      auto second = repair_controller_route(run_, *repaired, cards, visible,
                                            "The first focused route was invalid: " + invalid->reason);
      if (second) action = validate(*second, cards, visible);
    }
    // The first error stays at the front, so the model reads what was wrong with its own action
    // before what was wrong with the repair.
    if (auto* invalid = std::get_if<InvalidAction>(&action))
      return InvalidAction{first_error + "; retrieval-route repair was also invalid: " + invalid->reason};
    return action;
  }

  // Tries an answer before a further search. An explicit ANSWER may rest on partial branches,
  // while any other invalid action needs a completed ledger to become an answer. No value means
  // that the rejection goes to the model. The search for a route can also mark branches as checked
  // along the way.
  std::optional<std::pair<ValidatedAction, std::string>> replace_invalid(
      const InvalidAction& invalid, std::optional<ControllerAction> requested,
      std::span<const ControllerCard> cards) {
    const std::string error = normalized(invalid.reason);
    // (a) A requested ANSWER over a complete ledger.
    if (requested == ControllerAction::answer &&
        every_branch_ready([&](const ResearchBranch& branch) { return answerable_status(branch); }) &&
        exhaustive_coverage_closed(run_))
      return std::pair{ValidatedAction(AnswerAction{}),
                       "Completed the explicit ANSWER from the accepted evidence ledger: " + error};
    // (b) A completed ledger.
    if (completed_ledger())
      return std::pair{
          ValidatedAction(AnswerAction{}),
          "Answered from the completed evidence ledger after invalid controller action: " + error};
    // (c) Another independent route for a list branch.
    if (retrievals_ >= kControllerRetrievals || run_.model_passes > kControllerPassShare ||
        run_.branches.empty())
      return std::nullopt;
    // The first branch in ledger order that has a recording to read wins; later branches wait for
    // another decision.
    for (std::uint64_t index = 0; index < run_.branches.size(); ++index) {
      if (run_.contracts.exhaustive_checked.contains(index)) continue;
      const auto& branch = run_.branches[index];
      // This route looks for further findings, so the branch must already have been searched and
      // have accepted evidence.
      if (!is_exhaustive_passage_branch(branch) || branch.rounds == 0 || branch.evidence_keys.empty())
        continue;
      const std::string query = recovery_query(branch);
      const std::optional<std::string> need{std::string(kExhaustiveNeed)};
      auto target = choose_controller_target(run_, index, query, need, cards);
      // No value and an empty list differ: the first leaves the branch open, the second closes its
      // coverage.
      if (!target) continue;
      if (target->empty()) {
        // Changed in memory only; the next save_controller_step writes the flag to the store.
        run_.contracts.exhaustive_checked.insert(index);
        continue;
      }
      RetrieveAction retrieve{index, query, *target, need};
      return std::pair{ValidatedAction(std::move(retrieve)),
                       "Recovered an executable exhaustive route after invalid controller action: " + error};
    }
    return std::nullopt;
  }

  // The stored query whose words best match the branch's accepted passages (all of them, then most, then
  // longest; the later query on a full tie), or the question.
  std::string recovery_query(const ResearchBranch& branch) const {
    std::string rows;
    for (const auto* entry : run_.evidence_by_keys(branch.evidence_keys))
      for (const auto& row : entry->passage.rows) rows += (rows.empty() ? "" : "\n") + row.text;
    // Words from all accepted passages are pooled, so a query may match words spread over several
    // of them.
    const auto accepted_words = distinct_content_words(rows);
    const std::set<std::string> known(accepted_words.begin(), accepted_words.end());
    const std::string* best = nullptr;
    std::tuple<bool, std::size_t, std::size_t> best_score{};
    for (const auto& query : branch.queries) {
      if (base::is_blank(query)) continue;
      const auto words = distinct_content_words(query);
      const auto found = static_cast<std::size_t>(std::count_if(
          words.begin(), words.end(), [&](const std::string& word) { return known.contains(word); }));
      // Tuples compare from left to right, so a full match beats any partial one: a query with all
      // 3 of its words found scores (true, 3, 3) and outranks one with 5 of 6 found, (false, 5,
      // 6).
      const std::tuple<bool, std::size_t, std::size_t> score{found == words.size(), found, words.size()};
      // execute_retrieve puts new queries at the front of the list, so on a tie the comparison
      // favours the query further back.
      if (!best || score >= best_score) {
        best = &query;
        best_score = score;
      }
    }
    if (best) return *best;
    return run_.resolved_question.value_or(run_.question);
  }

  // --- 4. executing a RETRIEVE ------------------------------------------------------------------------

  Result<void> admit_into(std::vector<EvidencePassage> passages, std::vector<std::string>& keys) {
    // The limit applies to the shared key list and not to one call. If the search has filled four
    // slots, reading the recordings afterwards can add two. Passages that get no key or repeat one
    // take no slot.
    for (auto& passage : passages) {
      if (keys.size() >= kAdmittedKeys) break;
      auto key = TRY(EvidenceIndex::admit(run_, std::move(passage)));
      if (key && std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    }
    return {};
  }

  // Carries out one retrieval in a fixed order: submit the call, save the step, search, filter,
  // qualify, return the tool result, then test for an end. The save comes before the search, so an
  // error during the search still leaves a record of what was attempted.
  Result<Ended> execute_retrieve(std::uint64_t decision, const RetrieveAction& action,
                                 std::optional<ControllerAction> requested,
                                 const std::optional<std::string>& note) {
    const std::uint64_t index = action.branch;
    // The requested action travels with the call, so the agent's history shows when the host
    // turned something else into this retrieval.
    nlohmann::json arguments = {
        {"action", "retrieve"},
        {"branch", branch_id(index)},
        {"query", action.query},
        {"missing", action.missing ? nlohmann::json(*action.missing) : nlohmann::json(nullptr)},
        {"recording_ids", action.recording_ids},
        {"requested_action", word_or_null(requested)}};
    auto submitted = submit_controller_action(handle_, ControllerTool::retrieve, std::move(arguments));
    if (submitted.kind == SubmitOutcome::Kind::error) return fail(uncoded, submitted.error);
    if (submitted.kind == SubmitOutcome::Kind::completed)
      return fail(uncoded, failure(" completed before executing a Discover retrieval"));
    // Copied before any new evidence is qualified; the step row therefore shows what the decision
    // was based on, not what it produced.
    const auto accepted_before = accepted_evidence_keys(run_);
    // A retrieval breaks a chain of rejections, so the same error after it counts as new.
    remembered_rejection_.reset();
    // Cleared here, so the abstention that deliver_rejection reserves for a continued run no
    // longer applies once this call has retrieved something.
    run_.controller.continued = false;
    // The missing fact and the note on a replaced action share one column, joined by a semicolon
    // when both exist; when neither does, the column stays null.
    std::optional<std::string> need;
    if (action.missing && note) {
      need = *action.missing + "; " + *note;
    } else if (action.missing) {
      need = action.missing;
    } else {
      need = note;
    }
    TRY(save_controller_step(run_, decision, kStepActionWords.word(StepAction::retrieve), index, action.query, need,
                             action.recording_ids, accepted_before));
    auto& queries = run_.branches[index].queries;
    // Only the front entry is compared, so repeating the latest query adds nothing, while going
    // back to an older one puts it at the front again.
    if (queries.empty() || queries.front() != action.query) queries.insert(queries.begin(), action.query);
    TRY(services_.save_branch(run_, index));
    TRY(set_state(RunState::retrieving, "Searching the missing fact"));
    // Search within the targets, else the run's scope.
    std::optional<std::vector<std::int64_t>> filter;
    // Named recordings take precedence over the run's scope. With neither, the filter stays empty
    // and the search is not restricted.
    if (!action.recording_ids.empty()) {
      filter = action.recording_ids;
    } else if (run_.scope.restricts_search()) {
      filter = run_.scope.recording_ids;
    }
    std::vector<std::string> keys;
    auto hits = TRY(services_.search(run_, action.query, filter, kSearchHits));
    // The service may be supplied by the caller, so the limit is enforced here as well as
    // requested.
    if (hits.size() > kSearchHits) hits.resize(kSearchHits);
    TRY(admit_into(std::move(hits), keys));
    // Reading the named recordings directly fills the slots that the search left open, so a target
    // is still read when the query matches nothing in it. Search hits were admitted first and keep
    // their places.
    if (!action.recording_ids.empty() && keys.size() < kAdmittedKeys) {
      auto read = services_.read_recordings
                      ? TRY(services_.read_recordings(run_, action.recording_ids, kAdmittedKeys))
                      : TRY(chunk_passages(
                            *run_.store, RecordingScope{RecordingScope::Kind::sessions, action.recording_ids},
                            kAdmittedKeys));
      TRY(admit_into(std::move(read), keys));
    }
    // Both filters run before qualify, so a key they drop does not reach it in this retrieval.
    keys = TRY(services_.enforce_timeframe(run_, index, std::move(keys)));
    keys = TRY(services_.screen(run_, index, std::move(keys)));
    run_.controller.searched_recordings.insert(action.recording_ids.begin(), action.recording_ids.end());
    TRY(set_state(RunState::qualifying, "Checking the new evidence"));
    // Needed before the entry is copied below, since the caller may have passed fewer lists than
    // there are branches.
    if (candidates_.size() <= index) candidates_.resize(index + 1);
    // Status, candidates and accepted keys are copied now because they are compared after qualify,
    // which works on the same branch.
    const auto old_status = run_.branches[index].status;
    const auto old_candidates = candidates_[index];
    const auto old_accepted = run_.branches[index].evidence_keys;
    auto kept = TRY(services_.qualify(run_, index, std::move(keys)));
    const auto& branch = run_.branches[index];
    candidates_[index] = merge_candidates(kept, old_candidates, branch.evidence_keys);
    // All three have to be the same for the retrieval to count as fruitless. Keys are compared as
    // sets, so a mere change of order is no progress.
    const bool unchanged = branch.status == old_status && same_key_set(old_candidates, candidates_[index]) &&
                           same_key_set(old_accepted, branch.evidence_keys);
    // Counts fruitless retrievals in a row: any change sets it back to 0, and 2 ends the run
    // below.
    unchanged_ = unchanged ? unchanged_ + 1 : 0;
    // Only keys that were not candidates before are reported as new, so a passage found again does
    // not look like progress to the model.
    std::vector<std::string> fresh;
    for (const auto& key : candidates_[index])
      if (std::find(old_candidates.begin(), old_candidates.end(), key) == old_candidates.end())
        fresh.push_back(key);
    nlohmann::json result = {{"status", "completed"},
                             {"branch", branch_id(index)},
                             {"query", action.query},
                             {"new_candidate_keys", fresh},
                             {"visible_candidate_count", candidates_[index].size()},
                             {"state_changed", !unchanged},
                             {"instruction", kRetrieveInstruction}};
    // Has to come before the ends below and before the next decision, where a call that still
    // waits for its result would be treated as a protocol error.
    if (auto handed = handle_.run->tool_result(submitted.call, std::move(result)); !handed)
      return fail(uncoded, agent_run_error_text(handed.error().text()));
    // A list branch's still-unread recordings.
    if (auto unchecked = run_.controller.unchecked_recordings.find(index);
        unchecked != run_.controller.unchecked_recordings.end()) {
      // Recordings are ticked off as they are read. If 4 and 7 are unread, a retrieval aimed at 4
      // leaves 7, and one aimed at 7 empties the set, which closes the branch's coverage.
      for (auto id : action.recording_ids) unchecked->second.erase(id);
      if (unchecked->second.empty()) {
        run_.controller.unchecked_recordings.erase(unchecked);
        run_.contracts.exhaustive_checked.insert(index);
      }
    }
    // A rejected ANSWER turned into the list branch's extra route is answered once the ledger holds.
    if (requested == ControllerAction::answer && every_branch_ready([](const ResearchBranch& ledger) {
          // A partial branch passes unless it is a list branch with fewer than two rounds: a
          // partial list branch with rounds at 1 holds the answer back, with 2 it no longer does.
          return settled(ledger.status) ||
                 (ledger.status == BranchStatus::partial && !(ledger.coverage_all && ledger.rounds < 2));
        }))
      return Ended(
          TRY(end(decision + 1, Kind::answer,
                  "completed the controller's explicit ANSWER after its required additional evidence route; "
                  "incomplete coverage remains visible")));
    // This decision's number already belongs to the retrieval row, so the ends from here on are
    // saved under decision + 1 and do not replace it.
    if (unchanged_ >= 2) {
      if (only_rejected_candidates(run_))
        return Ended(
            TRY(end(decision + 1, Kind::abstain,
                    "two consecutive retrieval actions changed no candidate, accepted evidence, or branch "
                    "status after every visible candidate was rejected")));
      if (partial_fact_ready(run_, services_.contract_met))
        return Ended(TRY(
            end(decision + 1, Kind::answer,
                "two consecutive retrieval actions changed no evidence state; returning the independently "
                "verified partial finding with its limitation")));
      return Ended(
          TRY(end(decision + 1, Kind::exhausted,
                  "two consecutive retrieval actions changed no candidate, accepted evidence, or branch "
                  "status")));
    }
    // Reached only when the run goes on, so retrievals that ended it or failed are not counted
    // towards the limit.
    ++retrievals_;
    // Keeps the next host state from showing an error that this retrieval has left behind.
    previous_rejection_.reset();
    // Tested after the evidence has been handled, so a cancelled run keeps what this retrieval
    // found. The flag pointer must be set.
    if (run_.cancel_flag->load())
      return Ended(ControllerOutcome{.kind = Kind::cancelled, .prompt = {}, .choices = {}});
    return Ended();
  }

  // --- 5. delivering a rejection ----------------------------------------------------------------------

  Result<Ended> deliver_rejection(std::uint64_t decision, const InvalidAction& invalid,
                                  std::optional<ControllerAction> requested) {
    nlohmann::json arguments = {{"action", word_or_null(requested)}, {"validation_error", invalid.reason}};
    auto submitted = submit_controller_action(handle_, ControllerTool::invalid_action, std::move(arguments));
    if (submitted.kind == SubmitOutcome::Kind::error) return fail(uncoded, submitted.error);
    // An invalid action must leave the agent run open, because the rejection below has to be
    // delivered into it.
    if (submitted.kind == SubmitOutcome::Kind::completed)
      return fail(uncoded, failure(" completed after an invalid Discover action instead of allowing recovery"));
    nlohmann::json result = {
        {"status", "rejected"}, {"error", invalid.reason}, {"instruction", kRejectInstruction}};
    if (auto handed = handle_.run->tool_result(submitted.call, std::move(result)); !handed)
      return fail(uncoded, agent_run_error_text(handed.error().text()));
    const std::string error = normalized(invalid.reason);
    // Compares with the rejection just before this one: errors A, B, A are no repeat, while A, A
    // is one. A retrieval in between also clears the memory.
    const bool repeat = remembered_rejection_ == error;
    remembered_rejection_ = error;
    // Saved before the repeat test, so the rejection has its own row even when the run ends right
    // after it; that end goes into the following step.
    TRY(save_controller_step(run_, decision, kStepActionWords.word(StepAction::invalid), std::nullopt, std::nullopt,
                             invalid.reason, {}, accepted_evidence_keys(run_)));
    if (repeat) {
      if (only_rejected_candidates(run_))
        return Ended(TRY(
            end(decision + 1, Kind::abstain,
                "the controller repeated an invalid route after every bounded candidate was independently "
                "rejected")));
      if (partial_fact_ready(run_, services_.contract_met))
        return Ended(
            TRY(end(decision + 1, Kind::answer,
                    "the controller repeated an invalid refinement route; returning the independently "
                    "verified partial fact with its limitation")));
      // Applies to a continued run that has not retrieved anything in this call and whose
      // repeated_invalid_action flag is set. Other runs end as exhausted.
      if (run_.controller.continued && run_.controller.repeated_invalid_action)
        return Ended(
            TRY(end(decision + 1, Kind::abstain,
                    "the continued controller repeated the same invalid route without changing the saved "
                    "evidence")));
      return Ended(
          TRY(end(decision + 1, Kind::exhausted,
                  "the controller repeated the same invalid action after receiving its validation error")));
    }
    // The next host state shows this text, with its spacing intact, unlike the copy kept for
    // comparison.
    previous_rejection_ = invalid.reason;
    if (run_.cancel_flag->load())
      return Ended(ControllerOutcome{.kind = Kind::cancelled, .prompt = {}, .choices = {}});
    return Ended();
  }

  // --- 6. terminal actions ----------------------------------------------------------------------------

  Result<Ended> terminal(std::uint64_t decision, const ValidatedAction& action,
                         const std::optional<std::string>& note) {
    ControllerOutcome outcome;
    nlohmann::json arguments;
    std::string_view unfinished;
    std::optional<std::string> need = note;
    if (std::holds_alternative<AnswerAction>(action)) {
      outcome.kind = Kind::answer;
      arguments = {{"action", "answer"}};
      unfinished = " did not finalize the Discover ANSWER action";
    } else if (const auto* clarify = std::get_if<ClarifyAction>(&action)) {
      outcome.kind = Kind::clarify;
      outcome.prompt = clarify->prompt;
      outcome.choices = clarify->choices;
      nlohmann::json choices = nlohmann::json::array();
      for (const auto& choice : clarify->choices)
        choices.push_back({{"id", choice.id}, {"label", choice.label}, {"session_ids", choice.session_ids}});
      arguments = {{"action", "clarify"}, {"prompt", clarify->prompt}, {"choices", std::move(choices)}};
      unfinished = " did not finalize the Discover CLARIFY action";
      // The question put to the user replaces any note in the saved row.
      need = clarify->prompt;
    } else if (std::holds_alternative<AbstainAction>(action)) {
      outcome.kind = Kind::abstain;
      arguments = {{"action", "abstain"}};
      unfinished = " did not finalize the Discover ABSTAIN action";
    } else {
      // Retrieve and invalid actions were dispatched before this method is called, so the
      // exhaustion action is what remains.
      outcome.kind = Kind::exhausted;
      arguments = {{"action", "exhausted"}};
      unfinished = " did not finalize the Discover exhaustion boundary";
    }
    auto submitted = submit_controller_action(handle_, ControllerTool::terminal, std::move(arguments));
    if (submitted.kind == SubmitOutcome::Kind::error) return fail(uncoded, submitted.error);
    // The reverse of the retrieval and rejection paths, where a completed run is the error.
    if (submitted.kind != SubmitOutcome::Kind::completed) return fail(uncoded, failure(unfinished));
    // Copied first because the order in which arguments are evaluated is unspecified; reading
    // outcome.kind in the same call that moves outcome would depend on it.
    const Kind kind = outcome.kind;
    return Ended(TRY(end(decision, kind, need, std::move(outcome))));
  }

  RunContext& run_;
  std::vector<std::vector<std::string>>& candidates_;
  const ControllerServices& services_;
  ControllerAgentHandle handle_;
  // Completed retrievals in this call, checked against kControllerRetrievals by validation, route
  // repair and replacement.
  std::uint64_t retrievals_ = 0;
  std::uint64_t unchanged_ = 0;
  // The normalised text of the latest rejection, kept for the repeat test.
  std::optional<std::string> remembered_rejection_;
  // The unaltered text of the latest rejection, kept for the next host state.
  std::optional<std::string> previous_rejection_;
};

}  // namespace

// The error text returned here becomes the reason of an invalid action in decide. Two stage
// failures in a row with the same text therefore count as a repeated rejection and end the run.
Result<ControllerReply> read_controller_stage_reply(const StageOutcome& outcome) {
  switch (outcome.kind) {
    case StageOutcome::Kind::failed:
    case StageOutcome::Kind::refused:
      return fail(uncoded, "controller model failure: " + outcome.text);
    case StageOutcome::Kind::cancelled:
      return fail(uncoded, "controller model failure: The Discover run was cancelled.");
    case StageOutcome::Kind::reply:
      break;
  }
  // An unreadable reply gets its own prefix, which keeps it apart from a failure of the model call
  // itself.
  auto read = read_reply_json<ControllerReply>(
      outcome.text, [](std::string_view text) { return read_controller_reply(text); });
  if (!read) return fail(uncoded, "unreadable controller JSON: " + read.error().text());
  return std::move(read->value);
}

// Keeps the first list as it is and appends the extra keys that are new. The exclusion applies to
// the extra keys alone. With first b, extra a, b, c and exclude c, the result is b, a.
std::vector<std::string> merge_candidates(std::span<const std::string> first,
                                          std::span<const std::string> extra,
                                          std::span<const std::string> exclude) {
  std::vector<std::string> merged(first.begin(), first.end());
  for (const auto& key : extra) {
    if (std::find(exclude.begin(), exclude.end(), key) != exclude.end()) continue;
    if (std::find(merged.begin(), merged.end(), key) != merged.end()) continue;
    merged.push_back(key);
  }
  return merged;
}

// Order and repeats do not matter: a, b, a equals b, a.
bool same_key_set(std::span<const std::string> a, std::span<const std::string> b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// A new Controller per call starts its counters and remembered rejection afresh; what has to carry
// over between calls lives in the run and the candidate lists.
Result<ControllerOutcome> run_controller(RunContext& run, std::vector<std::vector<std::string>>& candidates,
                                         const ControllerServices& services) {
  Controller controller(run, candidates, services);
  return controller.run();
}

}  // namespace corvalune::discover
