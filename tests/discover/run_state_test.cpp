// A run's state machine over a real store: how a run ends, the final view with the in-memory verdicts,
// each branch's availability and sufficiency, and runs no worker will finish.

#include "discover/run/run_state.h"

#include <gtest/gtest.h>

#include "discover/run/dropped_passages.h"
#include "discover/run/run_context.h"
#include "discover/run_fixture.h"
#include "discover/run/run_texts.h"

namespace corvalune::discover {
namespace {

using A = EvidenceAvailability;

// Records the sink's calls in order, so a test can check what was reported and also that nothing
// was. The sink captures `this`: the Progress must stay in place and outlive the sink it handed
// out.
struct Progress {
  std::vector<std::pair<RunState, std::string>> calls;
  ProgressSink sink() {
    return [this](RunState state, const std::string& detail) { calls.emplace_back(state, detail); };
  }
};

// Reads the two columns straight from the table, so what a state write stored can be checked apart
// from how a run view interprets it. GoogleTest's ASSERT macros need a function returning void,
// hence EXPECT in a helper that returns a value.
std::pair<std::string, std::optional<std::string>> stored_state(testing::DiscoverHistory& history,
                                                                std::int64_t run) {
  auto db = history.store().connection();
  auto statement = (*db)->prepare("SELECT state, detail FROM research_runs WHERE id = ?1");
  EXPECT_TRUE(statement && statement->bind(1, run) && statement->step().value_or(false));
  return {statement->column_text(0), statement->column_optional_text(1)};
}

// The endings share one run row and one context, so their order matters: the first leaves the row
// failed, the second overwrites that with cancelled, the third relies on finding cancelled still
// there, and the last points the context at a row that does not exist.
TEST(RunState, HowAPipelineEnds) {
  testing::DiscoverHistory history;
  RunContext run = history.new_run();
  // Set in memory alone, so the 4 expected in the view below shows that ending a run carries the
  // context's pass count into the result.
  run.model_passes = 4;
  RunMemory memory;

  Progress failed;
  // The lambda stands for the whole pipeline. Its error does not become the error of
  // run_to_completion: the call succeeds and hands back a view in state failed, with the error
  // text as the detail shown to the user and sent to the sink.
  auto view = run_to_completion(
      run, memory, [] { return Result<void>(fail(uncoded, std::string("search broke"))); }, failed.sink());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->state, RunState::failed);
  EXPECT_EQ(view->detail, "search broke");
  EXPECT_EQ(view->model_passes, 4u);
  EXPECT_EQ(failed.calls,
            (std::vector<std::pair<RunState, std::string>>{{RunState::failed, "search broke"}}));

  // A failure while the cancel flag is set is a cancel.
  Progress cancelled;
  // The flag stays set for the remaining calls of this test. It decides the outcome here, not the
  // wording of the error: the pipeline fails with "cancelled" and the detail is the fixed text
  // "Cancelled".
  run.cancel_flag->store(true);
  view = run_to_completion(
      run, memory, [] { return Result<void>(fail(uncoded, std::string("cancelled"))); }, cancelled.sink());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state, RunState::cancelled);
  EXPECT_EQ(view->detail, "Cancelled");
  EXPECT_EQ(cancelled.calls.size(), 1u);

  // A normal end writes nothing and reports nothing.
  Progress normal;
  // The pipeline succeeds without touching the row, so the view still shows the cancelled state of
  // the previous ending. With success there is no report to the sink, even though the cancel flag
  // is set.
  view = run_to_completion(
      run, memory, [] { return Result<void>(); }, normal.sink());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state, RunState::cancelled);
  EXPECT_TRUE(normal.calls.empty());

  // A run whose row is gone: the state write changes nothing, the final view reports the loss.
  run.run_id = 999;
  // The pipeline's own error "x" is lost in favour of the missing-row text, and this time the call
  // as a whole is an error, since there is no row to build a view from. The sink is empty, so this
  // path must also cope with having no listener.
  EXPECT_EQ(
      (run_to_completion(run, memory, [] { return Result<void>(fail(uncoded, std::string("x"))); }, {})
           .error())
          .text(),
      "That Discover run no longer exists.");
}

