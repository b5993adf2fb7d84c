#pragma once
// The controller's record of decisions: a small tool-calling agent run of our own. The controller answers
// every model turn itself and hands the run one synthetic call of one of three host-declared tools; the
// run checks the turn discipline (a model turn must be pending, a call must be answered before the next
// turn, the terminal tool completes the run) and keeps the message list the model reads as its action
// history. The runtime is an interface so the controller's protocol checks can be shown against a
// runtime that misbehaves.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

enum class ControllerTool : std::uint8_t { retrieve, invalid_action, terminal };
// "discover_retrieve", "discover_invalid_action", "discover_terminal".
std::string_view tool_name(ControllerTool tool);

inline constexpr std::string_view kControllerOpening =
    "Begin the bounded Discover controller. Use only the current host state and the typed actions supplied "
    "there.";

struct AgentToolCall {
  std::string id;
  std::string call_id;
  std::string name;
  nlohmann::json arguments;
  bool operator==(const AgentToolCall&) const = default;
};

// What the runtime wants next.
struct AgentStep {
  enum class Kind : std::uint8_t { model_turn, tool_execution, completed, error };
  Kind kind = Kind::error;
  std::uint64_t turn = 0;            // model_turn
  std::vector<AgentToolCall> calls;  // tool_execution
  std::string error;                 // error: the runtime's own description
};

// The runtime's verdict on a model response.
struct AgentResponseVerdict {
  enum class Kind : std::uint8_t { accepted, rejected_call, retry_call, protocol_error };
  Kind kind = Kind::accepted;
  std::string tool;   // rejected_call: the refused tool's name
  std::string error;  // protocol_error: the runtime's description
};

class AgentRuntime {
 public:
  virtual ~AgentRuntime() = default;
  virtual AgentStep next_step() = 0;
  // One assistant turn holding only `call`, with the tool names allowed for the turn.
  virtual AgentResponseVerdict model_response(AgentToolCall call,
                                              std::span<const std::string_view> allowed) = 0;
  // Answers the one pending call; the error is the runtime's description.
  virtual Result<void> tool_result(const AgentToolCall& call, nlohmann::json result) = 0;
  // Every message so far, oldest first, as a JSON array.
  virtual Result<std::string> messages_json() const = 0;
};

// Our runtime: starts with the opening user message; `terminal_tool` completes the run.
std::unique_ptr<AgentRuntime> start_agent_run(std::string_view opening, std::string_view terminal_tool);

struct ControllerAgentHandle {
  std::unique_ptr<AgentRuntime> run;
  // The model turn the runtime asked for and the controller has not answered yet.
  std::optional<std::uint64_t> pending_turn;
};

struct SubmitOutcome {
  enum class Kind : std::uint8_t { call, completed, error };
  Kind kind = Kind::error;
  AgentToolCall call;  // the call the controller must execute and answer
  std::string error;
};

// Hands the runtime one decided action and checks how it reacts (see the .cpp for each deviation).
SubmitOutcome submit_controller_action(ControllerAgentHandle& handle, ControllerTool tool,
                                       nlohmann::json arguments);
// Removes and returns the first pending call (the caller has checked there is exactly one).
AgentToolCall take_first_tool_call(std::vector<AgentToolCall>& calls);

}  // namespace corvalune::discover
