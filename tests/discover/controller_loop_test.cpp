// The bounded controller over the kit's history with the scripted model: runs that end in answer,
// clarify, abstain and exhaustion within their budgets, their steps read back after a restart, and
// hostile replies the host refuses while the loop still ends within its bounds.

#include "discover/controller/controller_loop.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discover/run/branch_record.h"
#include "discover/run/model_call.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "discover/run/saved_readers.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;
using End = ControllerOutcome::Kind;

// The stderr test searches for "ingredient" and "budget", which both occur in this question, so
// changing the wording here changes what that test can catch.
constexpr std::string_view kBudgetQuestion = "What is the ingredient budget now?";

// A saved step cut down to what the tests compare. The defaulted equality lets a whole history be
// checked with one vector comparison, and the optional need keeps "saved without a need" distinct
// from an empty text.
struct StepRow {
  std::uint64_t step = 0;
  std::string action;
  std::optional<std::string> need;
  bool operator==(const StepRow&) const = default;
};

// One run with a single open branch, B1, over its own history, with stubs for the services the
// controller calls. The stubs hold a pointer to the fixture, so it must outlive the run; each test
// keeps it as a local for that reason.
struct LoopFixture {
  LoopFixture() : run(history.new_run(kBudgetQuestion)) {
    run.question = std::string(kBudgetQuestion);
    model = std::make_shared<ScriptedStageModel>();
    // The model is shared with the run, so a test can go on scripting replies and read the
    // requests afterwards.
    testing::attach(run, model);
    ResearchBranch budget;
    budget.label = "ingredient budget";
    budget.requirement = "the current ingredient budget";
    run.branches.push_back(budget);
    EXPECT_TRUE(insert_branches(run));
    // One candidate list for the one branch, both at index 0. A test that adds a branch to the run
    // has to grow this list as well.
    candidates.resize(1);
  }

  // Builds a fresh set of services on each call, so a test can replace one of them before calling
  // run_controller itself. The stubs record or steer through the fixture's fields and otherwise
  // let the keys pass.
  ControllerServices services() {
    ControllerServices s;
    s.recording_cards = [this](RunContext&) -> Result<std::vector<ControllerCard>> {
      std::vector<ControllerCard> cards;
      // The order fixes the card ids: kickoff is R1, budget is R2 and hiring is R3. The scripted
      // replies and the expected session ids depend on it, and an id such as R9 or R42 is unknown
      // because only three cards exist.
      for (std::string_view key : {"kickoff", "budget", "hiring"}) {
        const auto& recording = history.recording(key);
        ControllerCard card;
        // The size is read before the card is added, so the first card gets 0 + 1 = R1.
        card.id = "R" + std::to_string(cards.size() + 1);
        card.title = recording.title.value_or("Untitled recording");
        card.session_id = recording.id;
        card.started_at = recording.started_at;
        cards.push_back(std::move(card));
      }
      return cards;
    };
    s.render_host_state = [](const RunContext& r, std::uint64_t decision, std::uint64_t retrievals,
                             std::span<const ControllerCard>, const std::vector<std::vector<std::string>>&,
                             const std::optional<std::string>& rejection) {
      return "Question: " + r.question + "\nController decision: " + std::to_string(decision) +
             " of 8\nAdaptive retrievals used: " + std::to_string(retrievals) + " of 5" +
             (rejection ? "\nThe previous action was rejected by the host: " + *rejection : "");
    };
    s.search = [this](RunContext&, std::string_view query, const std::optional<std::vector<std::int64_t>>&,
                      std::size_t) -> Result<std::vector<EvidencePassage>> {
      // The query is noted before the result is built, so the length of searches tells how many
      // retrievals really ran. The result is the same two passages whatever the query, so a second
      // search brings the branch no new candidate.
      searches.emplace_back(query);
      return std::vector<EvidencePassage>{history.passage("budget", {"b1"}),
                                          history.passage("finance", {"f2"})};
    };
    // The timeframe and screening stubs drop nothing, so what the search found reaches qualify
    // unchanged.
    s.enforce_timeframe = [](RunContext&, std::uint64_t, std::vector<std::string> keys) { return keys; };
    s.screen = [](RunContext&, std::uint64_t, std::vector<std::string> keys) { return keys; };
    s.qualify = [this](RunContext& r, std::uint64_t branch,
                       std::vector<std::string> keys) -> Result<std::vector<std::string>> {
      // Accepting the first key makes the branch supported, which is what a later ANSWER needs.
      // The key replaces the branch's evidence instead of adding to it. The empty check must stay,
      // since front() on an empty vector is undefined.
      if (accept_on_qualify && !keys.empty()) {
        r.branches[branch].evidence_keys = {keys.front()};
        r.branches[branch].status = BranchStatus::supported;
      }
      // A round counts even when nothing was accepted.
      ++r.branches[branch].rounds;
      return keys;
    };
    // Branch changes stay in memory with this stub. The tests check them on f.run and read only
    // the steps back from the store.
    s.save_branch = [](RunContext&, std::uint64_t) -> Result<void> { return {}; };
    s.contract_met = [](const RunContext&, std::uint64_t) { return true; };
    s.remembered_sources = [](RunContext&, std::uint64_t,
                              std::span<const std::string>) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
    return s;
  }

