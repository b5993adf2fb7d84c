// The reads a continued run rebuilds itself from, over the fixture run in a real store; the small text
// formats its rows carry; every record written and read back.

#include "discover/run/saved_readers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover/run_fixture.h"
#include "discover/run/run_texts.h"

namespace corvalune::discover {
namespace {

using Kind = BranchTimeframe::Kind;

// Covers three text formats kept in branch and evidence rows. They fail differently: a bad
// timeframe quietly becomes the default one, while a bad state contract gives no value, which the
// caller has to check.
TEST(SavedReaders, TimeframesFoundByAndStateContracts) {
  // A window needs its start strictly below its end, so 100..100 is refused like 200..100. A bound
  // may carry one sign, making "+7" 7 and "+-5" invalid, and a number too large for 64 bits is
  // refused, not clipped. The word "window" must be lower case, whereas "RECENT" is accepted in
  // capitals.
  const std::pair<std::string, BranchTimeframe> timeframes[] = {
      {"window:100..200", {Kind::window, 100, 200}},
      {" window:-5..+7 ", {Kind::window, -5, 7}},
      {"window:200..100", {}},
      {"window:100..100", {}},
      {"window:1..x", {}},
      {"window:100", {}},
      {"window:+..5", {}},
      {"window:+-5..7", {}},
      {"window:1..99999999999999999999", {}},
      {"Window:1..2", {}},
      {"  RECENT ", {Kind::recent, 0, 0}},
      {"none", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : timeframes) EXPECT_EQ(parse_branch_timeframe(text), expected) << text;
  // Writes and reads back one timeframe of each kind, the window with a negative start so that the
  // sign survives the trip.
  for (const BranchTimeframe written : {BranchTimeframe{}, BranchTimeframe{Kind::recent, 0, 0},
                                        BranchTimeframe{Kind::window, -86400, 1741000000}})
    EXPECT_EQ(parse_branch_timeframe(timeframe_text(written)), written);

  EXPECT_EQ(parse_found_by(" Recording "), FoundBy::recording);
  // Two further words are read as kinds that have other names in the enum.
  EXPECT_EQ(parse_found_by("variant"), FoundBy::word_form);
  EXPECT_EQ(parse_found_by("semantic"), FoundBy::similar);

  const StateContract full{"current", "is now", "March", "in March", "month"};
  EXPECT_EQ(StateContract::from_json(full.to_json()), full);
  // Writing uses the long member names, whichever form was read.
  EXPECT_EQ(
      full.to_json(),
      R"({"requested_state":"current","state_span":"is now","requested_time":"March","time_span":"in March","time_scope":"month"})");
  // The short names "state" and "time" are accepted too, and the time scope may be missing, in
  // which case it is empty.
  auto short_names = StateContract::from_json(
      R"({"state":"current","state_span":"is now","time":"March","time_span":"in March"})");
  ASSERT_TRUE(short_names);
  EXPECT_EQ(short_names->time_scope.text(), "");
  EXPECT_EQ(short_names->requested_time.text(), "March");
  // Four strings in an array also pass, with their position in place of names.
  EXPECT_TRUE(StateContract::from_json(R"(["a","b","c","d"])"));
  // Strict where the run view is lenient: an unknown member, a field given under both of its
  // names, a missing span or a number in place of a text refuses the whole contract.
  EXPECT_FALSE(
      StateContract::from_json(R"({"state":"a","state_span":"b","time":"c","time_span":"d","extra":""})"));
  EXPECT_FALSE(StateContract::from_json(
      R"({"state":"a","requested_state":"a","state_span":"b","time":"c","time_span":"d"})"));
  EXPECT_FALSE(StateContract::from_json(R"({"state":"a","state_span":"b","time":"c"})"));
  EXPECT_FALSE(StateContract::from_json(R"({"state":1,"state_span":"b","time":"c","time_span":"d"})"));
}

// The reads build on each other: the scope supplies the resolved question and the evidence read
// supplies the key table, and both go into the read of the branches. The third branch has no entry
// in that table, which is not an error.
TEST(SavedReaders, ResumeReadsOfTheFixtureRun) {
  testing::DiscoverHistory history;
  const auto run = fixture::write_fixture_run(history);
  auto db = history.store().connection();
  ASSERT_TRUE(db);

  auto scope = read_resumable_scope(**db, run);
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(scope->resolved_question, "When is the spring launch, and what is the ingredient budget?");
  EXPECT_TRUE(read_resumable_scope(**db, 999).error().text().starts_with("restore Discover scope state: "));

  auto keys = read_resumable_branch_evidence(**db, run);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (BranchEvidenceTable{{0, {"E1"}}, {1, {"E2", "E10"}}}));

  // Notes the question handed to the contract check on each call, to show which of the two
  // questions is used and how often the check runs.
  std::vector<std::string> checked;
  // The resolved question takes precedence, so the plain question "ignored" must not reach the
  // check. The one recorded call also shows that branches without a stored contract are not
  // checked.
  auto branches = read_resumable_branches(**db, run, *keys, scope->resolved_question, "ignored",
                                          [&](const StateContract&, std::string_view question) {
                                            checked.emplace_back(question);
                                            return true;
                                          });
  ASSERT_TRUE(branches) << branches.error();
  ASSERT_EQ(branches->size(), 3u);
  const SavedBranch& launch = (*branches)[0];
  EXPECT_EQ(launch.queries, (std::vector<std::string>{"launch date", "launch"}));
  EXPECT_EQ(launch.timeframe, (BranchTimeframe{Kind::window, 1741000000, 1742000000}));
  EXPECT_EQ(launch.claim_relations.size(), 1u);
  EXPECT_EQ(launch.evidence_assessment.availability, EvidenceAvailability::decisive);
  ASSERT_TRUE(launch.state_contract);
  EXPECT_EQ(checked, std::vector<std::string>{*scope->resolved_question});
  EXPECT_EQ(launch.subject_binding_mode, SubjectBindingMode::identity);
  EXPECT_TRUE(launch.contract_complete);
  EXPECT_EQ(launch.rounds, 2u);
  const SavedBranch& budget = (*branches)[1];
  EXPECT_TRUE(budget.queries.empty());  // not JSON
  EXPECT_EQ(budget.status, BranchStatus::partial);
  EXPECT_EQ(budget.evidence_assessment, EvidenceAssessment{});  // '{}'
  EXPECT_FALSE(budget.contract_complete);                       // passage without a speaker binding
  EXPECT_EQ(budget.accepted_keys, (std::vector<std::string>{"E2", "E10"}));
  EXPECT_TRUE((*branches)[2].contract_complete);  // answers from the recording: no speaker part

  // A contract the planner's check refuses is not used.
  auto refused = read_resumable_branches(**db, run, *keys, std::nullopt, "Q",
                                         [](const StateContract&, std::string_view) { return false; });
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)[0].state_contract);

