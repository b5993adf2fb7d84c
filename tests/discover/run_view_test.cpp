// The run view: read from a saved run, written as the frontend's JSON (pinned by a golden file), and
// read back, also when a newer version added members. Rebaseline with CORVALUNE_REBASELINE=1
// (tests/discover/rebaseline_run_view.sh) after a deliberate change of the contract.

#include "discover/run/run_view.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "discover/run_fixture.h"
#include "support/golden.h"

namespace corvalune::discover {
namespace {

namespace fs = std::filesystem;
// The directory comes from a macro that the build has to define; without it the test does not
// compile.
const fs::path kRunViewGolden = fs::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "run_view";

using testing::read_file;

// Falls back to an empty view after recording the failure, so the calling test goes on to compare
// values and does not dereference an error.
RunView read_view(testing::DiscoverHistory& history, std::int64_t run) {
  auto db = history.store().connection();
  EXPECT_TRUE(db);
  auto view = read_run_view(**db, run);
  EXPECT_TRUE(view) << view.error();
  return view ? *view : RunView{};
}

// Adds an unknown member to every object of a JSON value, as a newer version might write.
void add_unknown_members(nlohmann::ordered_json& value) {
  // The existing members are walked before the new one is added. In the other order the walk would
  // enter the added object, add a member there, enter that one too, and never end.
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) add_unknown_members(member);
    // The added value is an object holding an array of mixed types, so a reader must skip a whole
    // nested value and not just a simple one.
    value["added_by_a_newer_version"] = {{"nested", nlohmann::ordered_json::array({1, "two"})}};
  } else if (value.is_array()) {
    // Scalars inside an array stay as they are; objects at any depth below it get the extra
    // member.
    for (auto& item : value) add_unknown_members(item);
  }
}

