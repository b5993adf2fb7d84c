#pragma once
// The one check every graph passes before it is saved (lenient: unfinished graphs may be kept), and before
// a run of it is queued by hand or an automation is saved for it (strict: everything connected). The
// first rule that fails gives its message.

#include <string_view>

#include "base/result.h"
#include "role_workflows/graph.h"

namespace corvalune::role_workflows {

inline constexpr std::string_view kInvalidSize = "Invalid workflow size or version.";
inline constexpr std::string_view kInvalidNode = "Invalid or duplicate workflow node.";
inline constexpr std::string_view kBranchText = "A branch needs text to match.";
inline constexpr std::string_view kActionTitle = "An action title must contain 1–200 characters.";
inline constexpr std::string_view kQuestionLength = "An analysis question must contain 1–500 characters.";
inline constexpr std::string_view kUnknownKinds = "An analysis step names an unknown kind of statement.";
inline constexpr std::string_view kUnknownSource = "Unknown source node.";
inline constexpr std::string_view kUnknownDestination = "Unknown destination node.";
inline constexpr std::string_view kConnections = "Use one input per node and one connection per output port.";
inline constexpr std::string_view kOneTrigger = "A workflow needs exactly one meeting trigger.";
inline constexpr std::string_view kCycle = "Workflow connections cannot contain a cycle.";
inline constexpr std::string_view kUnconnectedNode = "Connect every node before running.";
inline constexpr std::string_view kUnconnectedOutput =
    "Connect every output, including both branch paths, to a result.";

enum class Strictness : unsigned char { lenient, strict };

Result<void> validate_graph(const Graph& graph, Strictness strictness);

}  // namespace corvalune::role_workflows
