// The workflow library's commands through the command guard: save new and replaced workflows under the
// revision the editor loaded, list them, delete them with their queued runs, and every refusal leaves the
// library as it was.

#include <functional>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "role_workflows/commands.h"
#include "role_workflows/graph.h"
#include "role_workflows/templates.h"
#include "role_workflows/validation.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;

// Builds the graph the tests start from: meeting `m1` at node 0, output `o1` at node 1, and one
// edge between them. Several cases reach in by position (`nodes[1]`, `edges[0]`), so changing the
// order here changes what they test. The lone edge sits in `json::array` because bare braces
// around a single element may not come out as a list.
json simple_graph(const std::string& name = "Follow-up") {
  return json{
      {"version", 1},
      {"name", name},
      {"role", "Manager"},
      {"nodes",
       {{{"id", "m1"}, {"label", "Meeting"}, {"x", 0}, {"y", 0}, {"operation", {{"kind", "meeting"}}}},
        {{"id", "o1"}, {"label", "Result"}, {"x", 100}, {"y", 0}, {"operation", {{"kind", "output"}}}}}},
      {"edges", json::array({{{"from", "m1"}, {"to", "o1"}, {"port", "next"}}})}};
}

// Id 0 asks for a new workflow and another id names the row to replace, with `revision` as the one
// the caller last saw. The graph goes in as a JSON value, not as quoted text.
std::string save_args(std::int64_t id, std::int64_t revision, const json& graph) {
  return json{{"definition", {{"id", id}, {"revision", revision}, {"graph", graph}}}}.dump();
}

class WorkflowDefinitions : public WorkflowFixture {};

TEST_F(WorkflowDefinitions, SaveCreatesAndReplacesUnderTheLoadedRevision) {
  // Revision 17 has no bearing on a new workflow: the answer below still reports revision 1.
  const auto created = call("workflow_save", save_args(0, 17, simple_graph()));
  ASSERT_TRUE(created.ok) << created.text;
  // The expected graph goes through the library's own parser and writer, because the answer
  // carries that rendering. A plain `dump()` of `simple_graph()` would tie the test to nlohmann's
  // key order.
  const std::string expected_graph =
      *role_workflows::graph_to_text(*role_workflows::parse_graph_value(simple_graph()));
  EXPECT_EQ(created, resolved(R"({"id":1,"revision":1,"graph":)" + expected_graph + "}"));

  // The prefix is exactly 22 characters long, so it fixes the id and the step from revision 1 to 2
  // and leaves the graph to the listing below.
  EXPECT_EQ(call("workflow_save", save_args(1, 1, simple_graph("Renamed"))).text.substr(0, 22),
            R"({"id":1,"revision":2,")");
  // The same revision again, an id that does not exist, a negative one: refused, nothing changes.
  for (const auto& [id, revision] : {std::pair{1, 1}, std::pair{9, 1}, std::pair{-3, 1}}) {
    // The rename moved row 1 to revision 2, so {1, 1} is now stale. A stale revision and an
    // unknown id get the same sentence.
    EXPECT_EQ(call("workflow_save", save_args(id, revision, simple_graph("Again"))),
              rejected(role_workflows::kDefinitionChanged));
  }
  // Revision 2 and a single row show that the refused saves neither touched row 1 nor inserted a
  // row for id 9.
  EXPECT_EQ(int_of("SELECT revision FROM workflow_definitions WHERE id=1"), 2);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_definitions"), 1);

  const auto listed = call("workflow_definitions");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(json::parse(listed.text)[0]["graph"]["name"], "Renamed");
}