  // The run and the candidates are passed as the fixture's own objects, so a test can inspect
  // f.run after the call.
  Result<ControllerOutcome> run_it() { return run_controller(run, candidates, services()); }

  // The steps as a restarted process reads them: the store reopened, through the saved readers.
  std::vector<StepRow> steps_after_restart() {
    // Reopening comes before the read, so a step that was held only in memory would be missing
    // from the rows.
    history.reopen();
    auto db = history.store().connection();
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns the rows.
    EXPECT_TRUE(db);
    auto saved = read_resumable_steps(**db, run.run_id);
    EXPECT_TRUE(saved) << saved.error();
    std::vector<StepRow> rows;
    for (const auto& step : *saved)
      rows.push_back({static_cast<std::uint64_t>(step.step), step.action, step.need});
    return rows;
  }

  // Counts requests whose label is exactly "controller". Target choice asks under
  // "controller-target" and is left out, so the number can be compared with the decision limit.
  std::size_t controller_calls() const {
    const auto labels = model->labels();
    return static_cast<std::size_t>(std::count(labels.begin(), labels.end(), "controller"));
  }

  // Must stay declared before run: members are initialised in declaration order, and run is made
  // by history.new_run.
  DiscoverHistory history;
  RunContext run;
  std::shared_ptr<ScriptedStageModel> model;
  // Candidate keys by branch index.
  std::vector<std::vector<std::string>> candidates;
  // Each query the search stub received, in order and with repeats kept.
  std::vector<std::string> searches;
  // When false, qualify accepts nothing: the branch keeps its status and evidence, and a repeated
  // retrieval can be tested without the branch becoming answerable.
  bool accept_on_qualify = true;
};

// The retrieval at decision 1 lets qualify accept a passage and mark B1 supported, so the ANSWER
// at decision 2 passes the evidence check.
TEST(ControllerLoop, RetrieveThenAnswerSavesBothStepsAndSurvivesARestart) {
  LoopFixture f;
  // The trailing 1 limits this reply to one use, so the second request moves on to the next
  // scripted reply.
  f.model->reply(
      "controller",
      R"({"action":"retrieve","branch":"B1","missing":"current budget","query":"ingredient budget"})", 1);
  // The words before the object show that the action is found inside prose.
  f.model->reply("controller", R"(Here it is: {"action":"answer"})");
  auto outcome = f.run_it();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, End::answer);
  EXPECT_EQ(f.searches, std::vector<std::string>{"ingredient budget"});
  EXPECT_EQ(f.run.branches[0].queries, std::vector<std::string>{"ingredient budget"});
  EXPECT_EQ(f.controller_calls(), 2u);
  // The second request shows the model its first call and the tool result as the action history.
  const auto requests = f.model->requests();
  // The size is asserted first because requests[1] would be out of range if the loop had stopped
  // after one call.
  ASSERT_EQ(requests.size(), 2u);
  const auto& second = requests[1].request.user;
  EXPECT_NE(second.find("\"name\":\"discover_retrieve\""), std::string::npos) << second;
  EXPECT_NE(second.find("Choose the next action from the refreshed authoritative host state."),
            std::string::npos);
  // The retrieval's need is the reply's "missing" text. A plain ANSWER saves none, so its need is
  // nullopt.
  EXPECT_EQ(f.steps_after_restart(),
            (std::vector<StepRow>{{1, "retrieve", "current budget"}, {2, "answer", std::nullopt}}));
}

