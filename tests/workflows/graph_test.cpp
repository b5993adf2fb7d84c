// The graph document, its check and draft templates: reading and writing keep every value and order, a
// table of invalid graphs is refused with the user's sentences, and templates fill values as plain text.

#include "role_workflows/graph.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "role_workflows/templates.h"
#include "role_workflows/validation.h"
#include "support/failure_text.h"

namespace corvalune::role_workflows {
namespace {

using nlohmann::json;

// The label is derived from the id, so "a1" gets "Step a1", which the writing test looks for.
// Positions are doubles, which is why a default of 0 shows up as 0.0 in the written text.
json node(const std::string& id, json operation, double x = 0, double y = 0) {
  return json{{"id", id}, {"label", "Step " + id}, {"x", x}, {"y", y}, {"operation", std::move(operation)}};
}
// The default port suits nodes with a single way out. Edges leaving a condition must name "true"
// or "false".
json edge(const std::string& from, const std::string& to, const std::string& port = "next") {
  return json{{"from", from}, {"to", to}, {"port", port}};
}

// meeting → analyze → condition → (true) action item, (false) output.
json sales_graph() {
  // The tests address these entries by position: nodes 0 to 4 are m1, a1, c1, t1, o1, and edges 0
  // to 3 follow the path, with the false branch last. Reordering them or inserting one before the
  // end silently changes what the cases below modify.
  return json{
      {"version", 1},
      {"name", "Sales follow-up"},
      {"role", "Account executive"},
      {"nodes",
       {node("m1", {{"kind", "meeting"}}),
        node("a1", {{"kind", "analyze"}, {"question", "What are the next steps?"}}),
        node("c1", {{"kind", "condition"}, {"contains", "pricing"}}),
        node("t1", {{"kind", "action_item"}, {"item_type", "task"}, {"title", "{{ meeting }}: follow-up"}}),
        node("o1", {{"kind", "output"}})}},
      {"edges", {edge("m1", "a1"), edge("a1", "c1"), edge("c1", "t1", "true"), edge("c1", "o1", "false")}}};
}

// The "read: " prefix keeps a reading failure apart from a validation sentence, so a case that
// breaks the format by mistake cannot match the sentence it expects.
Result<void> check(const json& graph, Strictness strictness = Strictness::strict) {
  auto read = parse_graph_value(graph);
  if (!read) return fail(uncoded, "read: " + read.error().text());
  return validate_graph(*read, strictness);
}

TEST(GraphDocument, WritingThenReadingKeepsEveryValueAndTheStoredText) {
  json graph = sales_graph();
  // This node and the next have no edges. That is fine here because the graph is read and written
  // but not validated. The position -20000 is the lowest that validation accepts, and 19999.5
  // shows that fractions survive.
  graph["nodes"].push_back(node(
      "s1",
      {{"kind", "service_action"}, {"service", "hubspot_note"}, {"title", "Note"}, {"template", "{{text}}"}},
      -20000, 19999.5));
  // Gives kinds in an order that is not alphabetical, so a writer or reader that sorted them would
  // show up in the comparison with the source values only if both texts differed; a1 covers the
  // node without kinds.
  graph["nodes"].push_back(
      node("k1", {{"kind", "analyze"}, {"question", "Risks?"}, {"kinds", {"risk", "problem"}}}));
  auto read = parse_graph_value(graph);
  ASSERT_TRUE(read) << read.error();
  const std::string text = *graph_to_text(*read);
  auto again = parse_graph_text(text);
  ASSERT_TRUE(again) << again.error();
  // Equal values alone would not prove a stable text, so the next line also compares the two
  // written forms.
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(*graph_to_text(*again), text);
  // The key orders of the writer; an analyze node without kinds is written without them.
  EXPECT_TRUE(
      text.starts_with(R"({"version":1,"name":"Sales follow-up","role":"Account executive","nodes":[)"))
      << text;
  EXPECT_NE(text.find(R"({"id":"a1","label":"Step a1","x":0.0,"y":0.0,"operation":{"kind":"analyze",)"
                      R"("question":"What are the next steps?"}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("operation":{"kind":"service_action","service":"hubspot_note","title":"Note",)"
                      R"("template":"{{text}}"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"from":"c1","to":"t1","port":"true"})"), std::string::npos);
}

// Strictness depends on the place: an unknown key is refused on a node and in an analyze operation
// but dropped in a meeting operation. The reader checks types and names, not ranges; a version of
// 2 gets through it and is refused by validation.
TEST(GraphDocument, ReaderRefusesWhatTheFormatDoesNotHold) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    const char* error_part;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"extra key on a node", [](json& g) { g["nodes"][0]["colour"] = "red"; }, "unknown field `colour`"},
      {"extra key inside a meeting operation is dropped",
       [](json& g) { g["nodes"][0]["operation"]["colour"] = 1; }, ""},
      {"extra key inside an analyze operation", [](json& g) { g["nodes"][1]["operation"]["colour"] = 1; },
       "unknown field `colour`"},
      {"node without x", [](json& g) { g["nodes"][0].erase("x"); }, "missing field `x`"},
      {"unknown kind", [](json& g) { g["nodes"][4]["operation"]["kind"] = "loop"; },
       "unknown variant `loop`"},
      {"crm_activity is not a service",
       [](json& g) {
         // The whole operation is replaced with one that has the same fields as a valid service
         // action, so the service name is what gets refused.
         g["nodes"][3]["operation"] = {
             {"kind", "service_action"}, {"service", "crm_activity"}, {"title", "t"}, {"template", "x"}};
       },
       "unknown variant `crm_activity`"},
      {"item type in capitals", [](json& g) { g["nodes"][3]["operation"]["item_type"] = "Task"; },
       "unknown variant `Task`"},
      {"version as text", [](json& g) { g["version"] = "1"; }, "invalid type"},
      {"kinds null reads as none", [](json& g) { g["nodes"][1]["operation"]["kinds"] = nullptr; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh graph, so changes do not add up.
    json graph = sales_graph();
    c.change(graph);
    auto read = parse_graph_value(graph);
    if (*c.error_part == '\0') {
      EXPECT_TRUE(read) << read.error();
    } else {
      // ASSERT leaves the whole test, so a case that wrongly reads also stops the cases after it.
      // It has to, since the next line takes the error.
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find(c.error_part), std::string::npos) << read.error();
    }
  }
  // A stored text that is not JSON names where the reader stopped.
  auto broken = parse_graph_text(R"({"version":1,)");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find(" at line 1 column"), std::string::npos) << broken.error();
}