// Goes through three ways to write a state: with a progress sink, without one, and by store and id
// with a view emitted afterwards. The first two take the context and the third does not, which is
// why the pass counts differ at the end.
TEST(RunState, StateWritesAndTheEmittedView) {
  testing::DiscoverHistory history;
  RunContext run = history.new_run();
  run.model_passes = 3;
  Progress progress;
  ASSERT_TRUE(advance_run_state(run, progress.sink(), RunState::retrieving, "Searching the transcripts"));
  EXPECT_EQ(stored_state(history, run.run_id),
            (std::pair<std::string, std::optional<std::string>>{"retrieving", "Searching the transcripts"}));
  // A missing detail clears the column. If it left the old value alone, the row would go on saying
  // "Searching the transcripts" while the run is already planning.
  ASSERT_TRUE(set_run_state(run, RunState::planning, std::nullopt));
  EXPECT_EQ(stored_state(history, run.run_id).second, std::nullopt);

  std::vector<RunView> emitted;
  run.model_passes = 9;  // not written by record_state_and_emit
  // Takes the state as its stored word instead of the enum, so the word has to be one the view
  // reader knows; the check for RunState::controlling below covers that round trip.
  auto view = record_state_and_emit(history.store(), run.run_id, "controlling",
                                    "Reading attached files: section 1 of 2",
                                    [&](const RunView& v) { emitted.push_back(v); });
  ASSERT_TRUE(view) << view.error();
  // One write gives one emission, and the listener gets the same view as the caller, so the two
  // cannot show different states of the run.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0], *view);
  EXPECT_EQ(view->state, RunState::controlling);
  // The 3 reached the row through the earlier writes that were given the context. The 9 set later
  // exists in memory alone, and this call never sees the context.
  EXPECT_EQ(view->model_passes, 3u);
}

// The first three states belong to runs that need a worker to go on, the last three to runs that
// have come to rest. The checks below address the runs by their position in this list, so
// reordering it changes their meaning.
TEST(RunState, RunsWithoutAWorkerAreInterrupted) {
  testing::DiscoverHistory history;
  std::vector<std::int64_t> runs;
  {
    // The inner block drops this connection before load_run_view asks the store for its own.
    auto db = history.store().connection();
    ASSERT_TRUE(db);
    for (const char* state :
         {"planning", "controlling", "synthesizing", "exhausted", "answered", "clarifying"})
      runs.push_back(fixture::insert_run(**db, "Q", "all", "[]", state));
  }

  // A live worker keeps its run as it is; without one a working run is ended, once.
  auto view = load_run_view(history.store(), runs[0], [](std::int64_t) { return true; });
  ASSERT_TRUE(view);
  EXPECT_EQ(view->state, RunState::planning);
  // The callback answers whether a worker is alive for the given run id. Here reading has a side
  // effect: a working run with no worker is written as failed, and the view returned already shows
  // that.
  view = load_run_view(history.store(), runs[0], [](std::int64_t) { return false; });
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->state, RunState::failed);
  EXPECT_EQ(view->detail, std::string(kInterruptedDetail));
  // The interruption is told apart from other failures by its own kind, not just by the detail
  // text; a view that fails for an unknown state word gets the kind "other".
  EXPECT_EQ(view->failure, RunFailure::interrupted);
  // The answer "no worker" alone does not end a run: an exhausted one has nothing left to do and
  // keeps its state.
  view = load_run_view(history.store(), runs[3], [](std::int64_t) { return false; });
  EXPECT_EQ(view->state, RunState::exhausted);

  // The start-up repair ends every working run a previous process left, and nothing else.
  {
    auto locked = history.store().connection();
    // runs[0] was already ended by the read above, so the repair itself has to change runs[1] and
    // runs[2], the controlling and synthesizing ones.
    ASSERT_TRUE(recover_interrupted_runs_at_open(**locked));
  }
  std::vector<std::string> states;
  for (auto id : runs) states.push_back(stored_state(history, id).first);
  EXPECT_EQ(states,
            (std::vector<std::string>{"failed", "failed", "failed", "exhausted", "answered", "clarifying"}));
}

// One branch of a run's memory with the fields the case sets.
struct BranchCase {
  const char* name;
  BranchRunState branch;
  // Stored under branch index 0 when not empty; an empty list leaves the memory without an entry
  // for the branch.
  std::vector<ClaimEvidenceRelationView> relations;
  A availability;
  EvidenceSufficiency sufficiency;
};

// Leaves the other fields at their defaults, so a case shows just the fields that lead to its
// verdict. A branch built this way counts as never searched and has no contract.
BranchRunState branch(BranchStatus status, std::vector<std::string> keys = {}) {
  BranchRunState b;
  b.status = status;
  b.accepted_keys = std::move(keys);
  return b;
}