TEST_F(WorkflowDefinitions, RefusalsComeBeforeTheStoreAndLeaveTheLibraryAlone) {
  json unconnected = simple_graph();
  // With no edges the output node has no input. This save also leaves the one row that the later
  // count and the bulk insert build on.
  unconnected["edges"] = json::array();
  // Lenient: an unfinished graph may be saved.
  EXPECT_TRUE(call("workflow_save", save_args(0, 0, unconnected)).ok);
  json bad = simple_graph();
  // The version is the sole difference from a graph that saves, so it alone causes the refusal.
  bad["version"] = 2;
  EXPECT_EQ(call("workflow_save", save_args(0, 0, bad)), rejected(role_workflows::kInvalidSize));
  // Arguments that do not read are the shell's argument error.
  const auto fraction =
      call("workflow_save", json{{"definition", {{"id", 0.5}, {"revision", 0}, {"graph", bad}}}}.dump());
  // `bad` still carries version 2, yet the complaint is about the argument: the fractional id
  // stops the call before the graph is judged.
  EXPECT_FALSE(fraction.ok);
  EXPECT_TRUE(fraction.text.starts_with("invalid args `definition` for command `workflow_save`: "))
      << fraction.text;
  const auto missing = call("workflow_save", json{{"definition", {{"id", 0}, {"revision", 0}}}}.dump());
  EXPECT_TRUE(missing.text.find("missing field `graph`") != std::string::npos) << missing.text;
  // A delete without a revision is refused too, and the count below shows that row 1 survived it.
  EXPECT_FALSE(call("workflow_delete", R"({"id":1})").ok);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_definitions"), 1);

  // 200 workflows fill the library; replacing one still works.
  exec(
      "INSERT INTO workflow_definitions(revision, graph) SELECT 1, graph FROM workflow_definitions, "
      "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 199) SELECT i FROM n)");
  // The insert crosses the one stored row with the numbers 1 to 199, so 1 + 199 = 200 rows. It
  // reaches 200 only while exactly one row exists beforehand.
  EXPECT_EQ(call("workflow_save", save_args(0, 0, simple_graph())), rejected(role_workflows::kLibraryFull));
  // The copied rows were given revision 1, which is why row 5 can be replaced with it.
  EXPECT_TRUE(call("workflow_save", save_args(5, 1, simple_graph("Fifth"))).ok);
  EXPECT_EQ(json::parse(call("workflow_definitions").text).size(), 200u);

  // A stored graph that no longer reads fails the listing as a whole.
  exec("UPDATE workflow_definitions SET graph='{\"version\":1}' WHERE id=7");
  // Row 7 now holds a version and nothing else. One such row out of 200 is enough to fail the
  // call, and the error names the first missing field.
  const auto listing = call("workflow_definitions");
  EXPECT_FALSE(listing.ok);
  EXPECT_TRUE(listing.text.find("missing field `name`") != std::string::npos) << listing.text;
}

// Arguments far larger than any workflow are refused by their size before they are read: a 10 MB name,
// and a small workflow padded out to 2 MB, which reading would have accepted.
TEST_F(WorkflowDefinitions, OversizedArgumentsAreRefusedBeforeTheyAreRead) {
  // Leading spaces are legal JSON whitespace, so the padding changes the length of the text and
  // not its meaning.
  const std::string padded = std::string(2 * 1024 * 1024, ' ') + save_args(0, 0, simple_graph());
  for (const std::string& args :
       {save_args(0, 0, simple_graph(std::string(10 * 1024 * 1024, 'n'))), padded}) {
    EXPECT_EQ(call("workflow_save", args), rejected(role_workflows::kInvalidSize));
  }
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_definitions"), 0);
  // The same graph without the padding saves, which shows that length was the reason for the
  // refusal.
  EXPECT_TRUE(call("workflow_save", save_args(0, 0, simple_graph())).ok);
}

