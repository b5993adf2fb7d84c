// Remembered-source evidence over the kit's history and a real memory ledger: which branches ask, once
// per run; the claim's source utterances admitted as one passage of their recording; claims outside the
// frozen ledger or the run's scope left out; keys the branch already lists not offered again.

#include "discover/retrieval/remembered_sources.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/dialogue_fixture.h"
#include "discover/run/run_context.h"
#include "memory/ledger.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

struct MemoryFixture {
  MemoryFixture() : run(history.new_run("What is the ingredient budget?")) {
    ResearchBranch branch;
    branch.label = "ingredient budget";
    branch.status = BranchStatus::missing;
    run.branches.push_back(branch);
  }
  std::int64_t learn() {
    const auto revisions = testing::memory_revisions(history);
    return memory::learn_claim(history.store(), revisions.source_revision, testing::budget_claim(history))
        .value();
  }
  void freeze() {
    const auto revisions = testing::memory_revisions(history);
    run.controller.memory_snapshot = MemorySnapshot{revisions.source_revision, revisions.ledger_revision};
  }
  DiscoverHistory history;
  RunContext run;
};

TEST(RememberedSources, AClaimsSourcesBecomeOnePassageOfTheirRecording) {
  MemoryFixture f;
  const auto claim = f.learn();
  f.freeze();
  auto keys = remembered_source_evidence(f.run, 0, {});
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(*keys, std::vector<std::string>{"E1"});
  const auto& entry = f.run.evidence.entries().at(0);
  const auto budget = f.history.recording("budget").id;
  EXPECT_EQ(entry.passage.chunk_id, "memory:" + std::to_string(claim) + ":" + std::to_string(budget));
  ASSERT_EQ(entry.passage.rows.size(), 3u);
  EXPECT_EQ(entry.passage.rows[0].stable_id, "b1");
  EXPECT_EQ(entry.passage.match_kind, MatchKind::recording);
  ASSERT_TRUE(f.run.controller.remembered_claims.contains("E1"));
  EXPECT_EQ(f.run.controller.remembered_claims.at("E1").candidate, "52k");
  // Consulted once per run.
  EXPECT_EQ(remembered_source_evidence(f.run, 0, {}).value(), std::vector<std::string>{});
}

TEST(RememberedSources, WhatIsLeftOut) {
  {
    // A settled branch never reaches the store (there is none here).
    RunContext run;
    ResearchBranch branch;
    branch.label = "budget";
    for (auto status : {BranchStatus::supported, BranchStatus::pending, BranchStatus::conflicting}) {
      branch.status = status;
      run.branches = {branch};
      EXPECT_EQ(remembered_source_evidence(run, 0, {}).value(), std::vector<std::string>{});
    }
    EXPECT_TRUE(run.controller.memory_consulted_branches.empty());
  }
  {
    // Learned after the run froze its ledger.
    MemoryFixture f;
    f.freeze();
    f.learn();
    EXPECT_EQ(remembered_source_evidence(f.run, 0, {}).value(), std::vector<std::string>{});
  }
  {
    // A run scoped to other recordings.
    MemoryFixture f;
    f.learn();
    f.freeze();
    f.run.scope = RecordingScope{RecordingScope::Kind::sessions, {f.history.recording("kickoff").id}};
    EXPECT_EQ(remembered_source_evidence(f.run, 0, {}).value(), std::vector<std::string>{});
  }
  {
    // A key the branch already lists is not offered again, nor is its claim kept.
    MemoryFixture f;
    f.learn();
    f.freeze();
    const std::vector<std::string> current = {"E1"};
    EXPECT_EQ(remembered_source_evidence(f.run, 0, current).value(), std::vector<std::string>{});
    EXPECT_TRUE(f.run.controller.remembered_claims.empty());
  }
}

}  // namespace
}  // namespace corvalune::discover
