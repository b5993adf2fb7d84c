// Stages a question reaches only on some paths, carried through the commands the Chats page calls
// (start_discover, then discover_run once the worker is done) with the scripted stage model over the
// kit's history: the dialogue around a short passage that a price answer is reviewed with, the evidence a
// briefing branch is saved with, and the switches as each run reads them from the application's
// environment.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "discover/discover_commands_fixture.h"
#include "discover/retrieval_fixture.h"
#include "discover/run/run_view.h"
#include "support/discover_kit.h"
#include "support/store_fixture.h"

namespace corvalune::discover::run_path_tests {
namespace {

using testing::hit;
using testing::ScriptedStageModel;

class RunPaths : public ::testing::Test, public fixture::RetrievalHistory {
 protected:
  RunView ask(const std::string& question) { return commands_.ask(question, std::chrono::seconds(30)); }

  // The users of the requests made under `label`.
  std::vector<std::string> asked(std::string_view label) const {
    std::vector<std::string> out;
    for (const auto& request : model->requests()) {
      if (request.label == label) out.push_back(request.request.user);
    }
    return out;
  }

  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
  commands_fixture::DiscoverCommands commands_{history().store(), [this] { return model; }};
};

// Search finds only the budget check-in's first line. Its price is reviewed with the two lines after it
// as well, loaded from the transcript and kept as evidence of the run; the extraction is shown them.
TEST_F(RunPaths, APriceFromAShortPassageIsReviewedWithTheDialogueAroundIt) {
  spoken({"ingredient", "budget"});
  worker().on_search("ingredient budget", {hit("chunk-b1")});
  model->reply("plan",
               R"({"question":"What is the ingredient budget now?","branches":[{"label":"ingredient budget","queries":["ingredient budget"],"requirement":"The current ingredient budget.","answer_from":"passage","coverage":"one"}]})");
  model->reply("contract",
               R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"one","claim_act":"quantity_or_attribute","claim_template":"The ingredient budget is [ANSWER]","answer_kind":"price","subject_anchor":"ingredient budget","timeframe":"none"}]})");
  model->reply("qualify", R"({"status":"supported","evidence":["E1"],"reason":"It states the budget."})");
  model->reply("verify",
               R"({"verdict":"MATCH","required_kind":"price","quote_kind":"price","quote":"the ingredient budget is now 52k","reason":"r"})");
  model->reply("controller", R"({"action":"abstain"})");
  const RunView ended = ask("What is the ingredient budget now?");
  EXPECT_NE(ended.state, RunState::failed) << ended.detail.value_or("");

  const auto verify = asked("verify");
  ASSERT_FALSE(verify.empty());
  EXPECT_NE(verify[0].find("Prices went up, so the ingredient budget is now 52k"), std::string::npos) << verify[0];
  EXPECT_NE(verify[0].find("Fine, no saffron. 52k it is."), std::string::npos) << verify[0];
  // The excerpt around b1 is the run's evidence under a chunk of its own.
  const std::string excerpt = "\tdialogue:" + std::to_string(id("budget")) + ":b1";
  EXPECT_EQ(testing::query_text(history().store(),
                                "SELECT group_concat(stable_id, ',') FROM (SELECT stable_id FROM research_evidence "
                                "WHERE run_id = " + std::to_string(ended.id) + " AND chunk_id = '" + excerpt +
                                    "' ORDER BY row_position)"),
            std::optional<std::string>("b1,b2,b3"));
}

