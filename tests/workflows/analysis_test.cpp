// The workflow analysis over a real store's speech acts, with a model whose replies the test gives in
// order: which kinds a request asks for (and the cache of that choice), which acts become candidates, the
// batches and their lines, unreadable replies, unchecked windows and the outcome.

#include "workflow_analysis/analysis.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure_text.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using language_model::ModelOutcome;
using language_model::ModelPrompt;
using workflow_analysis::AnalysisOutcome;

// A usable kinds reply has exactly these eight keys, each with a boolean. Tests use it where the
// choice of kinds does not matter.
constexpr const char* kAllKinds =
    R"({"decision":true,"commitment":true,"proposal":true,"question":true,"requirement":true,"objection":true,)"
    R"("risk":true,"problem":true})";

// One scripted answer: a reply's text, or an outcome as given.
struct Scripted {
  // Both constructors are implicit so that one braced list can mix texts and outcomes. A bare
  // string literal would need two user-defined conversions, hence the std::string(...) around the
  // replies in the tests.
  Scripted(std::string text)
      : outcome(ModelOutcome::completed(std::move(text))) {}   // NOLINT(google-explicit-constructor)
  Scripted(ModelOutcome given) : outcome(std::move(given)) {}  // NOLINT(google-explicit-constructor)
  ModelOutcome outcome;
};

// Answers each request with the next reply; records what it was asked.
class QueuedModel : public language_model::Model {
 public:
  // The label is copied into a string because the view passed to generate need not outlive the
  // call.
  struct Asked {
    std::string label;
    ModelPrompt request;
  };
  // A model without replies serves the tests that expect no call at all: any call would fail and
  // also show up in asked.
  QueuedModel() = default;
  explicit QueuedModel(std::deque<Scripted> replies) : replies_(std::move(replies)) {}
  // The request is recorded before the queue is looked at, so asked counts the calls that found no
  // reply too. Running out gives a failed outcome, which ends the analysis with an error instead
  // of hanging the test.
  ModelOutcome generate(std::string_view label, const ModelPrompt& request) override {
    asked.push_back(Asked{std::string(label), request});
    if (replies_.empty()) return ModelOutcome::failed("no reply left");
    auto reply = std::move(replies_.front().outcome);
    replies_.pop_front();
    return reply;
  }
  std::vector<Asked> asked;

 private:
  std::deque<Scripted> replies_;
};