// Checks one view in three ways: its text against the golden file, that text parsed back, and the
// same text with unknown members added. The golden file catches a renamed or reordered member,
// which a round trip through matching writer and reader would miss.
TEST(RunView, FixtureRunMatchesItsGoldenFileAndReadsBack) {
  testing::DiscoverHistory history;
  const auto run = fixture::write_fixture_run(history);
  const RunView view = read_view(history, run);
  // The fixture's ids are fixed by the kit's history, so the golden text is stable.
  std::string json = view.serialize();
  const fs::path golden = kRunViewGolden / "fixture_run.json";
  // Being set is enough, whatever the value. The file is then written before the comparison, so a
  // rebaselining run compares the output with itself and cannot fail on it.
  if (std::getenv("CORVALUNE_REBASELINE")) {
    fs::create_directories(golden.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the text is on disk when
    // it is read below. Binary mode keeps the line ending the same on each platform, since the
    // comparison is byte for byte.
    std::ofstream(golden, std::ios::binary) << json << "\n";
  }
  EXPECT_EQ(json + "\n", read_file(golden)) << "golden file " << golden;

  auto back = RunView::parse(json);
  ASSERT_TRUE(back) << back.error();
  // Compares whole views, so a field that is written but not read back, or the reverse, shows up
  // here whenever the fixture gives it a value other than the default.
  EXPECT_EQ(*back, view);

  // Starts from the same text, so the added members are the sole difference and the result must
  // equal the view exactly.
  auto newer = nlohmann::ordered_json::parse(json);
  add_unknown_members(newer);
  auto tolerant = RunView::parse(newer.dump());
  ASSERT_TRUE(tolerant) << tolerant.error();
  EXPECT_EQ(*tolerant, view);
}

// Reads the fixture run field by field, where the golden file would just show that something
// changed. It covers values the reader works out itself, such as the order of keys, the citations
// and the scope text.
TEST(RunView, FixtureRunReading) {
  testing::DiscoverHistory history;
  const auto run = fixture::write_fixture_run(history);
  const RunView view = read_view(history, run);
  EXPECT_EQ(view.controller_action, ControllerAction::answer);
  ASSERT_EQ(view.branches.size(), 3u);
  // Evidence keys in number order; the stored assessment stands where the evidence bears it out.
  EXPECT_EQ(view.branches[1].evidence, (std::vector<std::string>{"E2", "E10"}));
  EXPECT_EQ(view.branches[0].evidence_availability, EvidenceAvailability::decisive);
  EXPECT_EQ(view.branches[0].evidence_sufficiency, EvidenceSufficiency::sufficient);
  EXPECT_EQ(view.branches[1].status, BranchStatus::partial);
  EXPECT_EQ(view.branches[1].evidence_sufficiency, EvidenceSufficiency::partial);  // '{}': status default
  EXPECT_EQ(view.branches[2].evidence_availability, EvidenceAvailability::absent);
  EXPECT_TRUE(view.branches[2].answer_from_recording);
  EXPECT_TRUE(view.branches[2].coverage_all);
  EXPECT_EQ(view.evidence_sufficiency, EvidenceSufficiency::partial);
  std::vector<std::string> keys;
  for (const auto& citation : view.citations) keys.push_back(citation.key);
  // Only what the answer cites is a citation (E2 and E10 stay the budget branch's evidence), and the
  // two-line passage E1 is cited at the line holding what the sentence says.
  EXPECT_EQ(keys, (std::vector<std::string>{"E1"}));
  EXPECT_EQ(view.citations.front().stable_id, "k2");
  // A scope of a single recording is shown by its title and also yields a start time; the case
  // with three recordings further down shows a count and no start time.
  EXPECT_EQ(view.scope, "Spring menu kickoff \u2014 read in full");
  EXPECT_EQ(view.scope_started_at, history.recording("kickoff").started_at);
  ASSERT_TRUE(view.selected_context);
  EXPECT_EQ(view.selected_context->read, 1u);
  EXPECT_EQ(view.selected_context->total, 2u);
  EXPECT_EQ(view.selected_context->current_file, "menu.md");
  EXPECT_TRUE(view.selected_context->transcripts);
  // The stored column of this step is not a list of ids, as the saved-readers test shows with
  // "oops". The view turns it into an empty list and the rest of the run stays readable.
  EXPECT_EQ(view.controller_steps[1].recordings, std::vector<std::int64_t>{});
  EXPECT_EQ(view.sentences[1].evidence, std::vector<std::string>{});
}

// A Chinese answer over a passage of several rows, one of them English: with no accepted quotation to go
// by, its citation is the row the line rests on, found by the words of a text written without spaces,
// and the branch that ended partly established keeps the host's own reason for it.
TEST(RunView, AChineseLineIsCitedAtTheRowItRestsOn) {
  testing::DiscoverHistory history;
  auto db = history.store().connection();
  ASSERT_TRUE(db);
  const auto kickoff = history.recording("kickoff").id;
  // Adds a Chinese row to an otherwise English recording; its stable id k5 is what the citation
  // has to name in the end.
  fixture::exec(**db,
                "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, lang, "
                "text) VALUES(?1, 10, 'k5', 'system', 18000, 23000, 1741002018, 'Priya', 'zh', ?2)",
                kickoff, "供应商的报价要在周五之前发给托马斯。");
  const auto run = fixture::insert_run(**db, "供应商的报价什么时候发给托马斯？", "all", "[]", "answered");
  // Same key and same chunk at positions 0 and 1, which makes k3 and k5 one passage. The expected
  // row is the second one, so taking the first row of a passage would fail the test.
  fixture::add_evidence(**db, run, "E1", "chunk-k", 0, kickoff, "k3");
  fixture::add_evidence(**db, run, "E1", "chunk-k", 1, kickoff, "k5");
  // Stored as the branch's reason and expected back word for word, not replaced by a text made up
  // from the status.
  const std::string unjudged = "Evidence was found but could not be judged.";
  fixture::exec(**db,
                "INSERT INTO research_branches(run_id, branch_index, label, queries, status, status_reason, rounds, "
                "answer_from, coverage, evidence_assessment) VALUES(?1, 0, '报价', '[]', 'partial', ?2, 1, "
                "'passage', 'one', '{}')",
                run, unjudged);
  fixture::exec(**db, "INSERT INTO research_branch_evidence(run_id, branch_index, evidence_key) VALUES(?1, 0, 'E1')",
                run);
  // The sentence is not a literal part of the row: it leaves out a few characters, so a plain
  // substring search finds nothing. What they share is runs such as 周五之前发给托马斯, and with no spaces
  // to split at, the match has to work on pieces of the text.
  fixture::exec(**db,
                "INSERT INTO research_answer_sentences(run_id, position, text, evidence_keys, supported, bullet) "
                "VALUES(?1, 0, '供应商报价周五之前发给托马斯。', '[\"E1\"]', 1, 0)",
                run);

  auto read = read_run_view(**db, run);
  ASSERT_TRUE(read) << read.error();
  const RunView& view = *read;
  ASSERT_EQ(view.citations.size(), 1u) << view.serialize();
  EXPECT_EQ(view.citations.front().stable_id, "k5");
  ASSERT_EQ(view.branches.size(), 1u);
  EXPECT_EQ(view.branches[0].status, BranchStatus::partial);
  EXPECT_EQ(view.branches[0].reason, unjudged);
}

// Each part stores something incomplete or contradictory and expects a readable view with a
// cautious value in its place. Of the reads here, just the one for a run that does not exist is an
// error.
TEST(RunView, ReadingEdgeCases) {
  testing::DiscoverHistory history;
  auto db = history.store().connection();
  ASSERT_TRUE(db);
  EXPECT_EQ(read_run_view(**db, 999).error().text(), "That Discover run no longer exists.");

  const auto a = history.recording("kickoff").id, b = history.recording("budget").id,
             c = history.recording("supplier").id;
  // The capital letter makes this an unknown state, which is read as failed with failure kind
  // "other", although a word so close to a valid one might be expected to pass.
  const auto bare = fixture::insert_run(**db, "Anything?", "all", "[]", "Answered");
  auto view = read_run_view(**db, bare);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->state, RunState::failed);  // state words are exact
  EXPECT_EQ(view->scope, std::nullopt);
  EXPECT_EQ(view->evidence_sufficiency, EvidenceSufficiency::pending);
  // Compares the exact text of a nearly empty run, which fixes the order of the members and that
  // missing values are written as null or [] and not left out.
  EXPECT_EQ(
      view->serialize(),
      R"({"selected_context":null,"id":)" + std::to_string(bare) +
          R"(,"question":"Anything?","parent_run_id":null,"resolved_question":null,"state":"failed",)"
          R"("detail":null,"failure":"other","branches":[],"evidence_sufficiency":"pending","sentences":[],"citations":[],)"
          R"("model_passes":0,"answered":null,"controller_action":null,"clarification":null,)"
          R"("controller_steps":[],"scope":null,"scope_kind":"all","scope_session_ids":[],"scope_started_at":null})");

  // The scope's recordings are stored as a JSON list in a text column, so it is put together by
  // hand here.
  const auto three = fixture::insert_run(
      **db, "Q", "sessions",
      "[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "]", "planning");
  // Two unreadable values beside a good one: the unknown action becomes no action, and the broken
  // choices become an empty list while the prompt alone keeps the clarification.
  fixture::exec(**db,
                "UPDATE research_runs SET controller_action = 'maybe', clarification_prompt = 'Which?', "
                "clarification_choices = 'bad' WHERE id = ?1",
                three);
  view = read_run_view(**db, three);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->scope, "3 recordings");
  EXPECT_EQ(view->scope_started_at, std::nullopt);
  EXPECT_EQ(view->controller_action, std::nullopt);
  ASSERT_TRUE(view->clarification);
  EXPECT_TRUE(view->clarification->choices.empty());

  // Branches whose evidence is gone, and stored assessments the evidence no longer bears out.
  const auto gone = fixture::insert_run(**db, "Q", "about", "[-5]", "answered");
  // The evidence is attached while its recording still exists; the recording is deleted further
  // down, once the branches point at E1.
  fixture::add_evidence(**db, gone, "E1", "chunk", 0, c, "s1");
  // Index 0 has no assessment and gets one from its status, index 1 claims decisive evidence,
  // index 2 claims there is none. Once E1 is gone, the first two both come out as unresolved,
  // while the third needs no evidence to hold and is kept.
  for (auto [index, status, assessment] :
       {std::tuple{0, "supported", "{}"},
        std::tuple{1, "supported", R"({"availability":"decisive","sufficiency":"sufficient"})"},
        std::tuple{2, "pending", R"({"availability":"absent","sufficiency":"insufficient"})"}}) {
    fixture::exec(
        **db,
        "INSERT INTO research_branches(run_id, branch_index, label, queries, status, evidence_assessment) "
        "VALUES(?1, ?2, 'b', '[]', ?3, ?4)",
        gone, index, std::string(status), std::string(assessment));
    fixture::exec(
        **db, "INSERT INTO research_branch_evidence(run_id, branch_index, evidence_key) VALUES(?1, ?2, 'E1')",
        gone, index);
  }
  // Has to follow the inserts above: the case is a run whose evidence was there when it was saved
  // and vanished later.
  fixture::exec(**db, "DELETE FROM sessions WHERE id = ?1", c);
  view = read_run_view(**db, gone);
  ASSERT_TRUE(view) << view.error();
  // No recording has the id -5, so there is no title to show and the text falls back to a neutral
  // wording.
  EXPECT_EQ(view->scope, "one recording \u2014 read in full");
  for (const auto& branch : view->branches) EXPECT_TRUE(branch.evidence.empty());
  EXPECT_EQ(view->branches[0].evidence_availability, EvidenceAvailability::unresolved);
  EXPECT_EQ(view->branches[0].evidence_sufficiency, EvidenceSufficiency::undetermined);
  EXPECT_EQ(view->branches[1].evidence_availability, EvidenceAvailability::unresolved);
  EXPECT_EQ(view->branches[2].evidence_availability, EvidenceAvailability::absent);
  EXPECT_EQ(view->branches[2].evidence_sufficiency, EvidenceSufficiency::insufficient);
}

