/*
 * Keeps the controller's decisions as a tool-calling conversation and checks that each follows the
 * turn order. submit_controller_action wraps a decision in a synthetic call, gives it to the
 * runtime and then asks for the next step, which must fit the tool. A non-terminal call stays
 * pending until tool_result answers it, and only then does the next model turn open. A terminal
 * call completes the run with no answer.
 */
#include "discover/controller/controller_agent.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "discover/controller/controller_gates.h"

namespace corvalune::discover {

namespace {

// Indexed by the value of ControllerTool, so the order must stay retrieve, invalid_action,
// terminal.
constexpr std::array<std::string_view, 3> kToolNames = {"discover_retrieve", "discover_invalid_action",
                                                        "discover_terminal"};

// Moves between three states: waiting for a model turn, holding one pending call, and completed.
// After one answered retrieval the history has three messages: user, assistant and tool.
class HostAgentRun final : public AgentRuntime {
 public:
  HostAgentRun(std::string_view opening, std::string_view terminal_tool) : terminal_(terminal_tool) {
    nlohmann::json message = nlohmann::json::object();
    message["role"] = "user";
    message["content"] = std::string(opening);
    messages_.push_back(std::move(message));
  }

  // Asking again without progress gives the same step, since the turn number and the pending call
  // change only in tool_result and model_response.
  AgentStep next_step() override {
    AgentStep step;
    if (completed_) {
      step.kind = AgentStep::Kind::completed;
    } else if (!pending_calls_.empty()) {
      step.kind = AgentStep::Kind::tool_execution;
      step.calls = pending_calls_;
    } else {
      step.kind = AgentStep::Kind::model_turn;
      step.turn = turn_;
      model_turn_pending_ = true;
    }
    return step;
  }

  AgentResponseVerdict model_response(AgentToolCall call,
                                      std::span<const std::string_view> allowed) override {
    if (!model_turn_pending_ || completed_)
      return {AgentResponseVerdict::Kind::protocol_error, {}, "no model turn is pending"};
    // A refused call returns before any state changes, so the model turn stays open and nothing
    // enters the history.
    if (std::find(allowed.begin(), allowed.end(), call.name) == allowed.end())
      return {AgentResponseVerdict::Kind::rejected_call, call.name, {}};
    model_turn_pending_ = false;
    nlohmann::json recorded = nlohmann::json::object();
    recorded["id"] = call.id;
    recorded["name"] = call.name;
    recorded["arguments"] = call.arguments;
    nlohmann::json turn = nlohmann::json::object();
    turn["role"] = "assistant";
    turn["tool_calls"] = nlohmann::json::array();
    turn["tool_calls"].push_back(std::move(recorded));
    messages_.push_back(std::move(turn));
    // The terminal call is recorded but never becomes pending, so it needs no tool message.
    if (call.name == terminal_) {
      completed_ = true;
    } else {
      pending_calls_.push_back(std::move(call));
    }
    return {};
  }

  // Answers must carry the call_id of the single pending call; anything else fails without
  // touching the history. Success clears the call and moves turn 1 on to turn 2.
  Result<void> tool_result(const AgentToolCall& call, nlohmann::json result) override {
    if (pending_calls_.size() != 1 || pending_calls_.front().call_id != call.call_id)
      return fail(fmt::format("no pending tool call {}", call.call_id));
    nlohmann::json message = nlohmann::json::object();
    message["role"] = "tool";
    message["tool_call_id"] = call.call_id;
    message["content"] = std::move(result);
    messages_.push_back(std::move(message));
    pending_calls_.clear();
    ++turn_;
    return {};
  }

  Result<std::string> messages_json() const override { return base::json::to_compact_string(messages_); }

