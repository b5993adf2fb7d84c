// The research pipeline and the continuation of an exhausted run over the kit's history with the
// scripted stage model and a scripted search worker: one run of each ending (answer, abstain, exhausted)
// through run_to_completion, each read back from the store file after reopening; an exhausted
// run continued from its saved evidence that then answers; the re-checks of a resume; cancelling; the
// summary-request words; and nothing of the meetings or the question on standard error but the titles
// on the branch diagnostic.

#include "discover/research_pipeline.h"
#include "discover/run/run_texts.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/run/branch_record.h"
#include "discover/controller/controller_gates.h"
#include "discover/run/evidence.h"
#include "discover/run_fixture.h"
#include "discover/run/summary_request.h"
#include "discover/controller/controller_resume.h"
#include "discover/retrieval_fixture.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::hit;
using testing::ScriptedStageModel;

constexpr std::string_view kBudgetQuestion = "What is the ingredient budget now?";

class PipelineRuns : public ::testing::Test, public fixture::RetrievalHistory {
 protected:
  RunContext start(std::string_view question) {
    RunContext run = history().new_run(question);
    run.question = std::string(question);
    run.now = 1743100000;
    testing::attach(run, model);
    return run;
  }

  // The whole run as a worker runs it: the pipeline inside run_to_completion.
  Result<RunView> research(RunContext& run, RunMemory& memory) {
    const ResearchStages stages = research_stages();
    return run_to_completion(
        run, memory, [&] { return stages.pipeline(run, memory, sink()); }, sink());
  }

  ProgressSink sink() {
    return [this](RunState state, const std::string&) { states.push_back(state); };
  }

  // The run as a restarted process reads it.
  RunView stored(std::int64_t run_id) {
    history().reopen();
    auto view = load_run_view(history().store(), run_id);
    EXPECT_TRUE(view) << view.error();
    return view ? *view : RunView{};
  }

  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
  std::vector<RunState> states;
};


