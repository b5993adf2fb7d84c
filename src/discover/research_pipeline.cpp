/*
 * Takes a research run from a question to its ending. run_pipeline plans branches, settles the
 * scope, builds one list of passage keys per branch, qualifies each list and gives them all to the
 * controller; continue_from_saved_evidence joins at the controller with the keys saved on the
 * branches. Position i in the lists means branch i of the run throughout, so lists may be emptied
 * but not removed or reordered. The steps share the RunContext, and cancellation is tested between
 * them. The hook and service builders let qualification and the controller call back into the same
 * retrieval, time window and screening steps.
 */
#include "discover/research_pipeline.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/answer/answer_checks.h"
#include "discover/answer/answer_lines.h"
#include "discover/answer/answer_writer.h"
#include "discover/qualification/branch_qualification.h"
#include "discover/run/branch_record.h"
#include "discover/retrieval/briefing_gathering.h"
#include "discover/answer/briefing_map.h"
#include "discover/controller/chat_scope.h"
#include "discover/controller/controller_loop.h"
#include "discover/controller/controller_resume.h"
#include "discover/run/dropped_passages.h"
#include "discover/controller/host_state.h"
#include "discover/qualification/passage_screen.h"
#include "discover/retrieval/phrase_rows.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/qualification/qualification_pass.h"
#include "discover/retrieval/query_retrieval.h"
#include "discover/planning/question_planner.h"
#include "discover/retrieval/recording_cards.h"
#include "discover/run/run_context.h"
#include "discover/run/run_finishing.h"
#include "discover/run/switches.h"
#include "discover/retrieval/speaker_passages.h"
#include "discover/run/summary_request.h"
#include "discover/words/words.h"
#include "search/index/worker.h"
#include "store/search_words.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

// A first pass that ends with 3 keys leaves 3 of the branch's 6 places for the wider second pass.
constexpr std::size_t kFirstPassKeys = 3;
constexpr std::size_t kBranchKeys = 6;
// Also used for a briefing branch with a limiting time window, where many nominations may fall
// outside the window before the list is cut to 6.
constexpr std::size_t kOverviewNominations = 64;

// A run without a flag cannot be cancelled here. Cancellation travels as an ordinary failure, so
// TRY at the call sites stops the remaining steps.
Result<void> cancel_test(const RunContext& run) {
  if (run.cancel_flag && run.cancel_flag->load(std::memory_order_acquire))
    return fail(uncoded, std::string(kCancelledError));
  return {};
}

// Stages report their own progress texts through the context; they reach the run's sink too.
void route_stage_progress(RunContext& run, const ProgressSink& progress) {
  // A sink already on the run is left alone, so a second call does not wrap or replace it.
  if (run.progress || !progress) return;
  // The sink is captured by value because the run keeps this function after the call returns.
  run.progress = [progress](RunState state, std::string_view detail) {
    progress(state, std::string(detail));
  };
}

// A dropped passage: noted on the branch with its reason, then forgotten by the run and its rows.
Result<void> drop_passage(RunContext& run, std::uint64_t branch, const std::string& key, const DropReason& why) {
  // The time window is the fallback: a reason whose gate matches none of the three below is
  // recorded under it, so a new gate needs its own branch here.
  int code = kDropOutsideTimeframe;
  if (why.gate == kTooShortSpeakerPassage.gate) code = kDropTooShort;
  else if (why.gate == kCompactionScreened.gate) code = kDropCompactionScreen;
  else if (why.gate == kCompactionBudget.gate) code = kDropCompactionBudget;
  // Recording must come before forgetting, since a drop is recorded only for a passage the run
  // still holds.
  record_dropped_passage(run, branch, key, code);
  return forget_evidence(run, key);
}

// Fits screen_batch to the callback that compact_briefing_candidates takes. Any mode text other
// than "exhaustive" means ordinary screening.
Result<std::set<std::string>> screen_packet(RunContext& run, std::span<const std::string> keys,
                                            std::string_view looking_for,
                                            const std::optional<std::string>& requirement, std::string_view mode) {
  return screen_batch(run, keys, looking_for, requirement,
                      mode == "exhaustive" ? ScreeningMode::exhaustive : ScreeningMode::ordinary);
}

