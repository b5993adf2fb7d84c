// Saving a branch's state back to its row over a real store: what the saved-branch readers read after the
// store is reopened, the binding-mode and empty-list rules of the row, and a save that fails part-way
// leaving the previous save in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "discover/run/branch_record.h"
#include "discover/run/run_context.h"
#include "discover/run/saved_readers.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

// Two branches are saved through save_branch and compared with what the resumable readers, or a
// direct query, find in the store. The constructor inserts both rows first, because a save updates
// a branch that already has one. Tests then change the run in memory and save by branch index;
// nothing reaches the store until that call. The contracts maps and sets use the same index, which
// is how a quote or conflict flag finds its branch.
struct Saving {
  Saving() {
    for (const char* label : {"When is the launch?", "Who tasted the soup?"}) {
      ResearchBranch branch;
      branch.label = label;
      branch.queries = {label};
      run.branches.push_back(branch);
    }
    EXPECT_TRUE(insert_branches(run));
  }
  // Evidence is read before the branches, which take it as input. A failed read is reported and
  // gives an empty list, so callers assert the size before indexing.
  std::vector<SavedBranch> read_back() {
    auto db = history.store().connection();
    EXPECT_TRUE(db);
    auto evidence = read_resumable_branch_evidence(**db, run.run_id);
    EXPECT_TRUE(evidence);
    auto branches = read_resumable_branches(**db, run.run_id, *evidence, std::nullopt, run.question);
    EXPECT_TRUE(branches) << branches.error();
    return branches ? *branches : std::vector<SavedBranch>{};
  }
  DiscoverHistory history;
  RunContext run = history.new_run("When is the launch and who tasted the soup?");
};

TEST(BranchSave, SavedStateReadsBackAfterARestart) {
  Saving f;
  ResearchBranch& branch = f.run.branches[0];
  branch.status = BranchStatus::supported;
  branch.status_reason = "The retrospective names the date.";
  branch.rounds = 2;
  // The keys are out of order and E2 is repeated on purpose: the row must come back as E1, E2.
  branch.evidence_keys = {"E2", "E1", "E2"};
  f.run.contracts.verified_quotes[0] = "The launch on March 17th went well";
  // Only index 1 is marked, so the first branch must read back without a conflict even though both
  // are saved from the same run.
  f.run.contracts.verified_conflicts.insert(1);
  f.run.branches[1].status = BranchStatus::conflicting;
  ASSERT_TRUE(save_branch(f.run, 0));
  ASSERT_TRUE(save_branch(f.run, 1));

  // Reopening makes the comparison rest on stored rows alone.
  f.history.reopen();
  const auto saved = f.read_back();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].status, BranchStatus::supported);
  EXPECT_EQ(saved[0].status_reason, "The retrospective names the date.");
  EXPECT_EQ(saved[0].rounds, 2u);
  EXPECT_EQ(saved[0].accepted_keys, (std::vector<std::string>{"E1", "E2"})) << "a repeated key is stored once";
  EXPECT_EQ(saved[0].verified_quote, "The launch on March 17th went well");
  EXPECT_FALSE(saved[0].verified_conflict);
  EXPECT_TRUE(saved[0].claim_relations.empty());
  EXPECT_EQ(saved[1].status, BranchStatus::conflicting);
  EXPECT_TRUE(saved[1].verified_conflict);
  EXPECT_TRUE(saved[1].accepted_keys.empty());
}

TEST(BranchSave, RowRulesForAnchorsAndEmptyLists) {
  Saving f;
  // A mode without an anchor is stored as none; an anchor without a mode as identity.
  f.run.contracts.subject_binding_modes[0] = SubjectBindingMode::referent;
  f.run.contracts.subject_anchors[1] = "Priya";
  // One evidence row is saved first and the list is then cleared, so the second save has something
  // to remove. If a save only added rows, the count below would be 1.
  f.run.branches[1].evidence_keys = {"E1"};
  ASSERT_TRUE(save_branch(f.run, 0));
  ASSERT_TRUE(save_branch(f.run, 1));
  f.run.branches[1].evidence_keys.clear();
  ASSERT_TRUE(save_branch(f.run, 1));

  auto db = f.history.store().connection();
  ASSERT_TRUE(db);
  // The columns are read directly because the test is about the stored words and the "[]" text,
  // which the readers would already have turned into values. The inner count is tied to each
  // branch's own index.
  auto rows = (*db)->prepare(
      "SELECT subject_binding_mode, claim_relations, (SELECT COUNT(*) FROM research_branch_evidence e WHERE "
      "e.run_id = b.run_id AND e.branch_index = b.branch_index) FROM research_branches b WHERE run_id = ?1 "
      "ORDER BY branch_index");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->bind_all(f.run.run_id));
  std::vector<std::tuple<std::string, std::string, std::int64_t>> seen;
  for (auto more = rows->step(); more && *more; more = rows->step())
    seen.emplace_back(rows->column_text(0), rows->column_text(1), rows->column_int64(2));
  EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, std::int64_t>>{{"none", "[]", 0},
                                                                                   {"identity", "[]", 0}}));
}

TEST(BranchSave, AFailurePartWayLeavesThePreviousSave) {
  Saving f;
  ResearchBranch& branch = f.run.branches[0];
  branch.status = BranchStatus::supported;
  branch.status_reason = "First pass.";
  branch.evidence_keys = {"E1", "E2"};
  ASSERT_TRUE(save_branch(f.run, 0));

  {
    // The inner block ends the handle's life before the failing save runs.
    auto db = f.history.store().connection();
    ASSERT_TRUE(db);
    // A TEMP trigger exists only on the connection that created it, so it fires only if the save
    // uses that same connection. ABORT undoes just the refused insert; earlier statements of the
    // transaction stay until it is rolled back.
    ASSERT_TRUE((*db)->execute_batch(
        "CREATE TEMP TRIGGER refuse_e4 BEFORE INSERT ON research_branch_evidence WHEN NEW.evidence_key = 'E4' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  branch.status = BranchStatus::missing;
  branch.status_reason = "Second pass.";
  // E3 is accepted before E4 is refused, so the save fails with part of its work done.
  branch.evidence_keys = {"E3", "E4"};
  const auto failed = save_branch(f.run, 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("bind branch evidence: ")) << failed.error();

  // Status, reason and keys must all be from the first pass. A mix such as "Second pass." with E1
  // and E2 would mean the save was not undone as a whole.
  const auto saved = f.read_back();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].status, BranchStatus::supported);
  EXPECT_EQ(saved[0].status_reason, "First pass.");
  EXPECT_EQ(saved[0].accepted_keys, (std::vector<std::string>{"E1", "E2"}));

  // The store is usable afterwards: the next save goes through.
  {
    auto db = f.history.store().connection();
    ASSERT_TRUE((*db)->execute_batch("DROP TRIGGER refuse_e4"));
  }
  // The failed save left the branch in memory as it was, so the same values can be saved again
  // without being set anew.
  ASSERT_TRUE(save_branch(f.run, 0));
  EXPECT_EQ(f.read_back()[0].accepted_keys, (std::vector<std::string>{"E3", "E4"}));
}

}  // namespace
}  // namespace corvalune::discover