// Availability says what the evidence amounts to, sufficiency what the branch may conclude from
// it. The two are checked as a pair because the same status gives different pairs: missing is
// insufficient after a search that found nothing, but undetermined when the recorded availability
// is unsearched.
TEST(RunState, BranchStatus) {
  // When the answer comes from the recording itself, availability is decisive for each status
  // tried, and the status alone moves the sufficiency: supported gives sufficient, missing
  // insufficient, pending undetermined.
  auto from_recording = [](BranchStatus status) {
    auto b = branch(status, {"E1"});
    b.answer_from_recording = true;
    return b;
  };
  // Takes the branch by value and changes the copy, so a table row can set extra fields within a
  // single expression.
  auto with = [](BranchRunState b, auto change) {
    change(b);
    return b;
  };
  // Just the relation is set in these two, so their cases show what a neutral or a refuting
  // relation does without any accepted key.
  ClaimEvidenceRelationView neutral;
  neutral.relation = ClaimRelation::neutral;
  ClaimEvidenceRelationView refute;
  refute.relation = ClaimRelation::refute;
  // The verdict is what counts: a passage dropped because its relation stayed unresolved leaves
  // the question open, so the branch is unresolved. The rejected passage of the "discarded only"
  // case settles it, and that branch is unrelated and insufficient.
  const DiscardedEvidence unresolved_discard{"E4",
                                             "r",
                                             "lexical",
                                             "atomic claim relation remained unresolved",
                                             DiscardGate::claim_relation,
                                             DiscardVerdict::unresolved,
                                             kDropRelationUnresolved};
  // Neighbouring cases differ in one thing. "Never searched" has no rounds and is unsearched and
  // pending; two rounds without a find make it absent and insufficient. A supported status with E1
  // accepted but no contract stays unresolved. A verified conflict is decisive either way, yet it
  // counts as conflicting just when accepted keys back it, and is undetermined without them.
  const BranchCase cases[] = {
      {"recording, supported",
       from_recording(BranchStatus::supported),
       {},
       A::decisive,
       EvidenceSufficiency::sufficient},
      {"recording, missing",
       from_recording(BranchStatus::missing),
       {},
       A::decisive,
       EvidenceSufficiency::insufficient},
      {"recording, pending",
       from_recording(BranchStatus::pending),
       {},
       A::decisive,
       EvidenceSufficiency::undetermined},
      {"never searched", branch(BranchStatus::pending), {}, A::unsearched, EvidenceSufficiency::pending},
      {"recorded absent, missing",
       with(branch(BranchStatus::missing), [](auto& b) { b.recorded_availability = A::absent; }),
       {},
       A::absent,
       EvidenceSufficiency::insufficient},
      {"recorded unsearched, missing",
       with(branch(BranchStatus::missing), [](auto& b) { b.recorded_availability = A::unsearched; }),
       {},
       A::unsearched,
       EvidenceSufficiency::undetermined},
      {"recorded related, pending",
       with(branch(BranchStatus::pending), [](auto& b) { b.recorded_availability = A::related; }),
       {},
       A::related,
       EvidenceSufficiency::undetermined},
      {"searched, nothing",
       with(branch(BranchStatus::missing), [](auto& b) { b.rounds = 2; }),
       {},
       A::absent,
       EvidenceSufficiency::insufficient},
      {"discarded unresolved",
       with(branch(BranchStatus::pending), [&](auto& b) { b.discarded = {unresolved_discard}; }),
       {},
       A::unresolved,
       EvidenceSufficiency::undetermined},
      {"discarded only",
       with(branch(BranchStatus::missing),
            [&](auto& b) {
              b.discarded = {
                  {"E4", "r", "lexical", "off topic", DiscardGate::qualification, DiscardVerdict::reject}};
            }),
       {},
       A::unrelated,
       EvidenceSufficiency::insufficient},
      {"accepted, contract unmet",
       branch(BranchStatus::supported, {"E1"}),
       {},
       A::unresolved,
       EvidenceSufficiency::undetermined},
      {"neutral relation",
       branch(BranchStatus::supported),
       {neutral},
       A::related,
       EvidenceSufficiency::undetermined},
      {"refute relation",
       branch(BranchStatus::missing),
       {refute},
       A::decisive,
       EvidenceSufficiency::insufficient},
      {"verified conflict with keys",
       with(branch(BranchStatus::conflicting, {"E1"}), [](auto& b) { b.verified_conflict = true; }),
       {},
       A::decisive,
       EvidenceSufficiency::conflicting},
      {"verified conflict without keys",
       with(branch(BranchStatus::conflicting), [](auto& b) { b.verified_conflict = true; }),
       {},
       A::decisive,
       EvidenceSufficiency::undetermined},
      {"list branch, all checked",
       with(branch(BranchStatus::partial, {"E1"}),
            [](auto& b) { b.coverage_all = true, b.exhaustive_result = 1; }),
       {},
       A::decisive,
       EvidenceSufficiency::partial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own memory, so relations from one cannot leak into the next.
    RunMemory memory;
    memory.branches.push_back(c.branch);
    if (!c.relations.empty()) memory.matching.claim_relations[0] = c.relations;
    EXPECT_EQ(branch_status(memory, 0), std::pair(c.availability, c.sufficiency));
  }
}

// A complete contract whose checked span a coherent support relation confirms is met; a broken template
// or a misspelt answer kind is not, whatever the evidence.
TEST(RunState, ContractMet) {
  // Builds the smallest memory the contract check accepts: a filled-in branch, the checked answer
  // span and one support relation citing the accepted key E1. The question holds the subject
  // anchor "launch", as does the claim.
  RunMemory memory;
  memory.matching.question = "When is the launch?";
  auto b = branch(BranchStatus::supported, {"E1"});
  b.requirement = "the launch date";
  b.claim_act = "decision_or_agreement";
  // The placeholder stands for the answer: with the checked span put in, the template reads "The
  // launch is on March 3rd.", the very sentence the support relation carries.
  b.claim_template = "The launch is on [ANSWER].";
  b.answer_kind = "date";
  b.subject_anchor = "launch";
  memory.branches.push_back(b);
  // The outer spaces and the capital M are deliberate input. The relation below quotes "march
  // 3rd", so the two must be matched without regard to case or surrounding blanks.
  memory.matching.checked_answer_spans[0] = " March 3rd ";
  // Filled by position, and nearly all members are strings, so swapping two members of the struct
  // would still compile and quietly change what this relation says.
  ClaimEvidenceRelationView support{{"E1"},           ClaimRelation::support,
                                    "march 3rd",      "The launch is on March 3rd.",
                                    "direct",         "impossible",
                                    "same",           "same",
                                    "requested_slot", "said"};
  memory.matching.claim_relations[0] = {support};
  EXPECT_TRUE(branch_contract_met(memory, 0));
  // Compare the "accepted, contract unmet" case above: status and key are the same, and the met
  // contract alone lifts the pair from unresolved and undetermined to decisive and sufficient.
  EXPECT_EQ(branch_status(memory, 0), std::pair(A::decisive, EvidenceSufficiency::sufficient));

  // Each change breaks one part and leaves the evidence as it was: two placeholders, an answer
  // kind that is off by one letter, a requirement made of blanks, and a subject the question does
  // not mention.
  for (auto change : std::vector<std::function<void(BranchRunState&)>>{
           [](BranchRunState& x) { x.claim_template = "[ANSWER] or [ANSWER]"; },
           [](BranchRunState& x) { x.answer_kind = "dates"; },
           [](BranchRunState& x) { x.requirement = "  "; },
           [](BranchRunState& x) { x.subject_anchor = "budget"; },
       }) {
    // A fresh copy each time, so one change is never judged together with the one before it.
    RunMemory broken = memory;
    change(broken.branches[0]);
    EXPECT_FALSE(branch_contract_met(broken, 0));
  }
}

// The stored fixture has three branches and the memory just two, so the test sees both rules at
// once: a branch the run holds is shown from memory, one it does not hold is shown as stored.
TEST(RunState, FinishedViewShowsTheRunsOwnBranchData) {
  testing::DiscoverHistory history;
  const auto run_id = fixture::write_fixture_run(history);
  RunContext run = history.new_run();
  // Points the context at the fixture's row; the row made by new_run plays no further part.
  run.run_id = run_id;
  RunMemory memory;
  auto first = branch(BranchStatus::supported, {"E1"});
  first.answer_from_recording = true;
  first.speaker_binding_checks = 2;
  first.subject_binding_mode = SubjectBindingMode::referent;
  first.discarded = {
      {"E7", "Budget check-in", "similar", "off topic", DiscardGate::passage_screen, DiscardVerdict::reject}};
  memory.branches = {first, branch(BranchStatus::pending)};
  // Nothing from the memory was saved beforehand, so values such as the 2 binding checks can have
  // reached the view through the memory alone.
  auto view = finish_run(run, memory);
  ASSERT_TRUE(view) << view.error();
  const BranchView& shown = view->branches[0];
  EXPECT_EQ(shown.claim_act, std::nullopt);  // the store has one; the run holds none
  EXPECT_EQ(shown.subject_binding_mode, "referent");
  EXPECT_EQ(shown.speaker_binding_checks, 2u);
  EXPECT_EQ(shown.discarded.size(), 1u);
  // The same pair as the "recording, supported" case, now seen through the finished view.
  EXPECT_EQ(std::pair(shown.evidence_availability, shown.evidence_sufficiency),
            std::pair(A::decisive, EvidenceSufficiency::sufficient));
  EXPECT_EQ(view->branches[1].evidence_sufficiency, EvidenceSufficiency::pending);
  EXPECT_EQ(view->branches[2].evidence_availability, A::absent);  // unknown to the run: as stored
  EXPECT_EQ(view->evidence_sufficiency, EvidenceSufficiency::partial);  // sufficient + pending
}

}  // namespace
}  // namespace corvalune::discover
