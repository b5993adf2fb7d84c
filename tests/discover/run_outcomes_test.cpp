// Each way a question ends, through the two commands the Chats page calls: start_discover registers the
// run and its worker carries it through the research pipeline (the scripted stage model over the kit's
// history and its scripted search worker), and discover_run reads where it ended. The ends: a cited
// answer, a clarification between two recordings, an abstention, the reasoning limit, and an abstention
// whose report is the notice of a question period that no recording falls in.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover/discover_commands_fixture.h"
#include "discover/retrieval_fixture.h"
#include "discover/run/run_texts.h"
#include "discover/run/run_view.h"
#include "language_model/texts.h"
#include "support/discover_kit.h"

namespace corvalune::discover::outcome_tests {
namespace {

using Json = nlohmann::json;
using testing::hit;
using testing::ScriptedStageModel;
using StageOutcome = discover::StageOutcome;

class RunOutcomes : public ::testing::Test, public fixture::RetrievalHistory {
 protected:
  // The question asked as the page asks it; the run as discover_run reads it once its worker is done.
  RunView ask(const std::string& question) {
    RunView started;
    RunView ended = commands_.ask(question, std::chrono::seconds(30), &started);
    EXPECT_EQ(started.state, RunState::planning);
    return ended;
  }

  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
  commands_fixture::DiscoverCommands commands_{history().store(), [this] { return model; }};
};

TEST_F(RunOutcomes, EachEndThroughStartAndRead) {
  struct Case {
    std::string name;
    std::string question;
    std::vector<std::pair<std::string, std::string>> replies;
    RunState state;
    std::optional<ControllerAction> action = {};
    std::optional<std::string> detail = {};
    // The answer's (or the report's) first line contains this.
    std::optional<std::string> first_line = {};
    std::size_t choices = 0;
  };
  const std::vector<Case> cases = {
      {"answer",
       "When was the budget check-in?",
       testing::kit::budget_check_in_replies(),
       RunState::answered,
       ControllerAction::answer,
       std::nullopt,
       "10 March 2025"},
      // Two review meetings match the question's words: the user is asked which one was meant.
      {"clarify",
       "What did we decide in the review meeting?",
       {{"controller-reference", R"({"scope":"ambiguous","prompt":""})"},
        {"controller-scope",
         R"({"scope":"ambiguous","prompt":"Which review meeting do you mean?","recordings":["R1","R2"]})"}},
       RunState::clarifying,
       ControllerAction::clarify,
       std::string(kChooseRecordingDetail),
       std::nullopt,
       2},
      // Every other stage fails (unscripted) and fails open; the controller's abstention is reported
      // as the evidence limit, never as an answer.
      {"abstain",
       "What is the ingredient budget now?",
       {{"controller", R"({"action":"abstain"})"}},
       RunState::answered,
       ControllerAction::abstain,
       std::nullopt,
       "This search could not establish the answer from the passages checked."},
      // The same invalid action twice reaches the limit, but the checks that were to judge the evidence
      // got no reply: the run says the model failed it, not that it reasoned up to its limit.
      {"the same invalid action twice, with the checks unanswered",
       "What is the ingredient budget now?",
       {{"controller", R"({"action":"answer"})"}},
       RunState::failed,
       std::nullopt,
       std::string(kNoModelReplyDetail)},
      // Every passage found lies outside the question's period: the report is the period's notice.
      {"abstain with the period's notice",
       "What was the ingredient budget between 2025-02-03 and 2025-02-14?",
       {{"plan",
         R"({"question":"What was the ingredient budget between 2025-02-03 and 2025-02-14?","branches":[{"label":"ingredient budget","queries":["ingredient budget"],"requirement":"The ingredient budget.","answer_from":"passage","coverage":"one"}]})"},
        {"contract",
         R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"one","claim_act":"quantity_or_attribute","claim_template":"The ingredient budget is [ANSWER]","answer_kind":"price","subject_anchor":"ingredient budget","timeframe":"none"}]})"},
        {"contract-timeframe",
         R"({"span":"between 2025-02-03 and 2025-02-14","kind":"range","value":"2025-02-03..2025-02-14"})"}},
       RunState::answered,
       ControllerAction::abstain,
       std::nullopt,
       "No recording between 2025-02-03 and 2025-02-14 covers this subject."},
  };
  worker().on_search("ingredient budget", {hit("chunk-b1"), hit("chunk-b2")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<ScriptedStageModel>();
    for (const auto& [label, text] : c.replies) model->reply(label, text);
    const RunView ended = ask(c.question);
    std::string asked;
    for (const auto& label : model->labels()) asked += label + " ";
    EXPECT_EQ(ended.state, c.state) << to_text(ended.state) << " " << ended.detail.value_or("") << " after " << asked;
    EXPECT_EQ(ended.controller_action, c.action);
    EXPECT_EQ(ended.detail, c.detail);
    if (c.action == ControllerAction::abstain) {
      EXPECT_EQ(ended.answered, std::optional<std::string>("REFUSED"));
    }
    if (c.first_line) {
      ASSERT_FALSE(ended.sentences.empty());
      EXPECT_NE(ended.sentences[0].text.find(*c.first_line), std::string::npos) << ended.sentences[0].text;
    }
    if (c.action == ControllerAction::answer) {
      EXPECT_FALSE(ended.citations.empty());
    }
    EXPECT_EQ(ended.clarification ? ended.clarification->choices.size() : 0u, c.choices);
  }
}

// A run its model failed reads failed with the kind `model` in the view the page reads, whatever the
// words of its detail; the page offers the model's settings by that kind.
TEST_F(RunOutcomes, ARunItsModelFailedCarriesTheModelKind) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"the model stopped answering",
       [&] {
         model->add({.label = "plan",
                     .outcome = StageOutcome::stopped(StageOutcome::Kind::failed,
                                                      std::string(language_model::kRuntimeStoppedText))});
       },
       std::string(language_model::kRuntimeStoppedText)},
      {"no stage got a reply", [] {}, std::string(kNoModelReplyDetail)},
      {"no model at all", [&] { model = nullptr; }, "The language model is not available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<ScriptedStageModel>();
    c.script();
    const RunView ended = ask("What is the ingredient budget now?");
    EXPECT_EQ(ended.state, RunState::failed) << to_text(ended.state);
    EXPECT_EQ(ended.detail, c.detail);
    EXPECT_EQ(ended.failure, RunFailure::model);
    // The page is never told of a reasoning limit the run then takes back.
    const auto sent = commands_.sent_states();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "exhausted"), 0) << ::testing::PrintToString(sent);
  }
  // A run that ends otherwise carries no failure kind.
  model = std::make_shared<ScriptedStageModel>();
  model->reply("controller", R"({"action":"abstain"})");
  EXPECT_EQ(ask("What is the ingredient budget now?").failure, std::nullopt);
}

}  // namespace
}  // namespace corvalune::discover::outcome_tests
