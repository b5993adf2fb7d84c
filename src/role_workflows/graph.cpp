/*
 * Converts workflow graphs, saved definitions and the steps of a run between JSON and typed
 * values. Reading goes down from the document to its nodes, edges and operations, and the first
 * failure ends it with a sentence naming the field or type at fault. Writing builds ordered JSON,
 * so keys come out in the order they are assigned. Both directions use the same name tables, which
 * keeps written kinds readable. Only the shape is checked here: whether an edge's ends name
 * existing nodes, for example, is not looked at.
 */
#include "role_workflows/graph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"

namespace corvalune::role_workflows {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The position of a name is the value of its enumerator: enum_member casts the index to the enum
// and to_text indexes with the enum. "condition" stands at index 2, so it reads as value 2 and
// value 2 is written as "condition". Inserting or reordering names in one place only would change
// the meaning of every later entry. The same holds for the two tables below.
constexpr std::array<std::string_view, 8> kKindNames = {
    "meeting", "analyze", "condition", "draft", "approval", "output", "action_item", "service_action"};
constexpr std::array<std::string_view, 3> kItemTypeNames = {"decision", "task", "note"};
constexpr std::array<std::string_view, 14> kServiceNames = {
    "slack_message",    "jira_create",  "jira_comment",    "teams_message",   "google_chat_message",
    "telegram_message", "gmail_send",   "docs_create",     "calendar_create", "whatsapp_template",
    "hubspot_task",     "hubspot_note", "salesforce_task", "salesforce_note"};

// One name stands alone, two give "`a` or `b`", and three give "`a`, `b` or `c`": the last
// separator is the word, the earlier ones are commas.
std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Strings and numbers are shown as JSON, a string with its quotes and escapes. Arrays and objects
// are named by kind only, so a message never repeats a whole nested document.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The number 5 where text is needed gives "invalid type: integer `5`, expected a string".
std::unexpected<Failure> invalid_type(const Json& value, std::string_view expected) {
  return fail(uncoded, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// The object's members, refusing any key outside `allowed`.
Result<const Json*> object_with_keys(const Json& value, std::string_view what,
                                     std::span<const std::string_view> allowed) {
  if (!value.is_object()) return invalid_type(value, fmt::format("struct {}", what));
  // Only surplus keys are found here. A missing one is reported by required() when the member is
  // read, so an object with both faults is refused for the surplus key.
  for (const auto& [key, member] : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(uncoded, fmt::format("unknown field `{}`, expected {}", key, quoted_list(allowed)));
    }
  }
  // This is the same object that came in; the callers here use the call for its failure alone.
  return &value;
}

// The pointer leads into `object` and is good only while that value lives unchanged. A member
// holding null counts as present, and it is left to the caller whether null is acceptable.
Result<const Json*> required(const Json& object, std::string_view key) {
  auto found = object.find(std::string(key));
  if (found == object.end()) return fail(uncoded, fmt::format("missing field `{}`", key));
  return &*found;
}

Result<std::string> string_member(const Json& object, std::string_view key) {
  const Json* value = TRY(required(object, key));
  if (!value->is_string()) return invalid_type(*value, "a string");
  return value->get<std::string>();
}

// Whole numbers are accepted too and converted, so a position given as 3 reads as 3.0.
Result<double> number_member(const Json& object, std::string_view key) {
  const Json* value = TRY(required(object, key));
  if (!value->is_number()) return invalid_type(*value, "f64");
  return value->get<double>();
}

// E must count from 0 in the order of `names`, as the matching index is cast to it. The match is
// exact, including case: "task" in kItemTypeNames gives 1, "Task" is refused.
template <class E, std::size_t N>
Result<E> enum_member(const Json& object, std::string_view key,
                      const std::array<std::string_view, N>& names) {
  const Json* value = TRY(required(object, key));
  if (!value->is_string()) return invalid_type(*value, "a string");
  const auto& text = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return fail(uncoded, fmt::format("unknown variant `{}`, expected one of {}", text, quoted_list(names)));
}

// The kind is read first because it decides which other keys are allowed, so an unknown kind is
// reported before any unknown key. Fields that belong to other kinds keep their defaults.
Result<Operation> read_operation(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "internally tagged enum Operation");
  Operation operation;
  operation.kind = TRY(enum_member<OperationKind>(value, "kind", kKindNames));
  static constexpr std::array<std::string_view, 3> kAnalyze = {"kind", "question", "kinds"};
  static constexpr std::array<std::string_view, 2> kCondition = {"kind", "contains"};
  static constexpr std::array<std::string_view, 2> kDraft = {"kind", "template"};
  static constexpr std::array<std::string_view, 3> kActionItem = {"kind", "item_type", "title"};
  static constexpr std::array<std::string_view, 4> kServiceAction = {"kind", "service", "title", "template"};
  switch (operation.kind) {
    case OperationKind::meeting:
    case OperationKind::approval:
    case OperationKind::output:
      // The kinds without fields take no notice of other keys.
      break;
    case OperationKind::analyze: {
      TRY(object_with_keys(value, "Operation", kAnalyze));
      operation.question = TRY(string_member(value, "question"));
      auto kinds = value.find("kinds");
      // Missing and null both leave the optional empty. An empty array gives a list that is
      // present but has no entries, and graph_to_json keeps the two apart by writing the key only
      // for a present list.
      if (kinds != value.end() && !kinds->is_null()) {
        if (!kinds->is_array()) return invalid_type(*kinds, "a sequence");
        // Made before the loop so that an empty array still counts as given.
        operation.kinds.emplace();
        for (const auto& entry : *kinds) {
          if (!entry.is_string()) return invalid_type(entry, "a string");
          operation.kinds->push_back(entry.get<std::string>());
        }
      }
      break;
    }
    case OperationKind::condition:
      TRY(object_with_keys(value, "Operation", kCondition));
      operation.contains = TRY(string_member(value, "contains"));
      break;
    case OperationKind::draft:
      TRY(object_with_keys(value, "Operation", kDraft));
      operation.template_text = TRY(string_member(value, "template"));
      break;
    case OperationKind::action_item:
      TRY(object_with_keys(value, "Operation", kActionItem));
      operation.item_type = TRY(enum_member<ItemType>(value, "item_type", kItemTypeNames));
      operation.title = TRY(string_member(value, "title"));
      break;
    case OperationKind::service_action:
      TRY(object_with_keys(value, "Operation", kServiceAction));
      operation.service = TRY(enum_member<ServiceKind>(value, "service", kServiceNames));
      operation.title = TRY(string_member(value, "title"));
      operation.template_text = TRY(string_member(value, "template"));
      break;
  }
  return operation;
}

Result<Node> read_node(const Json& value) {
  static constexpr std::array<std::string_view, 5> kKeys = {"id", "label", "x", "y", "operation"};
  TRY(object_with_keys(value, "Node", kKeys));
  Node node;
  node.id = TRY(string_member(value, "id"));
  node.label = TRY(string_member(value, "label"));
  node.x = TRY(number_member(value, "x"));
  node.y = TRY(number_member(value, "y"));
  // required() answers a pointer into `value`, hence the dereference before the operation is read.
  node.operation = TRY(read_operation(*TRY(required(value, "operation"))));
  return node;
}

Result<Edge> read_edge(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"from", "to", "port"};
  TRY(object_with_keys(value, "Edge", kKeys));
  Edge edge;
  edge.from = TRY(string_member(value, "from"));
  edge.to = TRY(string_member(value, "to"));
  edge.port = TRY(string_member(value, "port"));
  return edge;
}