  auto rows = read_resumable_evidence(**db, run);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[3].evidence_key, "E10");
  EXPECT_EQ((*rows)[3].found_by, FoundBy::recording);
  std::vector<std::string> passage_keys;
  // The keys are returned beside the passages in the same order, so an index into one is valid for
  // the other. The four rows give three passages, as E1 has two rows.
  auto passages = group_saved_passages(*rows, &passage_keys);
  EXPECT_EQ(passage_keys, (std::vector<std::string>{"E1", "E2", "E10"}));
  EXPECT_EQ(passages[0].rows.size(), 2u);
  EXPECT_EQ(passages[0].title, "Spring menu kickoff");

  auto steps = read_resumable_steps(**db, run);
  ASSERT_TRUE(steps) << steps.error();
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].need, "the current budget");
  // Handed on as stored; this reader does not parse the column, whereas the run view makes an
  // empty list of the same value.
  EXPECT_EQ((*steps)[1].recording_ids, "oops");
}

// One run is damaged step by step, so later parts build on earlier ones: a gap in the branch
// numbers, then closed, then a label that is not text.
TEST(SavedReaders, LedgerGapsBadColumnsAndPassageGrouping) {
  testing::DiscoverHistory history;
  auto db = history.store().connection();
  ASSERT_TRUE(db);
  const auto run = fixture::insert_run(**db, "Q", "all", "[]", "exhausted");
  // Leaves out index 1. Other rows refer to a branch by its index, so a gap refuses the whole
  // read.
  for (int index : {0, 2})
    fixture::exec(**db,
                  "INSERT INTO research_branches(run_id, branch_index, label, queries, status) VALUES(?1, "
                  "?2, 'b', '[]', 'done')",
                  run, index);
  EXPECT_EQ(read_resumable_branches(**db, run, {}, std::nullopt, "Q").error().text(),
            "The saved Discover branch ledger is not contiguous.");
  // Renumbering 2 to 1 closes the gap, and the same read then succeeds even though the status word
  // 'done' is unknown.
  fixture::exec(**db, "UPDATE research_branches SET branch_index = 1 WHERE run_id = ?1 AND branch_index = 2",
                run);
  auto branches = read_resumable_branches(**db, run, {}, std::nullopt, "Q");
  ASSERT_TRUE(branches) << branches.error();
  EXPECT_EQ((*branches)[0].status, BranchStatus::pending);  // 'done'
  EXPECT_FALSE((*branches)[0].contract_complete);           // '' answer_from and coverage

  // The blob stands where a text belongs. Unlike an unknown status, this has no fallback and fails
  // the read, with a prefix naming the step.
  fixture::exec(**db, "UPDATE research_branches SET label = x'00ff' WHERE run_id = ?1 AND branch_index = 1",
                run);
  EXPECT_TRUE(read_resumable_branches(**db, run, {}, std::nullopt, "Q")
                  .error()
                  .text()
                  .starts_with("collect resumable branches: "));

  // E1/a, E1/a, E1/b, E2/b: three passages.
  const auto kickoff = history.recording("kickoff").id;
  // A passage is the rows that share both key and chunk. The third row keeps the key but changes
  // the chunk, the fourth keeps the chunk but changes the key, so each starts a new passage and E1
  // appears twice among the keys.
  fixture::add_evidence(**db, run, "E1", "a", 0, kickoff, "k1");
  fixture::add_evidence(**db, run, "E1", "a", 1, kickoff, "k2");
  fixture::add_evidence(**db, run, "E1", "b", 2, kickoff, "k3");
  fixture::add_evidence(**db, run, "E2", "b", 0, kickoff, "k3");
  auto rows = read_resumable_evidence(**db, run);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> keys;
  auto passages = group_saved_passages(*rows, &keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"E1", "E1", "E2"}));
  EXPECT_EQ(passages[0].rows.size(), 2u);

  const std::vector<std::string> accepted{"E1", "E3", "E2"};
  // E3 has no text, as when its passage is gone; the search must step over it and still reach E2.
  auto text = [](const std::string& key) -> std::optional<std::string> {
    if (key == "E3") return std::nullopt;
    return key == "E1" ? "We moved the launch." : "The  Launch moves\nto March 17th.";
  };
  // Case, the double space and the line break are evened out before comparing, so E2 reads "the
  // launch moves to march 17th." and contains the quote. E1 mentions the launch too, but one
  // shared word is not enough.
  EXPECT_EQ(passages_containing_quote(accepted, text, "launch moves to march"), "E2");
  EXPECT_EQ(passages_containing_quote(accepted, text, "saffron"), std::nullopt);
}

}  // namespace
}  // namespace corvalune::discover
