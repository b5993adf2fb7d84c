// Saving controller steps and finishing a run in a real store: one immediate transaction per step and per
// finish, so a failure leaves the last whole step (or answer) and nothing half written. Also the ANSWER
// gates over the branch ledger and the joined scope notices.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "discover/run/branch_record.h"
#include "discover/controller/controller_gates.h"
#include "discover/run/run_context.h"
#include "discover/run/run_finishing.h"
#include "discover/run/run_state.h"
#include "discover/run/saved_readers.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

// The ASSERT macros return from this helper and not from the test that calls it, so a refused
// statement marks the test failed while the test's remaining lines still run. They also need a
// void function.
void run_sql(DiscoverHistory& history, std::string_view sql) {
  auto db = history.store().connection();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->execute_batch(std::string(sql)));
}

// Reads the first column of the first row with the run's id bound to ?1, so a query passed here
// has to contain that parameter. A missing row and a NULL come back as two different marker texts,
// which lets an expectation tell them apart.
std::string text_of(DiscoverHistory& history, std::string_view sql, std::int64_t run) {
  auto db = history.store().connection().value();
  auto statement = db->prepare(sql).value();
  EXPECT_TRUE(statement.bind(1, run));
  if (!statement.step().value()) return "(no row)";
  return statement.column_is_null(0) ? "(null)" : statement.column_text(0);
}

struct StepFixture {
  StepFixture() : run(history.new_run("What did we decide?")) {
    for (std::string_view label : {"launch", "budget", "hires"}) {
      ResearchBranch branch;
      branch.label = std::string(label);
      run.branches.push_back(branch);
    }
    // The rows go in once all three labels are in the run: later step saves update these rows, and
    // checked_flags looks for branch_index 0, 1 and 2.
    EXPECT_TRUE(insert_branches(run));
  }
  // Asks once per index instead of listing the rows, so the result has three entries in index
  // order even when a row is missing; that entry would then read "(no row)".
  std::vector<std::string> checked_flags() {
    std::vector<std::string> flags;
    for (int i = 0; i < 3; ++i)
      flags.push_back(
          text_of(history,
                  "SELECT exhaustive_checked FROM research_branches WHERE run_id = ?1 AND branch_index = " +
                      std::to_string(i),
                  run.run_id));
    return flags;
  }
  // Members are built in the order they are declared, and run is made by history.new_run, so
  // history has to stay above it.
  DiscoverHistory history;
  RunContext run;
};

TEST(ControllerSteps, RowsOffsetReplaceAndBranchFlags) {
  StepFixture f;
  // The offset is added to the step passed in, so step 1 is stored as 5 + 1 = 6, the number the
  // query below asks for.
  f.run.controller.step_offset = 5;
  // The set holds branch indexes, so {1} marks the middle row alone and the flags read 0, 1, 0.
  f.run.contracts.exhaustive_checked = {1};
  ASSERT_TRUE(save_controller_step(f.run, 1, "retrieve", 0, std::string("launch"), std::nullopt,
                                   std::vector<std::int64_t>{12, 15}, std::vector<std::string>{"E1", "E4"}));
  EXPECT_EQ(f.checked_flags(), (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_EQ(text_of(f.history,
                    "SELECT recording_ids || evidence_keys FROM research_controller_steps WHERE run_id = ?1 "
                    "AND step = 6",
                    f.run.run_id),
            R"([12,15]["E1","E4"])");
  // Step 1 with the same offset lands on row 6 again and replaces it. The empty lists are stored
  // as "[]", so 12 and 15 do not linger beside the new action.
  ASSERT_TRUE(
      save_controller_step(f.run, 1, "invalid", std::nullopt, std::nullopt, std::string("bad"), {}, {}));
  auto db = f.history.store().connection().value();
  auto steps = read_resumable_steps(*db, f.run.run_id).value();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].step, 6);
  EXPECT_EQ(steps[0].action, "invalid");
  EXPECT_EQ(steps[0].recording_ids, "[]");
}