// What the editor sends is checked before anything is stored: each graph is refused with its sentence.
TEST_F(WorkflowDefinitions, InvalidGraphsAreRefusedBySaveWithTheirSentence) {
  // Returns a change that appends node `n1` and feeds it from `m1`, so the node is connected and
  // its operation is the thing at fault. The operation is captured by value because the returned
  // lambda outlives this call.
  auto with_node = [](json operation) {
    return [operation](json& g) {
      g["nodes"].push_back({{"id", "n1"}, {"label", "Step"}, {"x", 50}, {"y", 0}, {"operation", operation}});
      g["edges"].push_back({{"from", "m1"}, {"to", "n1"}, {"port", "next"}});
    };
  };
  // A case pairs one change to a good graph with the sentence it must produce. `std::function`
  // lets plain lambdas and the capturing ones from `with_node` share a table.
  const struct {
    const char* what;
    std::function<void(json&)> change;
    std::string_view message;
  } cases[] = {
      {"blank name", [](json& g) { g["name"] = " "; }, role_workflows::kInvalidSize},
      {"repeated node id", [](json& g) { g["nodes"][1]["id"] = "m1"; }, role_workflows::kInvalidNode},
      {"blank branch text", with_node({{"kind", "condition"}, {"contains", " "}}),
       role_workflows::kBranchText},
      {"empty question", with_node({{"kind", "analyze"}, {"question", ""}}), role_workflows::kQuestionLength},
      {"unknown statement kind",
       with_node({{"kind", "analyze"}, {"question", "Risks?"}, {"kinds", json::array({"rumour"})}}),
       role_workflows::kUnknownKinds},
      {"action title too long",
       with_node({{"kind", "action_item"}, {"item_type", "task"}, {"title", std::string(201, 't')}}),
       role_workflows::kActionTitle},
      {"unknown draft placeholder", with_node({{"kind", "draft"}, {"template", "Hi {{name}}"}}),
       role_workflows::kTemplateUnknownName},
      {"edge from nowhere", [](json& g) { g["edges"][0]["from"] = "zz"; }, role_workflows::kUnknownSource},
      {"two inputs", [](json& g) { g["edges"].push_back(g["edges"][0]); }, role_workflows::kConnections},
      {"no meeting",
       [](json& g) {
         // Turning the meeting into an approval leaves the graph with no meeting node, while the
         // edge to `o1` stays intact.
         g["nodes"][0]["operation"] = {{"kind", "approval"}};
       },
       role_workflows::kOneTrigger},
      {"cycle",
       [](json& g) {
         g["nodes"].push_back(
             {{"id", "a"}, {"label", "A"}, {"x", 0}, {"y", 9}, {"operation", {{"kind", "approval"}}}});
         g["nodes"].push_back(
             {{"id", "b"}, {"label", "B"}, {"x", 0}, {"y", 9}, {"operation", {{"kind", "approval"}}}});
         // `a` and `b` feed each other, so both have exactly one input and neither trips the
         // connection rule that the doubled edge above breaks. `m1` to `o1` stays valid beside
         // them, leaving the loop as the fault.
         g["edges"].push_back({{"from", "a"}, {"to", "b"}, {"port", "next"}});
         g["edges"].push_back({{"from", "b"}, {"to", "a"}, {"port", "next"}});
       },
       role_workflows::kCycle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh graph per case keeps one case's damage out of the next.
    json graph = simple_graph();
    c.change(graph);
    EXPECT_EQ(call("workflow_save", save_args(0, 0, graph)), rejected(c.message));
  }
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_definitions"), 0);
}

TEST_F(WorkflowDefinitions, DeleteCancelsOnlyQueuedRunsAndAStaleRevisionUndoesIt) {
  ASSERT_TRUE(call("workflow_save", save_args(0, 0, simple_graph())).ok);
  const auto meeting = add_recording("Call", {{"u1", "Ann", "Hello", 0}});
  // The runs are queued with the text as stored, not with the test's own JSON.
  const std::string text = *query_text(*store_, "SELECT graph FROM workflow_definitions WHERE id=1");
  const auto queued = *queue(text, {meeting});
  const auto running = *queue(text, {meeting});
  const auto completed = *queue(text, {meeting});
  // The statuses are written straight into the table, giving one run in each of three states
  // without executing any.
  exec("UPDATE workflow_runs SET status='running' WHERE id=" + std::to_string(running));
  exec("UPDATE workflow_runs SET status='completed' WHERE id=" + std::to_string(completed));
  // An automation row for workflow 1 gives the delete a dependent row to remove.
  exec(
      "INSERT INTO workflow_automation(workflow_id, enabled, mode, intent_rule, title_filter, "
      "interval_hours, "
      "next_due, cursor, graph) VALUES(1, 1, 'meeting', '', '', 0, 0, 0, 'g')");

  // The stored revision is 1, so 4 is refused. The queued run must still be queued afterwards: a
  // refused delete may not leave its cancellations behind.
  EXPECT_EQ(call("workflow_delete", R"({"id":1,"revision":4})"),
            rejected(role_workflows::kDefinitionChanged));
  EXPECT_EQ(*query_text(*store_, "SELECT status FROM workflow_runs WHERE id=" + std::to_string(queued)),
            "queued");

  EXPECT_EQ(call("workflow_delete", R"({"id":1,"revision":1})"), resolved("null"));
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_definitions"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_automation"), 0);
  // Status and revision are read as one string, so `cancelled2` means cancelled at revision 2.
  EXPECT_EQ(
      *query_text(*store_, "SELECT status || revision FROM workflow_runs WHERE id=" + std::to_string(queued)),
      "cancelled2");
  // Runs that had started or finished keep their status even though their workflow is gone.
  EXPECT_EQ(*query_text(*store_, "SELECT status FROM workflow_runs WHERE id=" + std::to_string(running)),
            "running");
  EXPECT_EQ(*query_text(*store_, "SELECT status FROM workflow_runs WHERE id=" + std::to_string(completed)),
            "completed");
}

}  // namespace
}  // namespace corvalune::testing
