// The controller's agent run: our runtime's turn discipline, the synthetic tool call a submission
// builds, and every way a runtime may deviate with the text that ends the controller.

#include "discover/controller/controller_agent.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvalune::discover {
namespace {

// A runtime that answers each operation from a script.
struct ScriptedRuntime final : AgentRuntime {
  // The same step is returned however often it is asked for, so a case needs to script only the
  // one step that follows its submission.
  AgentStep next_step() override { return step; }
  AgentResponseVerdict model_response(AgentToolCall call, std::span<const std::string_view>) override {
    calls.push_back(std::move(call));
    return verdict;
  }
  Result<void> tool_result(const AgentToolCall&, nlohmann::json) override { return {}; }
  Result<std::string> messages_json() const override { return std::string("[]"); }
  // Left at its default, the verdict lets a submission go on to next_step(), which is how the
  // cases that deviate only in their step get that far.
  AgentResponseVerdict verdict;
  AgentStep step;
  std::vector<AgentToolCall> calls;
};

// The id is fixed and the arguments are empty, because the tests using it look at the tool name or
// at the number of calls.
AgentToolCall call_named(std::string name) {
  return {"discover-controller-1", "discover-controller-1", std::move(name), {}};
}

// Walks the real runtime through two turns, a retrieval and then the terminal action, with a wrong
// move tried at each stage to show that it is refused without disturbing the run.
TEST(ControllerAgent, OurRuntimeKeepsTheTurnDiscipline) {
  // The second argument names the tool whose call completes the run. The handle starts with no
  // pending turn, so the first submission must be refused.
  ControllerAgentHandle handle{start_agent_run(kControllerOpening, "discover_terminal"), std::nullopt};
  // Without a model turn the submission never reaches the runtime.
  auto early = submit_controller_action(handle, ControllerTool::retrieve, {{"action", "retrieve"}});
  EXPECT_EQ(early.error, "Discover submitted an action without a pending Host agent model turn");

  auto step = handle.run->next_step();
  ASSERT_EQ(step.kind, AgentStep::Kind::model_turn);
  // The caller has to copy the turn from the step into the handle before each submission, since a
  // submission uses it up.
  handle.pending_turn = step.turn;
  const nlohmann::json arguments = {{"action", "retrieve"}, {"branch", "B1"}, {"query", "budget"}};
  auto submitted = submit_controller_action(handle, ControllerTool::retrieve, arguments);
  ASSERT_EQ(submitted.kind, SubmitOutcome::Kind::call) << submitted.error;
  EXPECT_EQ(submitted.call.id, "discover-controller-1");
  EXPECT_EQ(submitted.call.name, "discover_retrieve");
  EXPECT_EQ(submitted.call.arguments, arguments);
  // A second submission for the same turn is refused; the pending call is still owed.
  EXPECT_EQ(submit_controller_action(handle, ControllerTool::retrieve, arguments).kind,
            SubmitOutcome::Kind::error);
  // submit_controller_action has already looked at the next step, so asking again must report the
  // same pending execution and not move the run on.
  EXPECT_EQ(handle.run->next_step().kind, AgentStep::Kind::tool_execution);
  // A result for a call that is not pending is refused.
  const AgentToolCall other{"discover-controller-7", "discover-controller-7", "discover_retrieve", {}};
  EXPECT_FALSE(handle.run->tool_result(other, {{"status", "completed"}}));
  // The mismatched result above did not clear the pending call, so the right one is still
  // accepted, and only then does turn 2 open.
  ASSERT_TRUE(handle.run->tool_result(submitted.call, {{"status", "completed"}}));

  step = handle.run->next_step();
  ASSERT_EQ(step.kind, AgentStep::Kind::model_turn);
  EXPECT_EQ(step.turn, 2u);
  // A tool the controller never declared is refused by the runtime.
  EXPECT_EQ(handle.run
                ->model_response(call_named("discover_delete_all"),
                                 std::vector<std::string_view>{"discover_retrieve", "discover_terminal"})
                .kind,
            AgentResponseVerdict::Kind::rejected_call);
  // The rejected call left turn 2 open, so the same turn number still serves for the terminal
  // action.
  handle.pending_turn = step.turn;
  auto done = submit_controller_action(handle, ControllerTool::terminal, {{"action", "answer"}});
  // A terminal action completes at once and is owed no tool result.
  EXPECT_EQ(done.kind, SubmitOutcome::Kind::completed) << done.error;
  EXPECT_EQ(handle.run->next_step().kind, AgentStep::Kind::completed);

  const auto history = nlohmann::json::parse(handle.run->messages_json().value());
  // Only accepted moves are recorded: the opening, the retrieval call, its result and the terminal
  // call. The early, repeated and undeclared submissions leave no message.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0]["content"], std::string(kControllerOpening));
  EXPECT_EQ(history[1]["tool_calls"][0]["name"], "discover_retrieve");
  EXPECT_EQ(history[2]["tool_call_id"], "discover-controller-1");
  EXPECT_EQ(history[3]["tool_calls"][0]["arguments"]["action"], "answer");
}

// Each case scripts one deviation and checks the exact text. A retrieval must lead to the
// execution of exactly one call, and a terminal action must lead to completion; anything else ends
// in an error.
TEST(ControllerAgent, DeviationsEndTheController) {
  using V = AgentResponseVerdict::Kind;
  using S = AgentStep::Kind;
  struct Case {
    std::string name;
    ControllerTool tool;
    AgentResponseVerdict verdict;
    AgentStep step;
    std::string error;
  };
  const AgentToolCall one = call_named("discover_retrieve");
  // The first three cases fail on the verdict, so their step stays empty. The others pass the
  // verdict and fail on the step. The terminal case carries one well-formed call, so its error
  // comes from the tool chosen and not from the count. invalid_action follows the same rule as a
  // retrieval: two calls give the count message.
  const std::vector<Case> cases = {
      {"protocol error on the response",
       ControllerTool::retrieve,
       {V::protocol_error, "", "no turn"},
       {},
       "Host agent run protocol error: no turn"},
      {"rejected call",
       ControllerTool::retrieve,
       {V::rejected_call, "discover_retrieve", ""},
       {},
       "Host agent rejected the host-declared Discover tool `discover_retrieve`"},
      {"retried call",
       ControllerTool::invalid_action,
       {V::retry_call, "", ""},
       {},
       "Host agent unexpectedly retried a host-declared Discover tool"},
      {"error as the next step",
       ControllerTool::retrieve,
       {},
       {S::error, 0, {}, "lost"},
       "Host agent run protocol error: lost"},
      {"skipped execution",
       ControllerTool::retrieve,
       {},
       {S::model_turn, 2, {}, ""},
       "Host agent skipped the Discover tool-execution step"},
      {"terminal executed as a tool",
       ControllerTool::terminal,
       {},
       {S::tool_execution, 0, {one}, ""},
       "Host agent tried to execute a terminal Discover action as a tool"},
      {"no call",
       ControllerTool::retrieve,
       {},
       {S::tool_execution, 0, {}, ""},
       "Host agent emitted 0 Discover tool calls for one serial decision"},
      {"two calls",
       ControllerTool::invalid_action,
       {},
       {S::tool_execution, 0, {one, one}, ""},
       "Host agent emitted 2 Discover tool calls for one serial decision"},
      {"completed after a retrieval",
       ControllerTool::retrieve,
       {},
       {S::completed, 0, {}, ""},
       "Host agent completed after a non-terminal Discover action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_unique<ScriptedRuntime>();
    runtime->verdict = c.verdict;
    runtime->step = c.step;
    // Any pending turn will do, here 3; without one the submission would stop before it reached
    // the runtime. The script is set first, because the handle takes ownership of the runtime.
    ControllerAgentHandle handle{std::move(runtime), 3};
    auto outcome = submit_controller_action(handle, c.tool, {{"action", "x"}});
    EXPECT_EQ(outcome.kind, SubmitOutcome::Kind::error);
    EXPECT_EQ(outcome.error, c.error);
    // The turn is used up even on failure, so the caller cannot submit again for it.
    EXPECT_FALSE(handle.pending_turn);
  }
}

}  // namespace
}  // namespace corvalune::discover