// A branch row that cannot be updated used to leave the step saved and the earlier branches changed.
TEST(ControllerSteps, AFailedStepLeavesTheLastWholeStep) {
  StepFixture f;
  ASSERT_TRUE(save_controller_step(f.run, 1, "retrieve", 0, std::string("launch"), std::nullopt, {}, {}));
  // The trigger goes in after the first step, which has to succeed. RAISE(ABORT) undoes just the
  // statement that hit it and keeps the transaction open, so changes by earlier statements
  // disappear only if the save rolls back.
  run_sql(f.history,
          "CREATE TRIGGER refuse_branch BEFORE UPDATE ON research_branches WHEN NEW.branch_index = 2 "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Branch 0 is there to be changed and branch 2 to be refused, so a 1 left on branch 0 would
  // reveal a partly kept step.
  f.run.contracts.exhaustive_checked = {0, 2};
  auto saved = save_controller_step(f.run, 2, "answer", std::nullopt, std::nullopt, std::nullopt, {}, {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("record exhaustive branch state: ")) << saved.error();
  {
    // The block lets db go out of scope before checked_flags asks the store for a connection of
    // its own.
    auto db = f.history.store().connection().value();
    auto steps = read_resumable_steps(*db, f.run.run_id).value();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].action, "retrieve");
  }
  EXPECT_EQ(f.checked_flags(), (std::vector<std::string>{"0", "0", "0"}));
}

TEST(RunFinishing, AnswersReplaceTheirSentencesWhole) {
  StepFixture f;
  // Five sentences first and three afterwards: rows left at positions 3 and 4 would show that the
  // earlier answer had not been cleared.
  std::vector<AnswerSentence> five(5, AnswerSentence{"Line.", {"E1", "E3"}, true, false});
  ASSERT_TRUE(save_answer(f.run, "five", five));
  // The last flag makes a sentence a list item. It is set on the budget line alone, and
  // sentence_texts puts "- " before that line when it joins the sentences with line breaks.
  std::vector<AnswerSentence> three = {{"We launch on March 17th.", {"E2"}, true, false},
                                       {"Budget is 52k.", {}, false, true},
                                       {"Third.", {}, true, false}};
  ASSERT_TRUE(save_answer(f.run, sentence_texts(three), three));
  EXPECT_EQ(text_of(f.history, "SELECT answer FROM research_runs WHERE id = ?1", f.run.run_id),
            "We launch on March 17th.\n- Budget is 52k.\nThird.");
  EXPECT_EQ(text_of(f.history,
                    "SELECT group_concat(position || evidence_keys, '|') FROM research_answer_sentences "
                    "WHERE run_id = ?1",
                    f.run.run_id),
            R"(0["E2"]|1[]|2[])");
  // A sentence that cannot be written leaves the earlier answer and its sentences as they were.
  run_sql(f.history,
          "CREATE TRIGGER refuse_sentence BEFORE INSERT ON research_answer_sentences WHEN NEW.position = 1 "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger lets position 0 through and stops at position 1, so the failure falls in the
  // middle of the replacement.
  auto failed = save_answer(f.run, "new", three);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("record answer sentence: ")) << failed.error();
  // Count and answer are read as one text: the leading 3 is the number of sentences kept, and the
  // rest is the earlier answer, not "new".
  EXPECT_EQ(text_of(f.history,
                    "SELECT count(*) || answer FROM research_answer_sentences JOIN research_runs ON id = "
                    "run_id WHERE run_id = ?1",
                    f.run.run_id),
            "3We launch on March 17th.\n- Budget is 52k.\nThird.");
}

TEST(RunFinishing, EvidenceLimitIsOneEnding) {
  StepFixture f;
  std::vector<std::pair<RunState, std::string>> progress;
  // The callback receives a view, and emplace_back copies it into a string, so the record does not
  // depend on how long the viewed text lives.
  f.run.progress = [&](RunState state, std::string_view text) { progress.emplace_back(state, text); };
  ASSERT_TRUE(report_evidence_limit(f.run));
  // A NULL operand makes the whole SQL concatenation NULL, so this one comparison also fails if
  // one of the columns was left unset.
  EXPECT_EQ(text_of(f.history,
                    "SELECT controller_action || '|' || answered || '|' || state || '|' || answer || '|' || "
                    "(answered_at IS NOT NULL) FROM research_runs WHERE id = ?1",
                    f.run.run_id),
            "abstain|REFUSED|answered|" + std::string(kFallbackAnswer) + "|1");
  EXPECT_EQ(
      text_of(
          f.history,
          "SELECT position || evidence_keys || supported FROM research_answer_sentences WHERE run_id = ?1",
          f.run.run_id),
      "0[]0");
  // The text comes with the state it belongs to.
  EXPECT_EQ(progress, (std::vector<std::pair<RunState, std::string>>{
                          {RunState::synthesizing, std::string(kEvidenceLimitDetail)}}));

  // A failing write leaves the run as it was: no abstained run without its answer.
  StepFixture g;
  // UPDATE OF answered fires only for statements that set that column, so other writes to the run
  // can pass before the refusal and then have to be rolled back with it.
  run_sql(g.history,
          "CREATE TRIGGER refuse_answer BEFORE UPDATE OF answered ON research_runs "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = report_evidence_limit(g.run);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("record whether the question was answered: ")) << failed.error();
  // controller_action is still NULL here, and without coalesce joining it to state would hide the
  // state as well.
  EXPECT_EQ(
      text_of(g.history, "SELECT coalesce(controller_action, '-') || state FROM research_runs WHERE id = ?1",
              g.run.run_id),
      "-planning");
}