// The cap limits the whole list, not the number added. With a and b in the list, keys b, c and d
// and a cap of 3, b is skipped, c is added and d is left out. A list already at the cap stays as
// it is.
void append_new(std::vector<std::string>& list, std::span<const std::string> keys, std::size_t cap) {
  for (const auto& key : keys) {
    if (list.size() >= cap) return;
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  }
}

void log_pipeline_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A list branch's passages ordered by how many of the search text's words each holds (ties keep their
// order); every key stays.
std::vector<std::string> rank_passages_lexically(const RunContext& run, std::vector<std::string> keys,
                                                 std::string_view text) {
  const auto wanted_words = word_tokens(question_content_terms(text));
  const std::set<std::string> wanted(wanted_words.begin(), wanted_words.end());
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (auto& key : keys) {
    // A set, so repeats do not raise the score. With budget and march wanted, a passage that says
    // budget four times scores 1 and one that has both words once scores 2.
    std::set<std::string> found;
    for (const EvidenceEntry* entry : run.evidence_by_keys(std::span(&key, 1))) {
      for (const auto& row : entry->passage.rows) {
        for (auto& token : word_tokens(row.text)) {
          if (wanted.contains(token)) found.insert(std::move(token));
        }
      }
    }
    // The key is moved only now, after the lookup above has finished reading it through its span.
    scored.emplace_back(found.size(), std::move(key));
  }
  // The sort must be stable: passages with equal scores keep the order that the earlier search and
  // fill steps gave them.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> ranked;
  for (auto& [score, key] : scored) ranked.push_back(std::move(key));
  return ranked;
}

// Builds the key list of one branch. The call operator sets text_ and question_ before it enters
// briefing_route or common_tail, which both depend on them, so those two cannot be called on their
// own.
class BranchRetrieval {
 public:
  BranchRetrieval(RunContext& run, std::uint64_t index) : run_(run), i_(index) {}

  // An empty result is not necessarily a failed search: it can also mean that the branch's
  // recordings wait in pending_briefing_maps for qualification.
  Result<std::vector<std::string>> operator()() {
    const ResearchBranch& branch = run_.branches[i_];
    const std::vector<std::string> queries = branch.queries;
    const std::string label = branch.label;
    const std::string question = run_.resolved_question.value_or(run_.question);
    // The search text: the label, with the question after it unless the label already says it.
    const std::string prepared = prepare_search_query(*run_.store, question);
    const std::string label_terms = question_content_terms(label);
    const auto label_words = store::split_white_space(label_terms);
    const auto prepared_words = store::split_white_space(prepared);
    // One shared word is enough. If the prepared question and the label's terms both contain
    // budget, the search text is the label alone; a question that prepares to nothing is left out
    // as well.
    const bool label_says_it =
        base::is_blank(prepared) || std::any_of(prepared_words.begin(), prepared_words.end(), [&](const auto& w) {
          return std::find(label_words.begin(), label_words.end(), w) != label_words.end();
        });
    text_ = label_says_it ? label : label + ". " + question;
    question_ = question;

    // One query with words left after preparation makes the branch searchable; queries that
    // prepare to nothing do not count.
    bool searchable = false;
    for (const auto& query : queries) {
      if (!base::is_blank(prepare_search_query(*run_.store, query))) {
        searchable = true;
        break;
      }
    }
    // The two routes below return directly, so their keys do not go through the time window,
    // speaker, ranking and screening steps further down.
    const bool chosen = run_.scope.names_chosen_recordings();
    // Summary route: the chosen recordings' briefing passages.
    if (chosen && (run_.scope_overview || is_summary_request(question))) return scope_briefing_passages(run_);
    // Scope-only route: nothing to search with, so the chosen recordings themselves.
    if (!searchable && chosen) return fill_from_scope(run_, {}, kBranchKeys);

    const auto act = run_.branch_claim_acts.find(i_);
    const bool metadata_act = act != run_.branch_claim_acts.end() && is_recording(act->second);
    // Needs all three: an unrestricted scope, full coverage and an answer that does not come from
    // the recordings themselves. Such a branch skips entity nomination in both passes.
    const bool list_branch =
        run_.scope.kind == RecordingScope::Kind::all && !branch.answer_from_recording && branch.coverage_all;
    const bool metadata_branch = branch.answer_from_recording && branch.coverage_all && metadata_act;

    // First pass, inside the named recordings only.
    std::vector<std::string> list;
    if (chosen) {
      // Keeps the run's scope while the search below sees only the chosen recordings.
      const RecordingScope run_scope = run_.scope;
      run_.scope = RecordingScope{RecordingScope::Kind::sessions, run_scope.recording_ids};
      auto first = interleave_query_passages(run_, queries, PassageSearch{text_, kBranchKeys}, kFirstPassKeys);
      // The scope is put back before the search result is unwrapped. Using TRY on the search
      // itself would return early on an error and leave the run with the narrowed scope.
      run_.scope = run_scope;
      list = TRY(std::move(first));
    }
    list = TRY(fill_from_scope(run_, std::move(list), kFirstPassKeys));
    if (!list_branch)
      list = TRY(nominate_entity_passages(run_, text_, queries, std::move(list), kFirstPassKeys, true, metadata_branch));
    // Second pass over the run's own scope.
    const auto second = TRY(interleave_query_passages(run_, queries, PassageSearch{text_, kBranchKeys}, kBranchKeys));
    // First-pass keys keep their places at the front; the second pass only fills what is left up
    // to 6 and adds no duplicates.
    append_new(list, second, kBranchKeys);
    // Applied before nomination and briefing, so those steps start from passages that passed the
    // window.
    list = TRY(enforce_branch_timeframe(run_, i_, std::move(list), drop_passage));

    // A list branch that is not a briefing takes neither path and goes straight to the common
    // tail.
    if (!list_branch) {
      list = TRY(nominate_entity_passages(run_, text_, queries, std::move(list), kBranchKeys, false, metadata_branch));
    } else if (run_.branch_is_briefing(i_)) {
      auto briefed = TRY(briefing_route(std::move(list), queries));
      if (!briefed) return std::vector<std::string>{};  // handed to the multi-recording map
      list = std::move(*briefed);
    }
    return common_tail(std::move(list));
  }

 private:
  // The briefing route of a list branch; none when the branch goes to the multi-recording map.
  Result<std::optional<std::vector<std::string>>> briefing_route(std::vector<std::string> list,
                                                                 const std::vector<std::string>& queries) {
    // Mode 0 turns the map off, 2 maps any non-empty nomination, and another value maps only above
    // 6 recordings. Five nominated recordings are therefore mapped in mode 2 but gathered as
    // passages in mode 1.
    const auto mode = run_.switches.map_reduce_mode();
    if (run_.branch_is_overview(i_) && mode != 0) {
      const auto nominated = TRY(entity_candidates(run_, i_, list, kOverviewNominations));
      const auto& label = run_.branches[i_].label;
      log_pipeline_line(fmt::format(
          "[corvalune] Discover branch {}: briefing route nominated {} recordings from queries {}",
          quoted_diagnostic_text(label), nominated.size(), quoted_diagnostic_list(queries)));
      const auto kept = TRY(timeframe_notice(run_, i_, nominated));
      // The size test uses the count before the time window, while the map gets only what the
      // window left. Eight nominated with four inside the window still go to the map, as four
      // recordings.
      if ((nominated.size() > kBranchKeys || (mode == 2 && !nominated.empty())) && !kept.empty()) {
        log_pipeline_line(fmt::format("[corvalune] Discover branch {}: map-reduce over {} recordings",
                                      quoted_diagnostic_text(label), kept.size()));
        // The briefing hook in qualification_hooks picks this entry up when the branch is
        // qualified; the empty optional returned next tells the caller to stop retrieval here.
        run_.answer.pending_briefing_maps[i_] = kept;
        return std::optional<std::vector<std::string>>();
      }
      // Not mapped: the overview gathers its recordings' passages as every other briefing branch does.
    }
    const auto window = run_.contracts.branch_timeframes.find(i_);
    const bool limited = window != run_.contracts.branch_timeframes.end() && window->second.limits();
    // A limiting window removes recordings after nomination, so more are asked for first;
    // otherwise 6 would be enough, as the list is cut to that size below.
    const auto nominated = TRY(entity_candidates(run_, i_, list, limited ? kOverviewNominations : kBranchKeys));
    auto kept = TRY(timeframe_notice(run_, i_, nominated));
    // With no recording left to brief, the passages found by search are used unchanged.
    if (kept.empty()) return std::optional(std::move(list));
    if (kept.size() > kBranchKeys) kept.resize(kBranchKeys);
    // Compaction is tested before appending, so it wins when both switches are on.
    if (run_.switches.briefing_compaction_enabled()) {
      const auto terms = branch_search_terms(run_, i_);
      const auto gathered = TRY(gather_briefing_passages(run_, kept, kBranchKeys, terms));
      std::vector<std::string> widened = list;
      // No cap here: the widened list may exceed 6 keys, and compaction decides what remains.
      append_new(widened, gathered, std::numeric_limits<std::size_t>::max());
      return std::optional(TRY(compact_briefing_candidates(run_, i_, std::move(widened), text_,
                                                            run_.branches[i_].requirement, terms, screen_packet,
                                                            drop_passage)));
    }
    if (run_.switches.briefing_append_enabled()) {
      // Appending only fills free places: with 4 keys in the list it asks for 2 more. The test
      // also keeps the unsigned subtraction below from wrapping round.
      if (list.size() < kBranchKeys) {
        const auto gathered = TRY(gather_briefing_passages(run_, kept, kBranchKeys - list.size(), {}));
        append_new(list, gathered, kBranchKeys);
      }
      return std::optional(std::move(list));
    }
    // Without either switch, gathered passages replace the search results; the search results stay
    // only when nothing was gathered.
    const auto gathered = TRY(gather_briefing_passages(run_, kept, kBranchKeys, {}));
    if (!gathered.empty()) list = gathered;
    return std::optional(std::move(list));
  }

  // The last steps for a branch that is neither answered from scope alone nor mapped. Steps that
  // can add keys come first, then ranking, and the filters come last so that they see the added
  // keys too.
  Result<std::vector<std::string>> common_tail(std::vector<std::string> list) {
    // A branch bound to one speaker reads what that person said in the same recordings.
    list = TRY(speaker_bound_passages(run_, i_, std::move(list), question_));
    list = TRY(fill_from_scope(run_, std::move(list), kBranchKeys));
    // Runs for every branch that gets this far, not only list branches, and changes the order
    // without dropping a key.
    list = rank_passages_lexically(run_, std::move(list), text_ + ". " + question_);
    log_pipeline_line(branch_passages_diagnostic(run_.branches[i_].label, run_.evidence_by_keys(list)));
    // The window is applied a second time because keys may have been added since the first time.
    list = TRY(enforce_branch_timeframe(run_, i_, std::move(list), drop_passage));
    return screen_passages(run_, i_, std::move(list), text_, run_.branches[i_].requirement);
  }

  RunContext& run_;
  std::uint64_t i_;
  std::string text_, question_;
};

// The answer path: the controller's action, the written and audited answer, its verdict and the state.
Result<void> answer_path(RunContext& run, const ProgressSink& progress) {
  TRY(set_controller_action(run, ControllerAction::answer));
  AnswerDraft draft = TRY(write_answer(run));
  // Judged on the draft lines but recorded only after the answer has been saved, so a failed save
  // leaves no verdict behind.
  const auto verdict = audit_answer_focus(run, draft.lines);
  std::vector<AnswerSentence> sentences;
  for (const auto& line : draft.lines) {
    // Filled only for a line that cites evidence yet was not supported. A supported line, or one
    // that cites nothing, is saved without a reason.
    std::optional<std::string> reason, rewrites;
    base::Sentence reason_sentence;
    if (!line.supported && !line.evidence_keys.empty() && !line.reason.empty()) {
      reason = line.reason;
      // The structured sentence is passed on only while it says the same as the plain reason;
      // otherwise it stays empty, so the two cannot contradict each other.
      if (line.reason_sentence.text() == line.reason) reason_sentence = line.reason_sentence;
      if (!line.rewrites.empty()) rewrites = line.rewrites;
    }
    sentences.push_back(AnswerSentence{line.text, line.evidence_keys, line.supported, line.bullet, reason,
                                       reason_sentence, rewrites});
  }
  // Saved before the state moves to answered; an error here returns first, so the run is not
  // announced as answered without a stored answer.
  TRY(save_answer(run, sentence_texts(sentences), sentences));
  if (verdict) TRY(record_answered(run, *verdict));
  // An answer with a line no check could judge says so, and why, wherever it is shown.
  const bool unverified = std::any_of(sentences.begin(), sentences.end(), [](const AnswerSentence& s) {
    return !s.supported && !s.evidence.empty();
  });
  std::optional<std::string_view> detail;
  // A view into the run's own note, which has to stay unchanged until advance_run_state returns.
  // With no note stored, the state is sent without a detail.
  if (unverified && run.answer.unchecked_note) detail = *run.answer.unchecked_note;
  return advance_run_state(run, progress, RunState::answered, detail);
}

// The controller over the branches' lists, and what its ending becomes.
Result<void> control(RunContext& run, std::vector<std::vector<std::string>> lists, const ProgressSink& progress) {
  // Turns the controller's outcome into the run's ending. Both the full pipeline and the continued
  // run finish through here, so a new kind of outcome needs handling only in this switch.
  const ControllerServices services = controller_services();
  const auto outcome = TRY(run_controller(run, lists, services));
  switch (outcome.kind) {
    case ControllerOutcome::Kind::exhausted:
      // A run whose model never replied, or left calls without a reply, reached no reasoning limit: it ends
      // as the model's failure at once, so the page never shows a limit that the run then takes back.
      if (const auto failure = limit_failure(run))
        return advance_run_state(run, progress, RunState::failed, *failure, RunFailure::model);
      return advance_run_state(run, progress, RunState::exhausted, kReasoningLimitDetail);
    case ControllerOutcome::Kind::clarify:
      // The question and its choices are stored before the state changes, so a run shown as
      // clarifying has something to ask.
      TRY(save_clarification(run, Clarification{outcome.prompt, outcome.choices}));
      return advance_run_state(run, progress, RunState::clarifying, kChooseRecordingDetail);
    case ControllerOutcome::Kind::abstain:
      TRY(report_evidence_limit(run));
      // This ending does not pass through advance_run_state here, so the sink is told directly,
      // and only if there is one.
      if (progress) progress(RunState::answered, std::string());
      return {};
    case ControllerOutcome::Kind::answer:
      return answer_path(run, progress);
    case ControllerOutcome::Kind::cancelled:
      // The run ends as cancelled by its cancel flag, as every stage stopped by it does.
      return cancel_test(run);
  }
  return {};
}

// The readiness check is optional; without one the model counts as ready. The waiting state is
// handed on to the check.
Result<void> model_ready(RunContext& run, const PipelineServices& services, RunState waiting) {
  if (!services.check_model_ready) return {};
  return services.check_model_ready(run, waiting);
}

}  // namespace