TEST(ControllerLoop, ClarifyCarriesThePromptAndChoices) {
  LoopFixture f;
  // The double space and the lower-case r1 are deliberate: the prompt is expected with single
  // spaces, and r1 must still find card R1.
  f.model->reply(
      "controller",
      R"({"action":"clarify","prompt":"Which  meeting?","choices":[{"recordings":["r1"]},{"recordings":["R2","R3"]}]})");
  auto outcome = f.run_it();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->kind, End::clarify);
  EXPECT_EQ(outcome->prompt, "Which meeting?");
  ASSERT_EQ(outcome->choices.size(), 2u);
  // A choice carries session ids, not card ids, so r1 has come back as the id of the kickoff
  // recording.
  EXPECT_EQ(outcome->choices[0].session_ids, std::vector<std::int64_t>{f.history.recording("kickoff").id});
  // Choice ids follow the position in the reply: the second group becomes C2.
  EXPECT_EQ(outcome->choices[1].id, "C2");
  // The cleaned prompt, not the raw one, is saved as the step's need.
  EXPECT_EQ(f.steps_after_restart(), (std::vector<StepRow>{{1, "clarify", "Which meeting?"}}));
}

// The branch and query in the reply do not get in the way of the abstention, and its step is saved
// without a need.
TEST(ControllerLoop, AbstainEnds) {
  LoopFixture f;
  f.model->reply("controller", R"({"action":"abstain","branch":"B1","query":"anything"})");
  auto outcome = f.run_it();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, End::abstain);
  EXPECT_EQ(f.steps_after_restart(), (std::vector<StepRow>{{1, "abstain", std::nullopt}}));
}

TEST(ControllerLoop, StartOfDecisionEndsAskNoModel) {
  {
    // Every branch without evidence carries a scope notice: abstain with the notices.
    LoopFixture f;
    // Notices are keyed by branch index. The fixture has one branch without evidence, so this one
    // notice covers them all, and its text becomes the need of the abstain step.
    f.run.scope_notices[0] = "No recording falls in March 2024.";
    auto outcome = f.run_it();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, End::abstain);
    EXPECT_EQ(f.model->requests().size(), 0u);
    EXPECT_EQ(f.steps_after_restart(),
              (std::vector<StepRow>{{1, "abstain", "No recording falls in March 2024."}}));
  }
  {
    // The controller's share of passes is spent: the segment ends exhausted.
    LoopFixture f;
    // With 36 passes already counted, the loop ends before its first request, although none of its
    // own decisions has been used.
    f.run.model_passes = 36;
    // Steps continue from the offset, so the first row saved by this call is 4 + 1 = 5.
    f.run.controller.step_offset = 4;
    auto outcome = f.run_it();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, End::exhausted);
    EXPECT_EQ(f.model->requests().size(), 0u);
    EXPECT_EQ(f.steps_after_restart(),
              (std::vector<StepRow>{
                  {5, "exhausted", "the bounded reasoning segment ended with evidence still under review"}}));
  }
}