// Capitals sort before small letters, so "B3" comes before "a1" and "b2". The keys inside an
// output are sorted as well: z, a becomes a, z. A missing branch is written as null and the extra
// key x is dropped.
TEST(GraphDocument, StepsMapIsWrittenInByteOrderAndReadLeniently) {
  auto steps = parse_steps_text(
      R"({"b2":{"status":"completed","output":{"z":1,"a":2},"branch":"true"},)"
      R"("a1":{"status":"running","output":null},"B3":{"status":"skipped","output":null,"x":5}})");
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_FALSE(steps->at("a1").branch);
  EXPECT_EQ(
      *steps_to_text(*steps),
      R"({"B3":{"status":"skipped","output":null,"branch":null},"a1":{"status":"running","output":null,)"
      R"("branch":null},"b2":{"status":"completed","output":{"a":2,"z":1},"branch":"true"}})");
  // The output field must be present even though its value may be null.
  EXPECT_FALSE(parse_steps_text(R"({"a1":{"status":"running"}})"));
  // A repeated step id is refused; the later entry does not replace the earlier one.
  EXPECT_FALSE(parse_steps_text(R"({"a1":{"status":"running","output":1},"a1":{"status":"x","output":2}})"));
}

// Several changes break more than one rule, so the expected sentences also fix the order of the
// checks: sizes, then nodes, then connections, then the single trigger, then cycles, then
// unconnected parts. Moving a check can change which sentence the user sees.
TEST(GraphValidation, InvalidGraphsAreRefusedWithTheirSentence) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string_view message;
  };
  // Two cases capture this by reference, so it must be declared before the table and outlive it.
  // The case with a trailing space shows that the length is counted before trimming: 120 + 1 is
  // 121.
  const std::string name120(120, 'n');
  const std::vector<Case> cases = {
      {"version 2", [](json& g) { g["version"] = 2; }, kInvalidSize},
      {"blank name", [](json& g) { g["name"] = "   "; }, kInvalidSize},
      {"name of 121 characters", [&](json& g) { g["name"] = name120 + "n"; }, kInvalidSize},
      {"name of 120 characters and a space", [&](json& g) { g["name"] = name120 + " "; }, kInvalidSize},
      {"41 nodes",
       [](json& g) {
         // 5 nodes plus 36 make 41. The added ones are also unconnected, but the size is reported
         // first.
         for (int i = 0; i < 36; ++i)
           g["nodes"].push_back(node("x" + std::to_string(i), {{"kind", "output"}}));
       },
       kInvalidSize},
      {"81 edges",
       [](json& g) {
         // 4 edges plus 77 make 81. The copies also give a1 many inputs, yet the size sentence
         // wins over the connection one.
         for (int i = 0; i < 77; ++i) g["edges"].push_back(edge("m1", "a1"));
       },
       kInvalidSize},
      {"id with a space", [](json& g) { g["nodes"][1]["id"] = "a 1"; }, kInvalidNode},
      {"id with a non-ASCII letter", [](json& g) { g["nodes"][1]["id"] = "ä1"; }, kInvalidNode},
      {"repeated id", [](json& g) { g["nodes"][4]["id"] = "t1"; }, kInvalidNode},
      {"x beyond 20000", [](json& g) { g["nodes"][0]["x"] = -20000.5; }, kInvalidNode},
      {"blank label", [](json& g) { g["nodes"][0]["label"] = " "; }, kInvalidNode},
      {"blank branch text", [](json& g) { g["nodes"][2]["operation"]["contains"] = ""; }, kBranchText},
      {"long action title", [](json& g) { g["nodes"][3]["operation"]["title"] = std::string(201, 't'); },
       kActionTitle},
      {"title with an unknown placeholder", [](json& g) { g["nodes"][3]["operation"]["title"] = "{{name}}"; },
       kTemplateUnknownName},
      {"long question", [](json& g) { g["nodes"][1]["operation"]["question"] = std::string(501, 'q'); },
       kQuestionLength},
      {"empty kinds", [](json& g) { g["nodes"][1]["operation"]["kinds"] = json::array(); }, kUnknownKinds},
      {"nine kinds",
       [](json& g) { g["nodes"][1]["operation"]["kinds"] = json(std::vector<std::string>(9, "risk")); },
       kUnknownKinds},
      {"Risk in capitals", [](json& g) { g["nodes"][1]["operation"]["kinds"] = json::array({"Risk"}); },
       kUnknownKinds},
      {"unclosed draft placeholder",
       [](json& g) {
         // The first placeholder is valid and closed, so the unclosed second one must be found
         // after it. The extra output and edge let the former end node lead on, which leaves the
         // template as the fault.
         g["nodes"][4]["operation"] = {{"kind", "draft"}, {"template", "Hello {{text}} and {{role"}};
         g["nodes"].push_back(node("o2", {{"kind", "output"}}));
         g["edges"].push_back(edge("o1", "o2"));
       },
       kTemplateUnclosed},
      {"unknown source", [](json& g) { g["edges"][0]["from"] = "zz"; }, kUnknownSource},
      {"unknown destination", [](json& g) { g["edges"][0]["to"] = "zz"; }, kUnknownDestination},
      {"next out of a condition", [](json& g) { g["edges"][2]["port"] = "next"; }, kConnections},
      {"edge out of an output", [](json& g) { g["edges"].push_back(edge("o1", "t1")); }, kConnections},
      {"edge into the meeting", [](json& g) { g["edges"].push_back(edge("t1", "m1")); }, kConnections},
      {"second input", [](json& g) { g["edges"].push_back(edge("m1", "c1")); }, kConnections},
      {"two true edges", [](json& g) { g["edges"][3]["port"] = "true"; }, kConnections},
      {"edge out of an output node",
       [](json& g) {
         // The graph now has no meeting either, but the edge leaving m1 is reported first because
         // connections are checked before the trigger.
         g["nodes"][0]["operation"] = {{"kind", "output"}};
       },
       kConnections},
      {"no meeting",
       [](json& g) {
         // An approval may have an outgoing edge, so the connections pass and the missing meeting
         // is what remains.
         g["nodes"][0]["operation"] = {{"kind", "approval"}};
       },
       kOneTrigger},
      {"two meetings",
       [](json& g) {
         g["nodes"].push_back(node("m2", {{"kind", "meeting"}}));
       },
       kOneTrigger},
      {"a cycle beside the trigger",
       [](json& g) {
         // Both nodes get exactly one input and one output, so the connection rules hold. Neither
         // can be reached from the meeting, and still the cycle is reported rather than an
         // unconnected node.
         g["nodes"].push_back(node("b", {{"kind", "approval"}}));
         g["nodes"].push_back(node("c", {{"kind", "approval"}}));
         g["edges"].push_back(edge("b", "c"));
         g["edges"].push_back(edge("c", "b"));
       },
       kCycle},
      {"unconnected node",
       [](json& g) {
         g["nodes"].push_back(node("d1", {{"kind", "draft"}, {"template", "x"}}));
       },
       kUnconnectedNode},
      {"only one branch connected", [](json& g) { g["edges"].erase(3); }, kUnconnectedOutput},
      {"analysis at the end of a path",
       [](json& g) {
         g["edges"] = json::array({edge("m1", "a1")});
         // The new array is built from copies of the two nodes before it replaces the old one. The
         // edges were cut down first to the one between them, so no edge names a removed node.
         g["nodes"] = {g["nodes"][0], g["nodes"][1]};
       },
       kUnconnectedOutput},
  };
  // The unchanged graph must pass, or a case could fail for a reason that has nothing to do with
  // its change.
  ASSERT_TRUE(check(sales_graph()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json graph = sales_graph();
    c.change(graph);
    EXPECT_EQ(testing::failure_text(check(graph)), std::string(c.message));
  }
}