QualificationHooks qualification_hooks() {
  QualificationHooks hooks;
  hooks.prepare_search_query = [](RunContext& run, std::string_view query) {
    return prepare_search_query(*run.store, query);
  };
  // The outer optional tells whether the hook applies: none means that no map is pending for the
  // branch, while a value carries the map's keys or its error.
  hooks.briefing = [](RunContext& run, std::uint64_t branch) -> std::optional<Result<std::vector<std::string>>> {
    auto pending = run.answer.pending_briefing_maps.find(branch);
    if (pending == run.answer.pending_briefing_maps.end()) return std::nullopt;
    // The recordings are moved out before the erase, which ends the iterator's life. Erasing
    // before mapping makes the entry single-use: a later qualification of the same branch finds
    // none, even if this map failed.
    const std::vector<std::int64_t> recordings = std::move(pending->second);
    run.answer.pending_briefing_maps.erase(pending);
    return map_briefing_turns(run, branch, recordings, save_branch);
  };
  return hooks;
}

// The functions capture nothing and work on the run they are given, so one set can serve any run.
ControllerServices controller_services() {
  ControllerServices s;
  s.recording_cards = [](RunContext& run) -> Result<std::vector<ControllerCard>> {
    std::vector<ControllerCard> cards;
    for (auto& card : TRY(recording_cards(run))) {
      cards.push_back(ControllerCard{std::move(card.id), std::move(card.title), std::move(card.voices),
                                     std::move(card.invited), std::move(card.retrieved), std::move(card.found_by),
                                     std::move(card.summary), std::move(card.origin), card.session_id,
                                     card.started_at});
    }
    return cards;
  };
  // The cards arrive as read-only ControllerCard values and are copied back into RecordingCard
  // field by field. A field added to one type must be carried over here and in recording_cards
  // above, or it is lost on the way.
  s.render_host_state = [](const RunContext& shown, std::uint64_t decision, std::uint64_t retrievals,
                           std::span<const ControllerCard> cards, const std::vector<std::vector<std::string>>& visible,
                           const std::optional<std::string>& previous_rejection) {
    std::vector<RecordingCard> recording;
    for (const auto& card : cards) {
      recording.push_back(RecordingCard{card.id, card.title, card.voices, card.invited, card.retrieved,
                                        card.found_by, card.summary, card.origin, card.session_id, card.started_at});
    }
    // The controller lends its own (mutable) run; the rendering only reads it.
    auto& run = const_cast<RunContext&>(shown);
    return render_host_state(run, run_memory(run), decision, retrievals, recording, visible, previous_rejection);
  };
  s.search = [](RunContext& run, std::string_view query, const std::optional<std::vector<std::int64_t>>& recordings,
                std::size_t limit) -> Result<std::vector<EvidencePassage>> {
    // An empty list of recordings means the same as none: the search uses the run's scope. With
    // recordings 4 and 9 it is limited to those two.
    const RecordingScope scope =
        recordings && !recordings->empty() ? RecordingScope{RecordingScope::Kind::selected, *recordings} : run.scope;
    return discover_passages(*run.store, query, query, scope, limit, run.retrieval_arm);
  };
  // Uses the same drop_passage as the first retrieval, so passages the controller finds are
  // recorded and forgotten in the same way.
  s.enforce_timeframe = [](RunContext& run, std::uint64_t branch, std::vector<std::string> keys) {
    return enforce_branch_timeframe(run, branch, std::move(keys), drop_passage);
  };
  s.screen = [](RunContext& run, std::uint64_t branch, std::vector<std::string> keys) {
    const ResearchBranch& b = run.branches.at(branch);
    // The question is joined to the label unconditionally here, whereas BranchRetrieval leaves it
    // out when the label shares a word with it.
    return screen_passages(run, branch, std::move(keys), b.label + ". " + run.resolved_question.value_or(run.question),
                           b.requirement);
  };
  s.qualify = [](RunContext& run, std::uint64_t branch, std::vector<std::string> keys) {
    return qualify_branches(run, branch, keys, qualification_hooks());
  };
  s.save_branch = [](RunContext& run, std::uint64_t branch) { return save_branch(run, branch); };
  s.contract_met = [](const RunContext& run, std::uint64_t branch) {
    // The range test comes first, so an index past the last branch gives false and the branch is
    // not looked up.
    return branch < run.branches.size() && branch_contract_met(run_memory(run), branch);
  };
  return s;
}