TEST(ControllerLoop, EightDecisionsThenTheSegmentEnds) {
  LoopFixture f;
  // Two different rejections in turn never repeat one another, so every decision is spent.
  for (int i = 0; i < 4; ++i) {
    // ANSWER is refused because the branch has no accepted evidence, and "dance" because it is no
    // known action. Four rounds of the pair give eight refused decisions, none equal to the one
    // before it.
    f.model->reply("controller", R"({"action":"answer"})", 1);
    f.model->reply("controller", R"({"action":"dance"})", 1);
  }
  auto outcome = f.run_it();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, End::exhausted);
  EXPECT_EQ(f.controller_calls(), 8u);
  const auto steps = f.steps_after_restart();
  // Eight invalid rows and one closing row make nine, so steps[8] is the closing row. It has a
  // step number of its own although no model was asked for it.
  ASSERT_EQ(steps.size(), 9u);
  EXPECT_EQ(steps[0],
            (StepRow{1, "invalid",
                     "ANSWER requires accepted evidence for every branch and no pending or missing branch"}));
  EXPECT_EQ(steps[1], (StepRow{2, "invalid", "action must be retrieve, answer, clarify, or abstain"}));
  EXPECT_EQ(steps[8],
            (StepRow{9, "exhausted",
                     "the bounded controller decision segment ended before a valid terminal action"}));
}

// A list branch may not be answered after one route: the rejected ANSWER becomes a retrieval of the
// recording target choice names, and once that route settles the branch the ANSWER completes.
TEST(ControllerLoop, ARejectedAnswerTakesTheListBranchsExtraRouteFirst) {
  // The branch starts as if one route had been taken: one round, one query and one accepted
  // passage. Being a list branch, it still owes a second route, and that is what makes the first
  // ANSWER invalid.
  LoopFixture f;
  auto& branch = f.run.branches[0];
  branch.label = "supplier objections";
  branch.requirement = "an objection a supplier raised";
  branch.coverage_all = true;
  branch.rounds = 1;
  branch.status = BranchStatus::partial;
  branch.queries = {"supplier prices"};
  auto first = EvidenceIndex::admit(f.run, f.history.passage("supplier", {"s1"}));
  // Two checks because admit can fail or succeed without a key; the double dereference below needs
  // both.
  ASSERT_TRUE(first && *first);
  branch.evidence_keys = {**first};
  f.model->reply("controller", R"({"action":"answer"})");
  // The three decisions match the three cards by id. R2 is the budget recording, so that is the
  // one the extra route searches.
  f.model->reply(
      "controller-target",
      R"({"decisions":[["R1","SKIP","unrelated"],["R2","INSPECT","plausible"],["R3","SKIP","different_predicate"]]})");
  auto outcome = f.run_it();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, End::answer);
  // The new route uses the branch's earlier query again, now aimed at the chosen recording, so the
  // repeated text is not refused here.
  EXPECT_EQ(f.searches, std::vector<std::string>{"supplier prices"});
  // Index 0 marks the list branch as having had its extra route.
  EXPECT_TRUE(f.run.contracts.exhaustive_checked.contains(0));
  EXPECT_TRUE(f.run.controller.searched_recordings.contains(f.history.recording("budget").id));
  const auto steps = f.steps_after_restart();
  // The refused ANSWER gets no invalid row of its own. Its rejection is carried in the need of the
  // retrieve row, after what the route was looking for.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].action, "retrieve");
  EXPECT_EQ(
      steps[0].need,
      "another independently matching finding before exhaustive coverage can close; Recovered an executable "
      "exhaustive route after invalid controller action: ANSWER requires another independent retrieval route "
      "for "
      "each exhaustive passage branch");
  EXPECT_EQ(steps[1],
            (StepRow{2, "answer",
                     "completed the controller's explicit ANSWER after its required additional evidence "
                     "route; incomplete coverage remains visible"}));
}

TEST(ControllerLoop, TwoUnchangedRetrievalsEndTheCall) {
  LoopFixture f;
  // With nothing accepted, evidence and status cannot change, and only new candidates could count
  // as progress.
  f.accept_on_qualify = false;
  // The three queries differ because a repeated one would be refused before any search, and the
  // loop would then end for another reason.
  f.model->reply("controller", R"({"action":"retrieve","branch":"B1","query":"ingredient budget"})", 1);
  f.model->reply("controller", R"({"action":"retrieve","branch":"B1","query":"budget now"})", 1);
  f.model->reply("controller", R"({"action":"retrieve","branch":"B1","query":"spending"})", 1);
  auto outcome = f.run_it();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, End::exhausted);
  // The first retrieval found new candidates; the second changed nothing, nor did the third.
  EXPECT_EQ(f.searches.size(), 3u);
  const auto steps = f.steps_after_restart();
  // Three retrieve rows and the closing row.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(
      steps.back(),
      (StepRow{
          4, "exhausted",
          "two consecutive retrieval actions changed no candidate, accepted evidence, or branch status"}));
}