 private:
  std::string terminal_;
  nlohmann::json messages_ = nlohmann::json::array();
  std::vector<AgentToolCall> pending_calls_;
  std::uint64_t turn_ = 1;
  bool model_turn_pending_ = false;
  bool completed_ = false;
};

SubmitOutcome error_outcome(std::string text) {
  return {SubmitOutcome::Kind::error, {}, std::move(text)};
}

}  // namespace

std::string_view tool_name(ControllerTool tool) {
  return kToolNames[static_cast<std::size_t>(tool)];
}

// Both texts are copied into the run, so the views need not outlive this call.
std::unique_ptr<AgentRuntime> start_agent_run(std::string_view opening, std::string_view terminal_tool) {
  return std::make_unique<HostAgentRun>(opening, terminal_tool);
}

// Needs a live handle.run and a pending turn. On success a non-terminal tool returns the call to
// execute, which must be answered through tool_result before the next turn.
SubmitOutcome submit_controller_action(ControllerAgentHandle& handle, ControllerTool tool,
                                       nlohmann::json arguments) {
  // Taken out before any check, so each pending turn allows one submission, even if that one
  // fails.
  const auto turn = std::exchange(handle.pending_turn, std::nullopt);
  if (!turn)
    return error_outcome(
        fmt::format("Discover submitted an action without a pending {} model turn", kAgentRuntimeName));
  AgentToolCall call;
  call.id = fmt::format("discover-controller-{}", *turn);
  // The assistant message records id while the tool message records call_id, so they must be equal
  // for the history to pair an answer with its call. Turn 2 gives "discover-controller-2" for
  // both.
  call.call_id = call.id;
  call.name = std::string(tool_name(tool));
  call.arguments = std::move(arguments);
  auto verdict = handle.run->model_response(std::move(call), kToolNames);
  switch (verdict.kind) {
    case AgentResponseVerdict::Kind::protocol_error:
      return error_outcome(agent_run_error_text(verdict.error).text());
    case AgentResponseVerdict::Kind::rejected_call:
      return error_outcome(
          fmt::format("{} rejected the host-declared Discover tool `{}`", kAgentRuntimeName, verdict.tool));
    // HostAgentRun never returns this verdict, nor an error step; these branches guard against
    // other AgentRuntime implementations.
    case AgentResponseVerdict::Kind::retry_call:
      return error_outcome(
          fmt::format("{} unexpectedly retried a host-declared Discover tool", kAgentRuntimeName));
    case AgentResponseVerdict::Kind::accepted:
      break;
  }
  auto step = handle.run->next_step();
  switch (step.kind) {
    case AgentStep::Kind::error:
      return error_outcome(agent_run_error_text(step.error).text());
    case AgentStep::Kind::model_turn:
      return error_outcome(fmt::format("{} skipped the Discover tool-execution step", kAgentRuntimeName));
    case AgentStep::Kind::tool_execution:
      // Reached if the run was started with a different terminal tool name, because the call then
      // becomes pending instead of completing the run.
      if (tool == ControllerTool::terminal)
        return error_outcome(
            fmt::format("{} tried to execute a terminal Discover action as a tool", kAgentRuntimeName));
      if (step.calls.size() != 1)
        return error_outcome(fmt::format("{} emitted {} Discover tool calls for one serial decision",
                                         kAgentRuntimeName, step.calls.size()));
      return {SubmitOutcome::Kind::call, take_first_tool_call(step.calls), {}};
    case AgentStep::Kind::completed:
      if (tool == ControllerTool::terminal) return {SubmitOutcome::Kind::completed, {}, {}};
      return error_outcome(
          fmt::format("{} completed after a non-terminal Discover action", kAgentRuntimeName));
  }
  // Each case above returns, so this is reached only by a kind outside the enumerators.
  return error_outcome(agent_run_error_text("unknown step").text());
}

// The list must not be empty, since front on an empty vector is undefined. Later calls keep their
// order.
AgentToolCall take_first_tool_call(std::vector<AgentToolCall>& calls) {
  AgentToolCall first = std::move(calls.front());
  calls.erase(calls.begin());
  return first;
}

}  // namespace corvalune::discover