// The first entry that cannot be read fails the whole list, and no partial result is returned. An
// empty array is accepted and gives an empty vector.
template <class T, class F>
Result<std::vector<T>> read_list(const Json& object, std::string_view key, F&& read_one) {
  const Json* value = TRY(required(object, key));
  if (!value->is_array()) return invalid_type(*value, "a sequence");
  std::vector<T> items;
  items.reserve(value->size());
  for (const auto& entry : *value) items.push_back(TRY(read_one(entry)));
  return items;
}

// Reads one JSON text with the strict reader (keys given twice refused).
Result<Json> parse_text(std::string_view text) {
  return base::json::parse(text);
}

}  // namespace

// The kind must be one of the table's values, as it is used as an index without a check. The view
// leads to constant text and may be kept.
std::string_view to_text(OperationKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}
std::string_view to_text(ItemType type) {
  return kItemTypeNames[static_cast<std::size_t>(type)];
}
std::string_view to_text(ServiceKind service) {
  return kServiceNames[static_cast<std::size_t>(service)];
}

Result<Graph> parse_graph_value(const Json& value) {
  static constexpr std::array<std::string_view, 5> kKeys = {"version", "name", "role", "nodes", "edges"};
  TRY(object_with_keys(value, "Graph", kKeys));
  Graph graph;
  const Json* version = TRY(required(value, "version"));
  // A value built in memory holds a signed integer where a parsed text holds an unsigned one.
  const bool whole =
      version->is_number_unsigned() || (version->is_number_integer() && version->get<std::int64_t>() >= 0);
  // The test for a whole number has to come first, since the conversion would turn 1.5 into 1 and
  // a negative number into a large positive one. 4294967295 is the highest version accepted and
  // 4294967296 is refused.
  if (!whole || version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return invalid_type(*version, "u32");
  }
  // Cannot lose digits after the range check. Which versions are supported is not decided here.
  graph.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  graph.name = TRY(string_member(value, "name"));
  graph.role = TRY(string_member(value, "role"));
  graph.nodes = TRY(read_list<Node>(value, "nodes", read_node));
  graph.edges = TRY(read_list<Edge>(value, "edges", read_edge));
  return graph;
}