// Lenient mode lets through a node without edges and a condition with one branch; strict mode
// names the first such node it meets.
TEST(GraphValidation, LenientModeKeepsUnfinishedGraphsThatStrictModeRefuses) {
  json unconnected = sales_graph();
  unconnected["nodes"].push_back(node("d1", {{"kind", "draft"}, {"template", "x"}}));
  EXPECT_TRUE(check(unconnected, Strictness::lenient));
  EXPECT_EQ(testing::failure_text(check(unconnected)), std::string(kUnconnectedNode));

  json one_branch = sales_graph();
  one_branch["edges"].erase(3);
  EXPECT_TRUE(check(one_branch, Strictness::lenient));

  // An action at the end of a path is a result; the first failing node in array order decides.
  json ends_in_action = sales_graph();
  ends_in_action["edges"].erase(3);
  // Removing o1 as well leaves no node without an input. The sentence therefore comes from c1,
  // which lacks its false branch, while t1 may end its path.
  ends_in_action["nodes"].erase(4);
  EXPECT_EQ(testing::failure_text(check(ends_in_action)), std::string(kUnconnectedOutput));
  json both = sales_graph();
  // With d0 at index 1, c1 moves to index 3. Both are faulty once the edge is gone, and d0 comes
  // first, so its sentence is the one returned.
  both["nodes"].insert(both["nodes"].begin() + 1, node("d0", {{"kind", "draft"}, {"template", "x"}}));
  both["edges"].erase(3);
  EXPECT_EQ(testing::failure_text(check(both)), std::string(kUnconnectedNode));

  // Boundaries that pass: a position of 20000, ids that differ in case, a trimmed placeholder name.
  json edges_of_limits = sales_graph();
  edges_of_limits["nodes"][0]["x"] = 20000;
  // "T1" stands beside "t1" and counts as a different id. The edge to the old id has to follow, or
  // its destination would be unknown.
  edges_of_limits["nodes"][4]["id"] = "T1";
  edges_of_limits["edges"][3]["to"] = "T1";
  EXPECT_TRUE(check(edges_of_limits));
}