// Replies a hostile or broken model might send. Each is refused before anything runs; repeated, the loop
// ends on the repeated rejection instead of spending its decisions.
TEST(ControllerLoop, HostileRepliesAreRefusedAndTheLoopStillEnds) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;  // the last one repeats
    std::string error;                 // the first rejection (a prefix)
    // How many retrievals run before the first rejection. It is also the index of the rejected
    // row, because those retrievals are saved ahead of it.
    std::size_t searches = 0;
  };
  // Two cases are less obvious. In the truncated reply the query is cut inside its text, and the
  // host refuses it for lacking a query instead of searching for "ingredient bud". In the last
  // case the first retrieval is valid and runs, so only its repetition is refused and one search
  // is expected.
  const std::vector<Case> cases = {
      {"unknown passage key as anchor",
       {R"({"action":"retrieve","branch":"B1","query":"budget E99","anchors":["E99"]})"},
       "RETRIEVE supplied an anchor absent from the question and evidence"},
      {"unknown recording",
       {R"({"action":"retrieve","branch":"B1","query":"budget","recordings":["R9"]})"},
       "RETRIEVE named a recording ID absent from the current cards"},
      {"unknown branch",
       {R"({"action":"retrieve","branch":"B7","query":"budget"})"},
       "RETRIEVE must name one existing branch such as B1"},
      {"unknown tool",
       {R"({"action":"discover_delete_all","branch":"B1"})"},
       "action must be retrieve, answer, clarify, or abstain"},
      {"anchor quote not in any passage",
       {R"({"action":"retrieve","branch":"B1","query":"saffron budget","anchors":["saffron budget"]})"},
       "RETRIEVE supplied an anchor absent from the question and evidence"},
      {"prose without JSON",
       {"I would search for the budget next."},
       "unreadable controller JSON: no JSON object in reply"},
      {"malformed JSON", {R"({"action": retrieve, "branch": "B1"})"}, "unreadable controller JSON: "},
      {"truncated JSON",
       {R"({"action":"retrieve","branch":"B1","query":"ingredient bud)"},
       "RETRIEVE requires one searchable transcript query"},
      {"a clarification naming a made-up card",
       {R"({"action":"clarify","choices":[{"recordings":["R1"]},{"recordings":["R42"]}]})"},
       "CLARIFY named a recording absent from the current cards"},
      {"the same retrieval again and again",
       {R"({"action":"retrieve","branch":"B1","query":"ingredient budget"})"},
       "RETRIEVE repeated a query already attempted",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    // Nothing may be accepted, so the repeated retrieval finds its branch still open.
    f.accept_on_qualify = false;
    // Replies before the last are used once and the last has no limit. For a list of one, 0 + 1 <
    // 1 is false, so that reply answers each request.
    for (std::size_t i = 0; i < c.replies.size(); ++i)
      f.model->reply("controller", c.replies[i],
                     i + 1 < c.replies.size() ? std::optional<int>(1) : std::nullopt);
    auto outcome = f.run_it();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, End::exhausted);
    EXPECT_EQ(f.searches.size(), c.searches);
    EXPECT_LE(f.controller_calls(), 8u);
    EXPECT_LE(f.run.model_passes, kOrdinaryPassLimit);
    const auto steps = f.steps_after_restart();
    ASSERT_FALSE(steps.empty());
    // At most eight decisions and one closing row.
    ASSERT_LE(steps.size(), 9u);
    // Index 0 in the cases that never search, and 1 in the repeated retrieval, where row 0 is the
    // retrieve.
    const auto& rejected = steps[c.searches];
    EXPECT_EQ(rejected.action, "invalid");
    ASSERT_TRUE(rejected.need);
    // Only the start is compared, because for malformed JSON the reader's own message follows the
    // prefix.
    EXPECT_TRUE(rejected.need->starts_with(c.error)) << *rejected.need;
    // The step number is taken from the row itself, since it depends on how many rows came before;
    // only the action and the need are checked.
    EXPECT_EQ(steps.back(),
              (StepRow{steps.back().step, "exhausted",
                       "the controller repeated the same invalid action after receiving its validation "
                       "error"}));
  }
}