Result<Graph> parse_graph_text(std::string_view text) {
  return parse_graph_value(TRY(parse_text(text)));
}

Ordered graph_to_json(const Graph& graph) {
  Ordered nodes = Ordered::array();
  for (const Node& node : graph.nodes) {
    const Operation& op = node.operation;
    Ordered operation = Ordered::object();
    operation["kind"] = to_text(op.kind);
    switch (op.kind) {
      case OperationKind::analyze:
        operation["question"] = op.question;
        // An absent list leaves the key out, which read_operation reads back as absent.
        if (op.kinds) operation["kinds"] = *op.kinds;
        break;
      case OperationKind::condition:
        operation["contains"] = op.contains;
        break;
      case OperationKind::draft:
        operation["template"] = op.template_text;
        break;
      case OperationKind::action_item:
        operation["item_type"] = to_text(op.item_type);
        operation["title"] = op.title;
        break;
      case OperationKind::service_action:
        operation["service"] = to_text(op.service);
        operation["title"] = op.title;
        operation["template"] = op.template_text;
        break;
      // The kinds without fields write nothing but their name. A new kind with fields needs its
      // own case, both here and in read_operation, or its fields would be lost on saving.
      default:
        break;
    }
    Ordered entry = Ordered::object();
    entry["id"] = node.id;
    entry["label"] = node.label;
    entry["x"] = node.x;
    entry["y"] = node.y;
    entry["operation"] = std::move(operation);
    nodes.push_back(std::move(entry));
  }
  Ordered edges = Ordered::array();
  for (const Edge& edge : graph.edges) {
    Ordered entry = Ordered::object();
    entry["from"] = edge.from;
    entry["to"] = edge.to;
    entry["port"] = edge.port;
    edges.push_back(std::move(entry));
  }
  Ordered document = Ordered::object();
  document["version"] = graph.version;
  document["name"] = graph.name;
  document["role"] = graph.role;
  document["nodes"] = std::move(nodes);
  document["edges"] = std::move(edges);
  return document;
}

