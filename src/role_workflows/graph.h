#pragma once
// The JSON forms of a role workflow: the graph document (stored in workflow_definitions, copied into every
// run and automation, exchanged with the page), a saved definition, and a run's steps map. Readers refuse
// unknown keys and keys given twice; writers emit compact JSON with a fixed key order, so the text of a
// graph read from a stored definition is the stored text again.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::role_workflows {

// In declaration order, which is also the order their names are listed in a reader's error.
enum class OperationKind : std::uint8_t {
  meeting,
  analyze,
  condition,
  draft,
  approval,
  output,
  action_item,
  service_action,
};
enum class ItemType : std::uint8_t { decision, task, note };
enum class ServiceKind : std::uint8_t {
  slack_message,
  jira_create,
  jira_comment,
  teams_message,
  google_chat_message,
  telegram_message,
  gmail_send,
  docs_create,
  calendar_create,
  whatsapp_template,
  hubspot_task,
  hubspot_note,
  salesforce_task,
  salesforce_note,
};

std::string_view to_text(OperationKind kind);
std::string_view to_text(ItemType type);
std::string_view to_text(ServiceKind service);

// What a node does; only the fields of its kind mean anything.
struct Operation {
  OperationKind kind = OperationKind::meeting;
  std::string question = {};                              // analyze
  std::optional<std::vector<std::string>> kinds = {};     // analyze: absent means every kind the question asks for
  std::string contains = {};                              // condition
  std::string template_text;                         // draft, service_action ("template")
  ItemType item_type = ItemType::task;               // action_item
  std::string title = {};                                 // action_item, service_action
  ServiceKind service = ServiceKind::slack_message;  // service_action

  bool operator==(const Operation&) const = default;
};

struct Node {
  std::string id = {};
  std::string label = {};
  double x = 0;
  double y = 0;
  Operation operation = {};

  bool operator==(const Node&) const = default;
};

struct Edge {
  std::string from = {};
  std::string to = {};
  std::string port = {};  // "true" or "false" out of a condition, "next" out of any other node

  bool operator==(const Edge&) const = default;
};

struct Graph {
  std::uint32_t version = 1;
  std::string name = {};
  std::string role = {};
  std::vector<Node> nodes = {};
  std::vector<Edge> edges = {};

  bool operator==(const Graph&) const = default;
};

// A stored graph text; an error is the reader's message with " at line L column C" where it knows them.
Result<Graph> parse_graph_text(std::string_view text);
// A graph already parsed as JSON (a command argument).
Result<Graph> parse_graph_value(const nlohmann::json& value);
nlohmann::ordered_json graph_to_json(const Graph& graph);
// The compact text that is stored and that the size limit measures.
Result<std::string> graph_to_text(const Graph& graph);

// The recorded state of one node of a run.
struct Step {
  std::string status = {};
  nlohmann::json output = {};  // objects keep their keys in ascending byte order
  std::optional<std::string> branch = {};

  bool operator==(const Step&) const = default;
};
// Keyed by node id, in ascending byte order.
using StepsMap = std::map<std::string, Step>;

Result<StepsMap> parse_steps_text(std::string_view text);
Result<std::string> steps_to_text(const StepsMap& steps);

// One saved workflow as the page sees it.
struct Definition {
  std::int64_t id = 0;
  std::int64_t revision = 0;
  Graph graph = {};
};
// A `workflow_definitions` row; the graph text must parse.
Result<Definition> definition_row(std::int64_t id, std::int64_t revision, std::string_view graph_text);
// The argument of the save command: {"id", "revision", "graph"}, each exactly once.
Result<Definition> read_definition(const nlohmann::json& value);
nlohmann::ordered_json write_definition(const Definition& definition);

}  // namespace corvalune::role_workflows