// The verdict of the run is not an average and not simply the worst branch: one sufficient branch
// beside an open one already makes the run partial.
TEST(RunView, RunSufficiencyFromBranches) {
  using S = EvidenceSufficiency;
  struct Case {
    std::vector<S> branches;
    S run;
  };
  // A conflict wins over a sufficient branch. Without any sufficient branch, an open verdict wins
  // over a negative one: undetermined with insufficient gives undetermined, pending with
  // insufficient gives pending. Insufficient needs the branches to agree, and a run without
  // branches is pending.
  const Case cases[] = {
      {{}, S::pending},
      {{S::sufficient, S::conflicting}, S::conflicting},
      {{S::sufficient, S::sufficient}, S::sufficient},
      {{S::sufficient, S::undetermined}, S::partial},
      {{S::undetermined, S::insufficient}, S::undetermined},
      {{S::insufficient, S::insufficient}, S::insufficient},
      {{S::insufficient, S::pending}, S::pending},
  };
  for (const auto& c : cases) EXPECT_EQ(aggregate_sufficiency(c.branches), c.run);
}

TEST(RunView, SmallReaders) {
  // Blanks and case are forgiven for an action, unlike for the state words of a run, where
  // "Answered" is refused.
  EXPECT_EQ(parse_controller_action(" Retrieve\n"), ControllerAction::retrieve);
  EXPECT_EQ(parse_controller_action(""), std::nullopt);
  // Blanks around and inside the list are fine, but the whole text must be one list of integers:
  // trailing text, a fraction or a quoted number refuses it entirely, and no ids are salvaged.
  EXPECT_EQ(parse_id_list_json(" [1, -2, 3] "), (std::vector<std::int64_t>{1, -2, 3}));
  EXPECT_FALSE(parse_id_list_json("[1] 2"));
  EXPECT_FALSE(parse_id_list_json("[1.5]"));
  EXPECT_FALSE(parse_id_list_json("[\"1\"]"));
  // The second choice has no recordings, which must be written as [] so that it can be read back;
  // the last check shows that a choice lacking the member is not accepted.
  const std::vector<ClarificationChoice> choices{{"C1", "Kickoff", {1, 2}}, {"C2", "Budget", {}}};
  EXPECT_EQ(
      write_clarification_choices(choices),
      R"([{"id":"C1","label":"Kickoff","session_ids":[1,2]},{"id":"C2","label":"Budget","session_ids":[]}])");
  EXPECT_EQ(read_clarification_choices(write_clarification_choices(choices)), choices);
  EXPECT_TRUE(read_clarification_choices(R"([{"id":"C1","label":"x"}])").empty());
}

}  // namespace
}  // namespace corvalune::discover
