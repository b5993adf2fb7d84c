/*
 * Checks a workflow graph from the cheapest rule to the ones that build on earlier results, and
 * returns the first failure. validate_graph covers size, then each node with its operation, then
 * edges, the single trigger and cycles. Later checks lean on earlier ones: edges are resolved by
 * ids already known to be unique, and check_connected counts edges whose ports check_edges has
 * already accepted.
 */
#include "role_workflows/validation.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "role_workflows/templates.h"
#include "workflow_analysis/statements.h"

namespace corvalune::role_workflows {
namespace {

constexpr std::size_t kMaxNodes = 40;
constexpr std::size_t kMaxEdges = 80;
constexpr std::size_t kMaxGraphBytes = 128000;
constexpr double kMaxPosition = 20000;

// Letters are compared as ASCII ranges, so the locale plays no part. all_of alone would accept an
// empty id.
bool valid_node_id(std::string_view id) {
  if (!base::filled_within(id, 80)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Both ends count as valid: 20000 and -20000 pass.
bool valid_position(double value) {
  return std::isfinite(value) && std::fabs(value) <= kMaxPosition;
}

// A trial fill with empty values finds a bad length, an unclosed placeholder or an unknown name.
// The result can still grow too large once real text is inserted.
Result<void> check_template(std::string_view text) {
  auto filled = fill_template(text, "", "", "");
  if (!filled) return fail(std::move(filled.error()));
  return ok();
}

// Titles may hold placeholders too, so they go through the same trial fill.
Result<void> check_title(std::string_view title) {
  if (!base::filled_within(title, 200)) return fail(uncoded, std::string(kActionTitle));
  return check_template(title);
}

Result<void> check_operation(const Operation& op) {
  switch (op.kind) {
    case OperationKind::condition:
      if (!base::filled_within(op.contains, 200)) return fail(uncoded, std::string(kBranchText));
      return ok();
    case OperationKind::draft:
      return check_template(op.template_text);
    case OperationKind::action_item:
      return check_title(op.title);
    case OperationKind::service_action:
      TRY(check_title(op.title));
      return check_template(op.template_text);
    case OperationKind::analyze:
      if (!base::filled_within(op.question, 500)) return fail(uncoded, std::string(kQuestionLength));
      // Leaving the kinds out is valid, but a list that is present must name one to eight known
      // kinds.
      if (op.kinds) {
        if (op.kinds->empty() || op.kinds->size() > 8) return fail(uncoded, std::string(kUnknownKinds));
        for (const auto& kind : *op.kinds) {
          if (!workflow_analysis::statement_kind_from_text(kind)) return fail(uncoded, std::string(kUnknownKinds));
        }
      }
      return ok();
    default:
      return ok();
  }
}

// The pointer leads into graph.nodes and is null when no node has the id.
const Node* find_node(const Graph& graph, std::string_view id) {
  for (const Node& node : graph.nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

bool port_allowed(const Node& source, std::string_view port) {
  if (source.operation.kind == OperationKind::condition) return port == "true" || port == "false";
  return port == "next";
}

// Each node takes at most one incoming edge and each port at most one outgoing edge. Branches
// therefore cannot rejoin: with "true" and "false" both leading to node a, the second edge is
// refused.
Result<void> check_edges(const Graph& graph) {
  std::set<std::string_view> has_input;
  std::set<std::pair<std::string_view, std::string_view>> used_ports;
  for (const Edge& edge : graph.edges) {
    const Node* from = find_node(graph, edge.from);
    if (!from) return fail(uncoded, std::string(kUnknownSource));
    const Node* to = find_node(graph, edge.to);
    if (!to) return fail(uncoded, std::string(kUnknownDestination));
    // The two inserts test and record in one step; `second` is false for a duplicate. They may sit
    // behind the other tests because any refusal ends the check.
    const bool refused = !port_allowed(*from, edge.port) || from->operation.kind == OperationKind::output ||
                         to->operation.kind == OperationKind::meeting || !has_input.insert(edge.to).second ||
                         !used_ports.emplace(edge.from, edge.port).second;
    if (refused) return fail(uncoded, std::string(kConnections));
  }
  return ok();
}

// Settles nodes whose every incoming edge starts at a settled node, pass after pass; what never settles
// lies on (or below) a cycle.
bool acyclic(const Graph& graph) {
  std::set<std::string_view> settled;
  for (bool progress = true; progress;) {
    progress = false;
    for (const Node& node : graph.nodes) {
      if (settled.contains(node.id)) continue;
      // A node without incoming edges is ready at once. For m to a to b with the nodes listed b,
      // a, m, three passes settle m, a and b in turn, and a fourth finds nothing new and ends the
      // loop.
      const bool ready = std::all_of(graph.edges.begin(), graph.edges.end(), [&](const Edge& edge) {
        return edge.to != node.id || settled.contains(edge.from);
      });
      if (ready) {
        settled.insert(node.id);
        progress = true;
      }
    }
  }
  return settled.size() == graph.nodes.size();
}

// Together with the earlier checks this makes the graph a tree: every node except the meeting has
// exactly one input, so following inputs back leads to the meeting.
Result<void> check_connected(const Graph& graph) {
  for (const Node& node : graph.nodes) {
    const auto incoming = std::count_if(graph.edges.begin(), graph.edges.end(),
                                        [&](const Edge& edge) { return edge.to == node.id; });
    if (node.operation.kind != OperationKind::meeting && incoming == 0)
      return fail(uncoded, std::string(kUnconnectedNode));
    const auto outgoing = std::count_if(graph.edges.begin(), graph.edges.end(),
                                        [&](const Edge& edge) { return edge.from == node.id; });
    bool fits = false;
    switch (node.operation.kind) {
      case OperationKind::condition:
        // check_edges allows only "true" and "false" here, each once, so two edges mean both
        // branches are connected.
        fits = outgoing == 2;
        break;
      case OperationKind::output:
        fits = outgoing == 0;
        break;
      case OperationKind::action_item:
      case OperationKind::service_action:
        // A path may end at an action, so an output node after it is optional.
        fits = outgoing <= 1;
        break;
      default:
        fits = outgoing == 1;
        break;
    }
    if (!fits) return fail(uncoded, std::string(kUnconnectedOutput));
  }
  return ok();
}

}  // namespace

Result<void> validate_graph(const Graph& graph, Strictness strictness) {
  // Size and version.
  if (graph.version != 1 || !base::filled_within(graph.name, 120) || !base::filled_within(graph.role, 120) ||
      graph.nodes.empty() || graph.nodes.size() > kMaxNodes || graph.edges.size() > kMaxEdges) {
    return fail(uncoded, std::string(kInvalidSize));
  }
  // A position without a JSON form (not finite) cannot be measured; the node check below refuses it.
  const bool writable = std::all_of(graph.nodes.begin(), graph.nodes.end(), [](const Node& node) {
    return std::isfinite(node.x) && std::isfinite(node.y);
  });
  // Measures the graph's text form, so long labels and templates count as well as the number of
  // nodes.
  if (writable && TRY(graph_to_text(graph)).size() > kMaxGraphBytes) return fail(uncoded, std::string(kInvalidSize));
  // Holds views into the graph's own strings, which must stay unchanged during the check.
  std::set<std::string_view> ids;
  // Nodes, in array order.
  for (const Node& node : graph.nodes) {
    if (!valid_node_id(node.id) || !ids.insert(node.id).second || !base::filled_within(node.label, 120) ||
        !valid_position(node.x) || !valid_position(node.y)) {
      return fail(uncoded, std::string(kInvalidNode));
    }
    TRY(check_operation(node.operation));
  }
  // Must follow the node loop, since find_node returns the first match and relies on unique ids.
  TRY(check_edges(graph));
  const auto triggers = std::count_if(graph.nodes.begin(), graph.nodes.end(), [](const Node& node) {
    return node.operation.kind == OperationKind::meeting;
  });
  if (triggers != 1) return fail(uncoded, std::string(kOneTrigger));
  if (!acyclic(graph)) return fail(uncoded, std::string(kCycle));
  // Lenient accepts loose nodes and missing branches, but everything above still applies,
  // including the single meeting node.
  if (strictness == Strictness::lenient) return ok();
  return check_connected(graph);
}

}  // namespace corvalune::role_workflows
