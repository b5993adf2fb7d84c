// Recording facts and member rows on the kit's history: one key per recording, the members of list
// branches de-duplicated per recording, the requested facts of a recording, and which facts a draft still
// leaves out.

#include "discover/answer/answer_facts.h"

#include <gtest/gtest.h>

#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

ResearchBranch fact_branch(std::vector<std::string> keys, bool from_recording, bool all) {
  ResearchBranch branch;
  branch.label = "b";
  branch.status = BranchStatus::supported;
  branch.answer_from_recording = from_recording;
  branch.coverage_all = all;
  branch.evidence_keys = std::move(keys);
  return branch;
}

TEST(RecordingFacts, KeysFactsAndWhatADraftMisses) {
  DiscoverHistory history;
  RunContext run = history.new_run("Who was in the budget and hiring meetings?");
  run.evidence.restore({"E1", history.passage("budget", {"b1"})});
  run.evidence.restore({"E2", history.passage("budget", {"b2"})});
  run.evidence.restore({"E3", history.passage("hiring", {"h1"})});
  run.branches.push_back(fact_branch({"E1", "E2", "E3", "E9"}, true, true));
  run.branch_claim_acts[0] = ClaimAct::recording_people;
  run.answer.asker_name = "priya";

  // Two keys of one recording: only the first; a key without a passage: none.
  EXPECT_EQ(whole_recording_keys(run), (std::vector<std::string>{"E1", "E3"}));
  // The asker (in another letter case) is never one of the people.
  EXPECT_EQ(recording_facts(run, "E1"), std::vector<std::string>{"Tomás"});

  // People-only keys form one comma-joined group citing every key; a shared name appears once.
  EXPECT_EQ(missing_recording_facts(run, whole_recording_keys(run), {}),
            (std::vector<FactGroup>{{"Tomás", {"E1", "E3"}}}));
  const std::vector<AnswerLine> named = {{"Tomás was there", {"E1"}, true, false}};
  EXPECT_TRUE(missing_recording_facts(run, whole_recording_keys(run), named).empty());

  // With no fact kinds requested: title, date and people, joined into one fact.
  run.branch_claim_acts.clear();
  run.answer.asker_name.reset();
  EXPECT_EQ(recording_facts(run, "E3"),
            (std::vector<std::string>{"Volunteer hiring", "2025-03-14", "Priya", "Tomás"}));
  EXPECT_EQ(
      missing_recording_facts(run, std::vector<std::string>{"E3"}, {}),
      (std::vector<FactGroup>{{"Volunteer hiring \u00B7 2025-03-14 \u00B7 Priya \u00B7 Tomás", {"E3"}}}));

  EXPECT_TRUE(is_asker_or_me(std::nullopt, " ME "));
  EXPECT_FALSE(is_asker_or_me(std::nullopt, "Priya"));
  EXPECT_EQ(matching_name_positions("Anna", std::vector<std::string>{"Anna Weber", "Bob", "anna"}),
            (std::vector<std::size_t>{0, 2}));
}

TEST(RecordingFacts, MemberRowsAreOnePerRecordingAndWording) {
  DiscoverHistory history;
  RunContext run = history.new_run("Who joined the team?");
  run.evidence.restore({"E1", history.passage("hiring", {"h2", "h3"})});
  run.evidence.restore({"E2", history.passage("hiring", {"h3"})});
  run.evidence.restore({"E3", history.passage("summer", {"m2"})});
  run.branches.push_back(fact_branch({"E1", "E2", "E3"}, false, true));
  run.exhaustive.member_rows[0] = {{"E1", "Ana starts on Saturday."},
                                   {"E2", "ana starts on saturday"},  // same words, shorter passage: wins
                                   {"E3", "Ana"},
                                   {"E9", "not a branch key"},
                                   {"E3", "..."}};
  EXPECT_EQ(exhaustive_member_rows(run),
            (std::vector<MemberRow>{{"E2", "ana starts on saturday"}, {"E3", "Ana"}}));

  // A person-qualification row keeps its place against a shorter passage.
  run.branch_claim_acts[0] = ClaimAct::person_qualification;
  run.exhaustive.member_rows[0] = {{"E1", "Ana starts on Saturday."}, {"E2", "Ana starts on Saturday"}};
  EXPECT_TRUE(is_person_qualification_row(run, "E1", "ana starts on saturday!"));
  run.branch_claim_acts[0] = ClaimAct::decision_or_agreement;
  EXPECT_FALSE(is_person_qualification_row(run, "E1", "Ana starts on Saturday."));
}

}  // namespace
}  // namespace corvalune::discover