// The multi-recording map is chosen by CORVALUNE_DISCOVER_MAP_REDUCE as each run finds it in the
// application's environment, not as it was when the application started: "all" sends an overview of one
// recording to the map, "0" keeps the next run's overview off it, and unset (on) maps only more than six
// recordings. An overview kept off the map gathers its recording's passages as any briefing branch does;
// the branch's diagnostic names the branch and each recording with the route its passages came by.
TEST_F(RunPaths, TheMapSwitchIsReadByEachRun) {
  spoken({"ingredient", "budget"});
  worker().on_search("ingredient budget", {hit("chunk-b1"), hit("chunk-b2")});
  const auto script = [&] {
    model = std::make_shared<ScriptedStageModel>();
    model->reply("plan",
                 R"({"question":"Give me an overview of the budget talks.","branches":[{"label":"budget talks overview","queries":["ingredient budget"],"requirement":"An overview of the budget talks.","answer_from":"passage","coverage":"all"}]})");
    model->reply("contract",
                 R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"all","claim_act":"overview_or_summary","claim_template":"[ANSWER] sums up the budget talks","answer_kind":"other","subject_anchor":"budget","timeframe":"none"}]})");
    model->reply("controller", R"({"action":"abstain"})");
  };
  struct Case {
    const char* value;
    bool nominated, mapped;
  };
  for (const Case c : {Case{"all", true, true}, Case{"0", false, false}, Case{" ALL ", true, true},
                       Case{nullptr, true, false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    commands_.environment().set("CORVALUNE_DISCOVER_MAP_REDUCE",
                                c.value ? base::Variable(c.value) : base::Variable());
    script();
    ::testing::internal::CaptureStderr();
    const RunView ended = ask("Give me an overview of the budget talks.");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(ended.state, RunState::failed) << ended.detail.value_or("");
    EXPECT_EQ(!asked("qualify-map-overview").empty(), c.mapped) << err;
    // A nominated overview's line names the branch and its queries.
    EXPECT_EQ(err.find("[corvalune] Discover branch \"budget talks overview\": briefing route nominated 1 "
                       "recordings from queries [\"ingredient budget\"]\n") != std::string::npos,
              c.nominated)
        << err;
    if (c.mapped) {
      EXPECT_NE(err.find("[corvalune] Discover branch \"budget talks overview\": map-reduce over 1 recordings\n"),
                std::string::npos)
          << err;
    } else {
      EXPECT_NE(err.find("[corvalune] Discover branch \"budget talks overview\": 3 passages from Budget check-in "
                         "(lexical), Budget check-in (recording)\n"),
                std::string::npos)
          << err;
    }
  }
}

// A briefing branch decided by its overview rows is saved with the keys of its rows: the stored run holds
// them in research_branch_evidence, and discover_run answers them as the branch's evidence.
TEST_F(RunPaths, ABriefingBranchIsSavedWithItsEvidence) {
  spoken({"ingredient", "budget"});
  worker().on_search("ingredient budget", {hit("chunk-b1"), hit("chunk-b2")});
  model->reply(
      "plan",
      R"({"question":"Give me an overview of the budget talks.","branches":[{"label":"budget talks overview","queries":["ingredient budget"],"requirement":"An overview of the budget talks.","answer_from":"passage","coverage":"all"}]})");
  model->reply(
      "contract",
      R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"all","claim_act":"overview_or_summary","claim_template":"[ANSWER] sums up the budget talks","answer_kind":"other","timeframe":"none"}]})");
  model->reply("qualify-overview-row", R"({"decision":"KEEP","span_id":"S1","reason":"a budget decision"})");
  model->reply(
      "confirm-overview-row",
      R"({"decision":"KEEP","span_id":"S1","membership":"member","evidence_claim":"The budget changed.","reason":"a decision"})");
  // The answer is not scripted: the run ends at writing it, after the branch was decided and saved.
  const RunView ended = ask("Give me an overview of the budget talks.");
  ASSERT_FALSE(asked("confirm-overview-row").empty());
  ASSERT_FALSE(asked("synthesis").empty());

  const auto stored =
      testing::query_text(history().store(),
                          "SELECT group_concat(evidence_key, ',') FROM (SELECT evidence_key FROM "
                          "research_branch_evidence WHERE run_id = " +
                              std::to_string(ended.id) + " AND branch_index = 0 ORDER BY evidence_key)");
  EXPECT_EQ(stored, std::optional<std::string>("E1,E2,E3")) << "the branch's evidence as stored";
  ASSERT_EQ(ended.branches.size(), 1u);
  EXPECT_EQ(ended.branches[0].evidence, (std::vector<std::string>{"E1", "E2", "E3"}));
  EXPECT_EQ(ended.branches[0].status, BranchStatus::supported);
}

// Switches are read where they are used, as the application's environment stands then: the planner asks
// for the question's timeframe unless CORVALUNE_DISCOVER_TIMEFRAME_PASS is off when the run plans, so
// turning it off and on again between two questions, without a restart, changes what the next run asks.
TEST_F(RunPaths, ASwitchIsReadByEachRun) {
  spoken({"ingredient", "budget"});
  worker().on_search("ingredient budget", {hit("chunk-b1")});
  struct Case {
    std::optional<std::string> value;
    bool asked_timeframe;
  };
  for (const Case& c : {Case{" OFF ", false}, Case{std::nullopt, true}, Case{"false", false}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    commands_.environment().set("CORVALUNE_DISCOVER_TIMEFRAME_PASS", c.value);
    model = std::make_shared<ScriptedStageModel>();
    model->reply(
        "plan",
        R"({"question":"What is the ingredient budget now?","branches":[{"label":"ingredient budget","queries":["ingredient budget"],"requirement":"The current ingredient budget.","answer_from":"passage","coverage":"one"}]})");
    model->reply("controller", R"({"action":"abstain"})");
    const RunView ended = ask("What is the ingredient budget now?");
    EXPECT_NE(ended.state, RunState::failed) << ended.detail.value_or("");
    EXPECT_EQ(!asked("contract-timeframe").empty(), c.asked_timeframe);
  }
}

}  // namespace
}  // namespace corvalune::discover::run_path_tests