// Only empty lookups are filled, so a caller can set its own beforehand. Both entry points call
// this before any stage runs.
void attach_search_lookups(RunContext& run) {
  store::StoreHandle* store = run.store;
  if (!run.verification.unindexed_terms) {
    run.verification.unindexed_terms = [store](std::span<const std::string> terms) {
      // With no store there is nothing to ask, so the result is an empty list instead of a call
      // through a null pointer.
      if (!store) return std::vector<std::string>{};
      return search::index::search_worker_filter_terms(search::index::running_worker(*store),
                                                       std::vector<std::string>(terms.begin(), terms.end()));
    };
  }
  if (!run.verification.phrase_in_passage) {
    // The lookup stored in the run points back to that same run. It holds only while the
    // RunContext stays at this address; a copied or moved run would still refer to the old one.
    RunContext* owner = &run;
    run.verification.phrase_in_passage = [owner](const EvidencePassage& passage, std::string_view phrase) {
      return resolve_passage_utterances(*owner, passage, phrase);
    };
  }
}

Result<void> run_pipeline(RunContext& run, const ProgressSink& progress, const PipelineServices& services) {
  // Comes before the readiness check and planning, so that stages run by them can already report
  // through the context.
  route_stage_progress(run, progress);
  attach_search_lookups(run);
  // 1–3. Readiness, then planning.
  TRY(model_ready(run, services, RunState::planning));
  TRY(cancel_test(run));
  TRY(plan_branches(run));
  TRY(cancel_test(run));
  // 4. Scope: a clarification ends the pipeline with the run waiting for the user's choice.
  if (auto clarification = TRY(resolve_chat_scope(run))) {
    // Stored before the state changes, as for a clarification asked by the controller. The
    // pipeline then returns success: waiting for a choice is an ending, not an error.
    TRY(save_clarification(run, *clarification));
    return advance_run_state(run, progress, RunState::clarifying, kChooseRecordingDetail);
  }
  TRY(cancel_test(run));
  // 5–6. Retrieval for every branch.
  TRY(advance_run_state(run, progress, RunState::retrieving, kSearchingDetail));
  // Each branch adds one list, empty or not, which keeps the indexes equal to the branch numbers.
  std::vector<std::vector<std::string>> lists;
  for (std::uint64_t i = 0; i < run.branches.size(); ++i) {
    lists.push_back(TRY(BranchRetrieval(run, i)()));
    TRY(cancel_test(run));
  }
  // 7–8. Qualification of every branch.
  TRY(advance_run_state(run, progress, RunState::qualifying, kCheckingDetail));
  const QualificationHooks hooks = qualification_hooks();
  for (std::uint64_t i = 0; i < lists.size(); ++i) {
    // Qualification gets a copy and its result replaces the list. Branches with an empty list must
    // go through it too, because their recordings may be waiting in pending_briefing_maps.
    lists[i] = TRY(qualify_branches(run, i, std::vector<std::string>(lists[i]), hooks));
    TRY(cancel_test(run));
  }
  // 9–10. The controller and its ending.
  return control(run, std::move(lists), progress);
}