class WorkflowAnalysisTest : public WorkflowFixture {
 protected:
  // Without kinds the analysis asks the model to choose them, which uses up the first queued
  // reply. The model is taken by reference so that the test can read asked afterwards.
  Result<workflow_analysis::WorkflowAnalysis> analyze(
      QueuedModel& model, std::vector<std::int64_t> recordings, std::string request,
      std::optional<std::vector<std::string>> kinds = std::nullopt) {
    return workflow_analysis::analyze_meeting(
        *store_, model, {},
        workflow_analysis::AnalysisInput{std::move(recordings), std::move(request), std::move(kinds),
                                         cancel_});
  }
  // Shared with every input that analyze builds, so a test that sets it must clear it before
  // expecting another analysis to run.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// The steps depend on their order: the cache of kinds outlives a single analysis and its model, so
// each step builds on what the earlier ones left in it.
TEST_F(WorkflowAnalysisTest, KindsReplyIsCheckedTriedTwiceAndCachedPerRequest) {
  const auto meeting = add_recording("Sync", {});
  // A ninth key, a missing kind, a kind given as text: unusable; two in a row end the analysis.
  QueuedModel unusable(
      {std::string(R"({"decision":true,"commitment":false,"proposal":false,"question":false,)"
                   R"("requirement":false,"objection":false,"risk":false,"problem":false,"x":true})"),
       std::string(R"({"decision":"true"})")});
  EXPECT_EQ(testing::failure_text(analyze(unusable, {meeting}, "Next steps")),
            std::string(workflow_analysis::kKindsUnreadable));
  // One retry is allowed, and the label ends in the attempt's number, starting at 0.
  ASSERT_EQ(unusable.asked.size(), 2u);
  EXPECT_EQ(unusable.asked[0].label, "workflow-kinds-0");
  EXPECT_EQ(unusable.asked[1].label, "workflow-kinds-1");
  EXPECT_EQ(unusable.asked[0].request.user, "Workflow request: Next steps");
  EXPECT_EQ(unusable.asked[0].request.max_tokens, 160u);

  // A bad reply then one that marks nothing: every kind, counted twice, and remembered.
  QueuedModel second(
      {std::string("no json here"),
       std::string(R"(Sure: {"decision":false,"commitment":false,"proposal":false,"question":false,)"
                   R"("requirement":false,"objection":false,"risk":false,"problem":false} done)")});
  // This is the request that just failed. That the model is asked again shows that a failure is
  // not cached. The second reply's object is found inside the surrounding prose, and all false is
  // read as all eight kinds; the meeting has no acts, so nothing matches.
  auto analysis = analyze(second, {meeting}, "Next steps");
  ASSERT_TRUE(analysis) << analysis.error();
  EXPECT_EQ(analysis->kinds.size(), 8u);
  EXPECT_EQ(analysis->model_calls, 2u);
  EXPECT_EQ(analysis->outcome, AnalysisOutcome::no_match);
  QueuedModel cached;
  ASSERT_TRUE(analyze(cached, {meeting}, "Next steps"));
  EXPECT_TRUE(cached.asked.empty());

  // The 65th distinct request pushes the first one out.
  for (int i = 0; i < 64; ++i) {
    // "Next steps" plus 64 fillers makes 65 entries. Its last use came before the fillers, so it
    // is the oldest by insertion and by use alike. No recording is needed, because the kinds are
    // chosen even with none.
    QueuedModel filler({std::string(kAllKinds)});
    ASSERT_TRUE(analyze(filler, {}, "request " + std::to_string(i)));
  }
  QueuedModel again({std::string(kAllKinds)});
  ASSERT_TRUE(analyze(again, {}, "Next steps"));
  EXPECT_EQ(again.asked.size(), 1u);

  // Kinds the caller names skip the stage; an empty list does not.
  QueuedModel named;
  auto given = analyze(named, {}, "anything new", std::vector<std::string>{"risk"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->kinds, std::vector<std::string>{"risk"});
  EXPECT_TRUE(named.asked.empty());
  // The request text is new, so the one call comes from the empty list being treated like no list,
  // not from a missing cache entry.
  QueuedModel empty_list({std::string(kAllKinds)});
  ASSERT_TRUE(analyze(empty_list, {}, "something else", std::vector<std::string>{}));
  EXPECT_EQ(empty_list.asked.size(), 1u);
}

TEST_F(WorkflowAnalysisTest, CandidatesLinesAndVerdictsBecomeFindingsAndUncheckedParts) {
  const auto meeting = add_recording("Pricing call", {
                                                         {"u1", std::nullopt, "Shall we ship", 0},
                                                         {"u2", "Host", "Yes.", 1000},
                                                         {"u3", "Ann", "We adopt plan B.", 2000},
                                                         {"u4", "Ann", "I will send the deck.", 3000},
                                                         {"u5", "Bob", "Plan A is final.", 4000},
                                                         {"u6", "Bob", "Was it settled?", 5000},
                                                         {"u7", "Cy", "Budget is 10k.", 6000},
                                                         {"u8", "Cy", "Extra words", 7000},
                                                     });
  // After the quote come the turns an act answers and then the acts it replaces, both as JSON
  // lists of ids. Only u1, u4 and u5 stay candidates.
  add_acts(meeting,
           {
               {"u1", "question", "open", "Shall we ship"},
               {"u3", "decision", "adopted", "We adopt plan B."},  // replaced by u5
               {"u4", "commitment", "promised", "I will send the deck.", R"(["u3"])"},
               {"u5", "decision", "adopted", "Plan A is final.", R"(["u4","u3"])", R"(["u3"])", 1},
               {"u6", "question", "answered", "Was it settled?", "[]", "[]", 1},              // not open
               {"u7", "requirement", "stated", "Budget is 10k.", R"(["missing"])", "[]", 1},  // dropped
               {"u8", "risk", "vague", "Extra words", "[]", "[]", 1},  // not an accepted pair
           });
  complete_windows(meeting, 1);  // 8 utterances make 2 windows: one is left unchecked
  // The first reply is for the kinds, the second for the one batch of checks. P1 to P3 are the
  // candidates in transcript order: u1, u4, u5.
  QueuedModel model(
      {std::string(kAllKinds), std::string(R"({"P1":"support","P2":"uncertain","P3":"support"})")});
  auto analysis = analyze(model, {meeting}, "What did we agree?");
  ASSERT_TRUE(analysis) << analysis.error();
  ASSERT_EQ(model.asked.size(), 2u);
  EXPECT_EQ(model.asked[1].label, "workflow-check-0");
  // The limit grows by 24 tokens a statement and does not go below 64: three give 72, eight give
  // 192, one gives 64.
  EXPECT_EQ(model.asked[1].request.max_tokens, 72u);
  // A turn without a speaker is shown as "Speaker", and the open question brings the next turn
  // along as context. The replaced u3 is not quoted as an answered turn either, so P2 has no
  // "answering" part although u4 answers u3.
  EXPECT_EQ(model.asked[1].request.user,
            "Workflow request: What did we agree?\n\nStatements:\n"
            "P1 | question:open | Speaker: “Shall we ship” | next turn Host: “Yes.”\n"
            "P2 | commitment:promised | Ann: “I will send the deck.”\n"
            "P3 | decision:adopted | Bob: “Plan A is final.” | answering Ann: “I will send the deck.”");
  EXPECT_EQ(analysis->candidates, 3u);
  EXPECT_EQ(analysis->model_calls, 2u);
  // Supported statements decide the outcome even while other parts remain unchecked.
  EXPECT_EQ(analysis->outcome, AnalysisOutcome::findings);
  // P1 and P3 were supported, so the second finding is u5.
  ASSERT_EQ(analysis->findings.size(), 2u);
  EXPECT_EQ(analysis->findings[1].quote, "Plan A is final.");
  EXPECT_EQ(analysis->findings[1].session_title, "Pricing call");
  EXPECT_TRUE(analysis->findings[1].needs_context);  // it answers a turn that carries a statement
  ASSERT_EQ(analysis->findings[1].answers.size(), 1u);
  EXPECT_EQ(analysis->findings[1].answers[0].stable_id, "u4");
  // The uncompleted window comes first, then the statement with the uncertain verdict, which is
  // reported here rather than lost.
  ASSERT_EQ(analysis->unchecked.size(), 2u);
  EXPECT_EQ(analysis->unchecked[0].kind, "window");
  EXPECT_EQ(analysis->unchecked[1].kind, "statement");
  EXPECT_EQ(analysis->unchecked[1].quote, "I will send the deck.");
  // Checks keep one entry for each candidate, whatever its verdict.
  ASSERT_EQ(analysis->checks.size(), 3u);
  EXPECT_EQ(analysis->checks[1].verdict, "uncertain");
}

// A batch holds at most eight statements, so the ninth goes alone and gets its own retry.
TEST_F(WorkflowAnalysisTest, NineCandidatesMakeTwoBatchesAndUnreadableBatchesAreUnchecked) {
  std::vector<Said> lines;
  std::vector<Act> acts;
  for (int i = 1; i <= 9; ++i) {
    const std::string id = "u" + std::to_string(i);
    lines.push_back({id, "Ann", "Risk " + std::to_string(i), i * 1000});
    acts.push_back({id, "risk", "stated", "Risk " + std::to_string(i)});
  }
  const auto meeting = add_recording("Risks", lines);
  add_acts(meeting, acts);
  // Both windows are completed, so the only unchecked part left can be a statement.
  complete_windows(meeting, 2);
  std::string eight = "{";
  for (int i = 1; i <= 8; ++i)
    eight += std::string(i > 1 ? "," : "") + "\"P" + std::to_string(i) + "\":\"outside\"";
  eight += "}";
  // The first reply settles the full batch. The second has a verdict that does not exist, and the
  // third names a P2 that a batch of one does not have, so both attempts at the last batch are
  // unreadable. Naming the kinds in the call saves a reply for that stage.
  QueuedModel model(
      {eight, std::string(R"({"P1":"maybe"})"), std::string(R"({"P1":"support","P2":"outside"})")});
  auto analysis = analyze(model, {meeting}, "risks", std::vector<std::string>{"risk"});
  ASSERT_TRUE(analysis) << analysis.error();
  ASSERT_EQ(model.asked.size(), 3u);
  EXPECT_EQ(model.asked[0].request.max_tokens, 192u);
  // With the kinds given by the caller, the prompt starts at the statements and has no request
  // line.
  EXPECT_TRUE(model.asked[0].request.user.starts_with("Statements:\nP1 | risk:stated"));
  // Numbering restarts in each batch, so the ninth statement is P1 here. This is the retry's
  // request.
  EXPECT_EQ(model.asked[2].request.user, "Statements:\nP1 | risk:stated | Ann: “Risk 9”");
  EXPECT_EQ(model.asked[2].request.max_tokens, 64u);
  EXPECT_EQ(analysis->checks.back().verdict, "unreadable");
  // Nothing was supported, but one statement never got a verdict, so the result may not claim that
  // there is no match.
  EXPECT_EQ(analysis->outcome, AnalysisOutcome::unverified);
  ASSERT_EQ(analysis->unchecked.size(), 1u);
  EXPECT_EQ(analysis->unchecked[0].quote, "Risk 9");
}

TEST_F(WorkflowAnalysisTest, ModelErrorsAndCancelEndTheWholeAnalysis) {
  const auto first = add_recording("One", {{"u1", "Ann", "We decided.", 0}});
  const auto second = add_recording("Two", {{"v1", "Bob", "We chose.", 0}});
  add_acts(first, {{"u1", "decision", "adopted", "We decided."}});
  add_acts(second, {{"v1", "decision", "adopted", "We chose."}});
  // An outcome that is not a completed reply is returned as the analysis's error, with no partial
  // findings. The reason's quotes and newline appear escaped in the message.
  QueuedModel failing({std::string(R"({"P1":"support"})"), ModelOutcome::unavailable("model \"x\" gone\n")});
  EXPECT_EQ(testing::failure_text(
                analyze(failing, {first, second}, "decisions", std::vector<std::string>{"decision"})),
            std::string(R"x(workflow analysis model: Unavailable("model \"x\" gone\n"))x"));
  cancel_->store(true);
  // With no reply queued, any call would give a different error, so the expected text shows that
  // the flag is seen before the model is asked.
  QueuedModel idle;
  EXPECT_EQ(testing::failure_text(analyze(idle, {first}, "decisions", std::vector<std::string>{"decision"})),
            std::string(workflow_analysis::kCancelled));
  // A recording that does not exist fails at its title.
  cancel_->store(false);
  // The flag has to be cleared first, or the call would fail for being cancelled and prove nothing
  // about the recording.
  EXPECT_FALSE(analyze(idle, {9999}, "decisions", std::vector<std::string>{"decision"}));
}

TEST(WorkflowAnalysisText, ShortenKeepsWholeTextsAndCutsAtCharacters) {
  // The outer spaces are trimmed before the length is measured, so 240 characters still fit.
  const std::string exact(240, 'a');
  EXPECT_EQ(workflow_analysis::shorten("  " + exact + " ", 240), exact);
  // These are 300 characters. The first 240 end in the two spaces, which are removed before the
  // ellipsis is added.
  std::string spaced = std::string(238, 'b') + "  " + std::string(60, 'c');
  EXPECT_EQ(workflow_analysis::shorten(spaced, 240), std::string(238, 'b') + "…");
  // The limit counts characters, not bytes: é takes two bytes in UTF-8, so a cut after two bytes
  // would keep only one. The ellipsis comes on top of the limit.
  EXPECT_EQ(workflow_analysis::shorten("ééé", 2), "éé…");
}

}  // namespace
}  // namespace corvalune::testing