TEST(ControllerLoop, ACancelledModelCallEndsAfterItsRejectionIsSaved) {
  LoopFixture f;
  // The scripted call reports a cancellation and its hook sets the run's cancel flag, so the loop
  // finds the run itself cancelled and does not treat this as just another bad reply.
  f.model->add({"controller", StageOutcome::cancelled(), [&] { f.run.cancel_flag->store(true); }});
  auto outcome = f.run_it();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->kind, End::cancelled);
  // The invalid row is the last one saved: a cancelled run gets no closing "exhausted" row, and
  // the ending shows only in the outcome's kind.
  EXPECT_EQ(
      f.steps_after_restart(),
      (std::vector<StepRow>{{1, "invalid", "controller model failure: The Discover run was cancelled."}}));
}

TEST(ControllerLoop, ARuntimeThatAsksForAToolResultAtTheStartFailsTheCall) {
  // A runtime that asks for a tool to be executed from its first step, before the model has chosen
  // one. The other overrides only complete the interface with empty results.
  struct EagerRuntime final : AgentRuntime {
    AgentStep next_step() override { return {AgentStep::Kind::tool_execution, 0, {}, {}}; }
    AgentResponseVerdict model_response(AgentToolCall, std::span<const std::string_view>) override {
      return {};
    }
    Result<void> tool_result(const AgentToolCall&, nlohmann::json) override { return {}; }
    Result<std::string> messages_json() const override { return std::string("[]"); }
  };
  LoopFixture f;
  auto services = f.services();
  // Only the runtime is replaced; the remaining services are the fixture's usual stubs.
  services.start_agent = [] { return std::make_unique<EagerRuntime>(); };
  auto outcome = run_controller(f.run, f.candidates, services);
  // This is a failed Result with a message, unlike running out of budget or being cancelled, which
  // are successful results with a kind.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(),
            "Host agent requested model input while a Discover tool result was pending");
}

TEST(ControllerLoop, NothingOfTheQuestionOrTranscriptReachesStandardError) {
  LoopFixture f;
  // The three replies lead through a retrieval, an unreadable reply and an answer, so the check
  // covers the error path as well as the normal one.
  f.model->reply("controller", R"({"action":"retrieve","branch":"B1","query":"ingredient budget"})", 1);
  f.model->reply("controller", "no json here", 1);
  f.model->reply("controller", R"({"action":"answer"})");
  ::testing::internal::CaptureStderr();
  auto outcome = f.run_it();
  // The capture is ended before the outcome is asserted. A failing ASSERT returns from the test
  // and would otherwise leave stderr redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error();
  for (std::string_view text : {"ingredient", "budget", "52k", "Prices"})
    EXPECT_EQ(err.find(text), std::string::npos) << err;
}

TEST(ControllerLoop, CandidateListHelpers) {
  const std::vector<std::string> first = {"E3", "E1"}, extra = {"E1", "E2", "E4", "E2"}, exclude = {"E4"};
  // The first list keeps its order. From the second, E1 is already there, E4 is excluded and the
  // second E2 is a duplicate, so only one E2 is added.
  EXPECT_EQ(merge_candidates(first, extra, exclude), (std::vector<std::string>{"E3", "E1", "E2"}));
  // Order and repeats do not count, but a subset is not enough, as the next line shows.
  EXPECT_TRUE(same_key_set(std::vector<std::string>{"E1", "E2", "E1"}, std::vector<std::string>{"E2", "E1"}));
  EXPECT_FALSE(same_key_set(std::vector<std::string>{"E1"}, std::vector<std::string>{"E1", "E2"}));
}

}  // namespace
}  // namespace corvalune::discover