// Skips planning, scope, retrieval and qualification, so it relies on the branches and their
// evidence_keys already being in the run.
Result<void> continue_from_saved_evidence(RunContext& run, const ProgressSink& progress,
                                          const PipelineServices& services) {
  route_stage_progress(run, progress);
  attach_search_lookups(run);
  TRY(model_ready(run, services, RunState::controlling));
  TRY(cancel_test(run));
  // The controller's saved state is restored before the run is announced as controlling, so an
  // error here leaves the announced state unchanged.
  TRY(resume_controller(run));
  TRY(advance_run_state(run, progress, RunState::controlling, kContinuingDetail));
  std::vector<std::vector<std::string>> lists;
  // Taken in branch order, which gives control the same index rule as a full run.
  for (const auto& branch : run.branches) lists.push_back(branch.evidence_keys);
  return control(run, std::move(lists), progress);
}

// Both functions keep their own copy of the services, so the stages can outlive the argument.
ResearchStages research_stages(PipelineServices services) {
  ResearchStages stages;
  stages.pipeline = [services](RunContext& run, RunMemory& memory, const ProgressSink& progress) {
    // The result is held back instead of unwrapped with TRY, so the memory is refreshed from the
    // run after a failure or a cancellation as well. The resume stage does the same.
    auto ran = run_pipeline(run, progress, services);
    memory = run_memory(run);
    return ran;
  };
  stages.resume = [services](RunContext& run, RunMemory& memory, const ProgressSink& progress) {
    auto ran = continue_from_saved_evidence(run, progress, services);
    memory = run_memory(run);
    return ran;
  };
  return stages;
}

}  // namespace corvalune::discover