TEST(DraftTemplates, FillValuesAsPlainText) {
  struct Case {
    std::string template_text;
    std::string text;
    // Holds either the filled text or the error, so one comparison covers both kinds of case.
    Result<std::string> expected;
  };
  // Exactly 8000 characters, the longest template allowed; one more is refused. The case of 7999
  // and a space also reaches 8000, passes and keeps its space.
  const std::string en_dash_limit(8000, 'x');
  // Names are trimmed but must match in case. In `{{{text}}}` the name starts right after the
  // first two braces, so it begins with a brace and is unknown. A closing pair with no opening one
  // is plain text.
  const std::vector<Case> cases = {
      {"{{ meeting }}: follow-up", "", std::string("Weekly sync: follow-up")},
      {"   ", "", fail(uncoded, std::string(kTemplateLength))},
      {en_dash_limit + "x", "", fail(uncoded, std::string(kTemplateLength))},
      {std::string(7999, 'x') + " ", "", std::string(7999, 'x') + " "},
      {"{{TEXT}}", "", fail(uncoded, std::string(kTemplateUnknownName))},
      {"{{}}", "", fail(uncoded, std::string(kTemplateUnknownName))},
      {"{{text}} then {{role", "", fail(uncoded, std::string(kTemplateUnclosed))},
      {"{{{text}}}", "", fail(uncoded, std::string(kTemplateUnknownName))},
      {"a }} b", "", std::string("a }} b")},
      // Meeting words that look like a placeholder stay words.
      {"Said: {{text}}", "{{meeting}} and {{evil", std::string("Said: {{meeting}} and {{evil")},
      {"{{role}}", "", std::string("Seller")},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the templates of about 8000 do not flood a failure message.
    SCOPED_TRACE(c.template_text.substr(0, 40));
    // The arguments after the template are the text, the role and the meeting title, in that
    // order; all are strings, so swapping them would still compile.
    EXPECT_EQ(fill_template(c.template_text, c.text, "Seller", "Weekly sync"), c.expected);
  }
  // 7980 + 2 × 8 is 7996 characters, within the template limit, so a failure below comes from the
  // size of the result.
  const std::string long_template = std::string(7980, 'x') + "{{text}}{{text}}";
  // The text is filled in twice: 7980 + 2 × 200000 is 407980 characters, which is refused. With
  // 100000 the result is 207980 and passes.
  EXPECT_EQ(testing::failure_text(fill_template(long_template, std::string(200000, 'a'), "", "")),
            std::string(kResultTooLarge));
  EXPECT_TRUE(fill_template(long_template, std::string(100000, 'a'), "", ""));
}

}  // namespace
}  // namespace corvalune::role_workflows