// Each ending through the whole pipeline, read back from the store file after a restart.
TEST_F(PipelineRuns, EachEndingIsStoredAsTheRunEnded) {
  struct Case {
    std::string name;
    std::string question;
    std::vector<std::pair<std::string, std::string>> replies;
    RunState state;
    std::optional<std::string> detail;
    std::optional<ControllerAction> action;
  };
  const std::vector<Case> cases = {
      {"answer (a branch answered from the recording itself)",
       "When was the budget check-in?",
       testing::kit::budget_check_in_replies(),
       RunState::answered,
       std::nullopt,
       ControllerAction::answer},
      {"abstain",
       std::string(kBudgetQuestion),
       {{"controller", R"({"action":"abstain"})"}},
       RunState::answered,
       std::nullopt,
       ControllerAction::abstain},
      // The limit reached while the checks of the evidence got no reply is the model's failure.
      {"the same invalid action twice, with the checks unanswered",
       std::string(kBudgetQuestion),
       {{"controller", R"({"action":"answer"})"}},
       RunState::failed,
       std::string(kNoModelReplyDetail),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<ScriptedStageModel>();
    for (const auto& [label, text] : c.replies) model->reply(label, text);
    RunContext run = start(c.question);
    RunMemory memory;
    auto view = research(run, memory);
    ASSERT_TRUE(view) << view.error();
    const RunView back = stored(run.run_id);
    std::string asked;
    for (const auto& label : model->labels()) asked += label + " ";
    EXPECT_EQ(back.state, c.state) << to_text(back.state) << " " << back.detail.value_or("") << " after " << asked;
    EXPECT_EQ(back.detail, c.detail);
    EXPECT_EQ(back.controller_action, c.action);
    if (c.action == ControllerAction::abstain) {
      EXPECT_EQ(back.answered, std::optional<std::string>("REFUSED"));
      ASSERT_EQ(back.sentences.size(), 1u);
    }
    if (c.action == ControllerAction::answer) {
      ASSERT_FALSE(back.sentences.empty());
      EXPECT_NE(back.sentences[0].text.find("10 March 2025"), std::string::npos) << back.sentences[0].text;
      EXPECT_FALSE(back.citations.empty());
    }
  }
}

TEST_F(PipelineRuns, CancelledDuringPlanningSearchesNothing) {
  RunContext run = start(kBudgetQuestion);
  model->add({"plan", StageOutcome::reply("{}"), [&] { run.cancel_flag->store(true); }});
  RunMemory memory;
  auto view = research(run, memory);
  ASSERT_TRUE(view) << view.error();
  const RunView back = stored(run.run_id);
  EXPECT_EQ(back.state, RunState::cancelled);
  EXPECT_EQ(back.detail, std::optional<std::string>("Cancelled"));
  const auto& searches = worker().requests();
  EXPECT_TRUE(std::none_of(searches.begin(), searches.end(),
                           [](const auto& r) { return r.kind == testing::ScriptedWorker::Kind::search; }));
}

TEST_F(PipelineRuns, AStageFailureFailsTheRunWithItsText) {
  RunContext run = start(kBudgetQuestion);
  model->reply("controller", R"({"action":"abstain"})");
  PipelineServices services;
  services.check_model_ready = [](RunContext&, RunState) -> Result<void> {
    return fail(uncoded, std::string("The model could not be loaded."));
  };
  RunMemory memory;
  const ResearchStages stages = research_stages(services);
  auto view = run_to_completion(run, memory, [&] { return stages.pipeline(run, memory, sink()); }, sink());
  ASSERT_TRUE(view) << view.error();
  const RunView back = stored(run.run_id);
  EXPECT_EQ(back.state, RunState::failed);
  EXPECT_EQ(back.detail, std::optional<std::string>("The model could not be loaded."));
  EXPECT_TRUE(model->labels().empty());
}

// Nothing of the question, the meetings' speakers or lines reaches standard error; the branch's label and
// the meetings' titles only on the branch diagnostic, which lists where a branch's passages came from.
TEST_F(PipelineRuns, StandardErrorHoldsCountsAndIdsOnly) {
  worker().on_search("ingredient budget", {hit("chunk-b1"), hit("chunk-b2")});
  RunContext run = start(kBudgetQuestion);
  model->reply("controller", R"({"action":"abstain"})");
  RunMemory memory;
  ::testing::internal::CaptureStderr();
  auto view = research(run, memory);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(view) << view.error();
  for (std::string_view secret : {"ingredient", "budget", "Priya", "Tomás", "saffron", "52k"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in:\n" << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" passages from ") != std::string::npos) continue;
    EXPECT_EQ(line.find("Budget check-in"), std::string::npos) << line;
  }
}

// A first attempt's saved state: one branch supported by the budget check-in's first line (E1), the run
// left exhausted after three controller steps and reopened by the continue command.
class ResumeRuns : public PipelineRuns {
 protected:
  std::int64_t save_exhausted_attempt(BranchStatus status = BranchStatus::supported, bool from_recording = true) {
    RunContext first = start(kBudgetQuestion);
    ResearchBranch branch = fixture::make_branch("ingredient budget", {"ingredient budget"});
    branch.answer_from_recording = from_recording;
    branch.requirement = "the current ingredient budget";
    first.branches.push_back(branch);
    EXPECT_TRUE(insert_branches(first));
    auto key = EvidenceIndex::admit(first, history().passage("budget", {"b1"}));
    EXPECT_TRUE(key && *key) << (key ? "" : key.error().text());
    first.branches[0].evidence_keys = {**key};
    first.branches[0].status = status;
    EXPECT_TRUE(save_branch(first, 0));
    for (std::uint64_t step = 1; step <= 3; ++step)
      EXPECT_TRUE(save_controller_step(first, step, step == 3 ? "exhausted" : "retrieve", 0, std::nullopt,
                                       std::nullopt, {}, {}));
    EXPECT_TRUE(set_run_state(first, RunState::exhausted, kReasoningLimitDetail));
    // The continue command reopens the row with a fresh budget.
    auto db = history().store().connection();
    EXPECT_TRUE(db);
    fixture::exec(**db, "UPDATE research_runs SET state = 'controlling', model_passes = 0 WHERE id = ?1",
                  first.run_id);
    return first.run_id;
  }

  RunContext continued(std::int64_t run_id) {
    RunContext run;
    run.run_id = run_id;
    run.store = &history().store();
    run.question = std::string(kBudgetQuestion);
    run.now = 1743100000;
    testing::attach(run, model);
    return run;
  }

  Result<RunView> continue_run(RunContext& run, RunMemory& memory) {
    const ResearchStages stages = research_stages();
    return run_to_completion(run, memory, [&] { return stages.resume(run, memory, sink()); }, sink());
  }
};

TEST_F(ResumeRuns, AnExhaustedRunContinuesFromItsSavedEvidenceAndAnswers) {
  const std::int64_t id = save_exhausted_attempt();
  history().reopen();
  model->reply("controller", R"({"action":"answer"})");
  model->reply("synthesis", "The ingredient budget is now 52k [E1].");
  RunContext run = continued(id);
  RunMemory memory;
  auto view = continue_run(run, memory);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(run.controller.step_offset, 3u);
  EXPECT_EQ(run.evidence.next_number(), 2u);
  const RunView back = stored(id);
  EXPECT_EQ(back.state, RunState::answered) << back.detail.value_or("");
  EXPECT_EQ(back.controller_action, ControllerAction::answer);
  ASSERT_FALSE(back.sentences.empty());
  EXPECT_NE(back.sentences[0].text.find("52k"), std::string::npos) << back.sentences[0].text;
  // The continued steps come after the saved ones, which stay.
  ASSERT_GE(back.controller_steps.size(), 4u);
  EXPECT_EQ(back.controller_steps[2].action, "exhausted");
  EXPECT_GT(back.controller_steps.back().step, 3);
}

TEST_F(ResumeRuns, WithoutSavedBranchesTheResumeChangesNothing) {
  RunContext run = start(kBudgetQuestion);
  run.question = "untouched";
  EXPECT_EQ(resume_controller(run), Result<void>(fail(uncoded, std::string(kNoSavedPlan))));
  EXPECT_TRUE(run.branches.empty());
  EXPECT_EQ(run.question, "untouched");
}

TEST_F(ResumeRuns, EvidenceNoLongerInTheTranscriptLeavesTheBranchPartial) {
  const std::int64_t id = save_exhausted_attempt();
  {
    auto db = history().store().connection();
    ASSERT_TRUE(db);
    fixture::exec(**db, "DELETE FROM utterances WHERE stable_id = 'b1'");
  }
  RunContext run = continued(id);
  ASSERT_TRUE(resume_controller(run));
  ASSERT_EQ(run.branches.size(), 1u);
  EXPECT_EQ(run.branches[0].status, BranchStatus::partial);
  EXPECT_EQ(run.branches[0].status_reason, std::optional<std::string>(std::string(kEvidenceGone)));
  EXPECT_TRUE(run.branches[0].evidence_keys.empty());
  EXPECT_TRUE(run.controller.continued);
  EXPECT_FALSE(run.controller.repeated_invalid_action);  // the last saved step had no such need
}

TEST_F(ResumeRuns, ASupportedSpanBranchWithoutACheckedSpanNeedsFinalVerification) {
  const std::int64_t id = save_exhausted_attempt(BranchStatus::supported, /*from_recording=*/false);
  RunContext run = continued(id);
  ASSERT_TRUE(resume_controller(run));
  EXPECT_EQ(run.branches[0].status, BranchStatus::partial);
  EXPECT_EQ(run.branches[0].status_reason, std::optional<std::string>(std::string(kAtomicUnverified)));
  EXPECT_EQ(run.branches[0].evidence_keys, std::vector<std::string>{"E1"});
}

TEST(SummaryRequest, OnlySummaryAndFillerWords) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"summarize this meeting", true},
      {"Summarize this meeting", false},  // a capitalised word matches neither list
      {"What were the key decisions?", false},
      {"what were the key decisions?", true},
      {"итоги встречи", true},
      {"what is the budget", false},
      {"the meeting", false},  // no summary word
      {"", false},
      {"results, please!", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_summary_request(text), expected) << text;
}

}  // namespace
}  // namespace corvalune::discover