TEST(RunFinishing, JoinedNotices) {
  RunContext run;
  EXPECT_FALSE(joined_branch_notices(run));
  run.branches.resize(2);
  // Notices are keyed by branch index but come out ordered by their text, so branch 1's "A"
  // precedes branch 0's "B". Equal texts are given once.
  run.scope_notices = {{0, "B"}, {1, "A"}};
  EXPECT_EQ(joined_branch_notices(run), "A B");
  run.scope_notices = {{0, "Same."}, {1, "Same."}};
  EXPECT_EQ(joined_branch_notices(run), "Same.");
  // One branch with evidence is enough to withhold the joined notice, even though both notices are
  // still recorded.
  run.branches[0].evidence_keys = {"E1"};
  EXPECT_FALSE(joined_branch_notices(run));
  run.branches[0].evidence_keys.clear();
  // With the evidence gone again, a single branch without a notice also withholds it: the notices
  // have to cover every branch.
  run.scope_notices.erase(1);
  EXPECT_FALSE(joined_branch_notices(run));
}

TEST(ControllerGates, AnswerGates) {
  const ContractCheck met = [](const RunContext&, std::uint64_t) { return true; };
  RunContext run;
  EXPECT_TRUE(exhaustive_coverage_closed(run));
  ResearchBranch list;
  list.coverage_all = true;
  list.status = BranchStatus::partial;
  list.evidence_keys = {"E1"};
  run.branches = {list};
  EXPECT_TRUE(exhaustive_coverage_closed(run));  // no requirement
  run.branches[0].requirement = "every objection";
  EXPECT_FALSE(exhaustive_coverage_closed(run));
  // Checking the branch closes its coverage although its status is still partial; the gate asks
  // whether the search was done, not whether it succeeded.
  run.contracts.exhaustive_checked.insert(0);
  EXPECT_TRUE(exhaustive_coverage_closed(run));

  // A partial list branch answers with its limitation only as a discussion act with verified findings and
  // a direct support inside its accepted keys.
  run.branch_claim_acts[0] = ClaimAct::quantity_or_attribute;
  run.exhaustive.member_rows[0] = {{"E1", "Too expensive."}};
  EXPECT_FALSE(partial_fact_ready(run, met));
  // The act now fits and a member row exists, yet no claim relation is recorded, so the gate stays
  // shut.
  run.branch_claim_acts[0] = ClaimAct::objection_or_pushback;
  EXPECT_FALSE(partial_fact_ready(run, met));
  ClaimEvidenceRelationView support;
  support.relation = ClaimRelation::support;
  support.relationship = "direct";
  support.evidence = {"E1", "E9"};
  run.contracts.claim_relations[0] = {support};
  EXPECT_FALSE(partial_fact_ready(run, met));  // E9 is not the branch's
  run.contracts.claim_relations[0][0].evidence = {"E1"};
  EXPECT_TRUE(partial_fact_ready(run, met));
  EXPECT_TRUE(is_discussion_act(ClaimAct::objection_or_pushback));
  EXPECT_FALSE(is_discussion_act(ClaimAct::quantity_or_attribute));

  // Every branch supported: nothing partial to answer with.
  RunContext supported;
  // This branch is not a list, so once it is partial it passes without a claim act, member rows or
  // relations. The contract check alone can then turn it down.
  ResearchBranch one;
  one.status = BranchStatus::supported;
  one.evidence_keys = {"E1"};
  supported.branches = {one};
  EXPECT_FALSE(partial_fact_ready(supported, met));
  supported.branches[0].status = BranchStatus::partial;
  EXPECT_TRUE(partial_fact_ready(supported, met));
  EXPECT_FALSE(partial_fact_ready(supported, [](const RunContext&, std::uint64_t) { return false; }));

  RunContext rejected;
  ResearchBranch missing;
  missing.status = BranchStatus::missing;
  rejected.branches = {missing};
  EXPECT_FALSE(only_rejected_candidates(rejected));
  // A missing branch counts as rejected only when its index is recorded here; having no evidence
  // is not enough.
  rejected.controller.rejected_candidate_branches.insert(0);
  EXPECT_TRUE(only_rejected_candidates(rejected));
  EXPECT_EQ(agent_run_error_text("no model turn is pending").text(),
            "Host agent run protocol error: no model turn is pending");
}

}  // namespace
}  // namespace corvalune::discover