Result<std::string> graph_to_text(const Graph& graph) {
  // Not-a-number and infinite positions have no JSON form; the writer would give null, which no reader
  // takes back.
  for (const Node& node : graph.nodes) {
    if (!std::isfinite(node.x) || !std::isfinite(node.y))
      return fail(uncoded, "a node position is not a finite number");
  }
  return base::json::to_compact_string(graph_to_json(graph));
}

// Less strict than the graph readers: a step with keys other than the three read here is accepted
// and those keys are dropped.
Result<StepsMap> parse_steps_text(std::string_view text) {
  const Json document = TRY(parse_text(text));
  if (!document.is_object()) return invalid_type(document, "a map");
  StepsMap steps;
  for (const auto& [id, value] : document.items()) {
    if (!value.is_object()) return invalid_type(value, "struct Step");
    Step step;
    step.status = TRY(string_member(value, "status"));
    // The output may be any JSON value, null included, but the key has to be there.
    step.output = *TRY(required(value, "output"));
    auto branch = value.find("branch");
    // A missing branch and a null one both mean that the step has none; any other value must be
    // text.
    if (branch != value.end() && !branch->is_null()) {
      if (!branch->is_string()) return invalid_type(*branch, "a string");
      step.branch = branch->get<std::string>();
    }
    // The strict reader has already refused ids given twice, so emplace does not meet an id it
    // would silently skip.
    steps.emplace(id, std::move(step));
  }
  return steps;
}

// A step `a` without a branch and with null output becomes an object under the key "a" holding
// status, output null and branch null, which parse_steps_text reads back to the same step. An
// empty map gives "{}".
Result<std::string> steps_to_text(const StepsMap& steps) {
  // Written by hand so a large output is not copied into an ordered document first.
  std::string out = "{";
  bool first = true;
  for (const auto& [id, step] : steps) {
    if (!first) out += ',';
    first = false;
    // Ids and texts go through the JSON writer so that quotes and control characters in them are
    // escaped; joining them in raw could break the document.
    out += base::json::to_compact_string(Json(id));
    out += R"(:{"status":)";
    out += base::json::to_compact_string(Json(step.status));
    out += R"(,"output":)";
    out += base::json::to_compact_string(step.output);
    out += R"(,"branch":)";
    out += step.branch ? base::json::to_compact_string(Json(*step.branch)) : "null";
    out += '}';
  }
  out += '}';
  return out;
}

// The stored text holds the graph alone; the id and revision come from the row's own columns,
// where a save raises the revision.
Result<Definition> definition_row(std::int64_t id, std::int64_t revision, std::string_view graph_text) {
  return Definition{.id = id, .revision = revision, .graph = TRY(parse_graph_text(graph_text))};
}

Result<Definition> read_definition(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "revision", "graph"};
  TRY(object_with_keys(value, "Definition", kKeys));
  auto integer = [&](std::string_view key) -> Result<std::int64_t> {
    const Json* member = TRY(required(value, key));
    // The library also calls an unsigned number an integer, hence the second test. This branch
    // takes signed values as they are, negative ones included, so the range of ids and revisions
    // is not judged here.
    if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<std::int64_t>();
    // A parsed 7 is held as unsigned and arrives here. 9223372036854775807 still fits the signed
    // type, while one more is refused instead of wrapping to a negative number.
    if (member->is_number_unsigned() &&
        member->get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(member->get<std::uint64_t>());
    }
    return invalid_type(*member, "i64");
  };
  Definition definition;
  definition.id = TRY(integer("id"));
  definition.revision = TRY(integer("revision"));
  definition.graph = TRY(parse_graph_value(*TRY(required(value, "graph"))));
  return definition;
}

// Gives the shape that read_definition accepts, so a page can send back what it received, with its
// id and revision, to save over the same row.
Ordered write_definition(const Definition& definition) {
  Ordered out = Ordered::object();
  out["id"] = definition.id;
  out["revision"] = definition.revision;
  out["graph"] = graph_to_json(definition.graph);
  return out;
}

}  // namespace corvalune::role_workflows
