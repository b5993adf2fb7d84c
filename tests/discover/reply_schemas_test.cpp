// The stage reply schemas: each pinned by a golden file with a golden good reply, the conventions every
// built schema keeps, a table of bad replies for every stage, and the edge cases of particular stages.
// tests/discover/rebaseline_schemas.sh rewrites the golden files after a deliberate change.

#include "discover/run/reply_schemas.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/json.h"
#include "discover/dialogue_graph/schemas.h"
#include "support/golden.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Below this directory, "schemas" and "replies" each hold one file per label that has a schema,
// named after the label.
const fs::path kSchemaGolden = CORVALUNE_DISCOVER_GOLDEN_DIR;

using testing::expect_golden;
using testing::read_file;

// A reply that fits the schema: the first allowed value of each field, one item per array.
Ordered example(const Json& schema, const std::string& name) {
  // The first alternative stands for the whole choice, so reordering the alternatives of an anyOf
  // can change the golden replies.
  if (auto any = schema.find("anyOf"); any != schema.end()) return example((*any)[0], name);
  // A schema without a type falls through to the null at the end. The type must be a single
  // string: a list of types would make value() throw.
  const std::string type = schema.value("type", "null");
  if (type == "object") {
    Ordered object = Ordered::object();
    // Walking "required" rather than "properties" gives the fields in the schema's stated order,
    // since Json sorts object keys but keeps array order. It also leaves out optional fields, such
    // as the reason of a passage in qualify-passages.
    for (const auto& field : schema.at("required")) {
      object[field.get<std::string>()] = example(schema.at("properties").at(field.get<std::string>()), field);
    }
    return object;
  }
  if (type == "array") {
    Ordered array = Ordered::array();
    // At least one item is made even where minItems is 0 or absent, so that the item schema is
    // exercised too; a larger minItems is met exactly.
    const auto count = std::max<std::int64_t>(1, schema.value("minItems", 1));
    for (std::int64_t i = 0; i < count; ++i) array.push_back(example(schema.at("items"), name));
    return array;
  }
  if (type == "integer") return schema.value("minimum", 0);
  if (type == "string") {
    if (auto values = schema.find("enum"); values != schema.end()) return (*values)[0];
    if (auto pattern = schema.find("pattern"); pattern != schema.end()) {
      // Any pattern but the white-space one is taken to start with "^" and one literal letter:
      // "^T[1-9][0-9]*$" gives "T" + "1" = "T1". A pattern of another shape needs its own case
      // here, or the example may not fit its schema.
      const std::string p = *pattern;
      return p == "^\\S+$" ? std::string("launch") : p.substr(1, 1) + "1";
    }
    // The field's name goes into the text, so each free string in a golden reply shows which field
    // it fills; items of an array get the array's name.
    return "words of " + name;
  }
  return nullptr;
}

// The refusal text of a read, or `otherwise` when it was accepted.
std::string error_of(const Result<Json>& read, std::string otherwise = "") {
  // With the default, an accepted reply gives an empty string, so comparing the result with an
  // expected refusal also fails when the reply was wrongly accepted.
  return read ? otherwise : read.error().text();
}

std::vector<std::string> labels() {
  std::vector<std::string> out;
  for (auto label : reply_schema_labels()) out.emplace_back(label);
  return out;
}

TEST(ReplySchemas, CatalogueHasFiftyTwoLabelsWithASchema) {
  const auto all = labels();
  // The two totals differ by one because one listed label has no schema under the default
  // switches. The loops over labels() in the later tests skip it for that reason.
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& label) { return reply_schema(label, {}).has_value(); }),
            52);
  EXPECT_EQ(all.size(), 53u);
  // A set drops duplicates, so equal sizes prove that no label is listed twice.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  // Labels are matched exactly: another case, a trailing space or an added suffix finds nothing,
  // and neither does the empty label.
  for (const auto& label : {"synthesis", "answered", "screen", "controller-target", "Controller",
                            "controller ", "controller-retry", "verify-dialogue-status-undated", ""}) {
    EXPECT_FALSE(reply_schema(label, {})) << label;
  }
  EXPECT_TRUE(reply_schema("verify-dialogue-status", {}));
}

TEST(ReplySchemas, EachSchemaAndGoodReplyMatchesItsGoldenFile) {
  for (const auto& label : labels()) {
    SCOPED_TRACE(label);
    const auto schema = reply_schema(label, {});
    if (!schema) continue;
    expect_golden(kSchemaGolden / "schemas" / (label + ".json"), schema->dump(2) + "\n");
    const std::string good = example(*schema, "reply").dump(2) + "\n";
    expect_golden(kSchemaGolden / "replies" / (label + ".json"), good);
    // The reply is read back from the golden file rather than from the string just built, so the
    // stored text itself is shown to pass the stage's reader.
    auto read = read_stage_reply(label, read_file(kSchemaGolden / "replies" / (label + ".json")), {});
    EXPECT_TRUE(read) << read.error();
  }
}

// Every object closed; "required" lists the properties (in table order, checked by the golden files).
void expect_conventions(const Json& schema, const std::string& path) {
  if (schema.is_object() && schema.value("type", "") == "object") {
    // The default of true makes an object that omits additionalProperties fail, as JSON Schema
    // would leave such an object open.
    EXPECT_EQ(schema.value("additionalProperties", true), false) << path;
    std::set<std::string> properties;
    for (const auto& [name, property] : schema.at("properties").items()) properties.insert(name);
    std::set<std::string> required;
    for (const auto& name : schema.at("required")) required.insert(name);
    // The one allowed exception is an optional reason on the items of a "passages" array. For
    // qualify-passages the path reaches it as "qualify-passages.properties.passages[]", so the
    // test depends on how the recursion below builds paths.
    if (properties.contains("reason") && !required.contains("reason") && path.ends_with("passages[]")) {
      properties.erase("reason");
    }
    EXPECT_EQ(properties, required) << path;
  }
  if (schema.is_object()) {
    // The walk enters every keyword's value, not only properties and items, so objects nested in
    // an anyOf are checked as well. Array elements share their parent's path, so a failure there
    // does not tell which alternative broke the rule.
    for (const auto& [key, value] : schema.items())
      expect_conventions(value, path + (key == "items" ? "[]" : "." + key));
  } else if (schema.is_array()) {
    for (const auto& value : schema) expect_conventions(value, path);
  }
}

TEST(ReplySchemas, EveryObjectIsClosedAndRequiresItsFields) {
  for (const auto& label : labels()) {
    if (auto schema = reply_schema(label, {})) expect_conventions(*schema, label);
  }
}

TEST(ReplySchemas, EveryStageRefusesBadReplies) {
  for (const auto& label : labels()) {
    SCOPED_TRACE(label);
    const auto schema = reply_schema(label, {});
    if (!schema) continue;
    const Ordered good = example(*schema, "reply");
    // The example keeps the schema's order, so this is the first required field. Every schema must
    // therefore require at least one, or there would be no key to take here.
    const std::string first = good.begin().key();

    // From here each variant changes one thing in a copy of the good reply, so the refusal can
    // only come from that change.
    Ordered missing = good;
    missing.erase(first);
    EXPECT_EQ(error_of(read_stage_reply(label, missing.dump(), {})), "missing field `" + first + "`");

    // The replacement must differ in type from the good value: a number becomes a string, and
    // anything else becomes 7.
    Ordered wrong_type = good;
    wrong_type[first] = good[first].is_number() ? Ordered("seven") : Ordered(7);
    EXPECT_TRUE(error_of(read_stage_reply(label, wrong_type.dump(), {}))
                    .starts_with("invalid type at `" + first + "`"));

    Ordered extra = good;
    extra["surplus"] = "x";
    EXPECT_EQ(error_of(read_stage_reply(label, extra.dump(), {})), "unknown field `surplus`");

    // The default reading may close a reply that was cut off, so half a reply is not refused
    // merely for being incomplete. Either nothing in it can be closed, or what can be closed lacks
    // something the schema asks for.
    const std::string text = good.dump();
    EXPECT_FALSE(read_stage_reply(label, text.substr(0, text.size() / 2), {}))
        << text.substr(0, text.size() / 2);
  }
}

TEST(ReplySchemas, ReadingFindsTheObjectInSurroundingText) {
  const std::string reply = R"({"quote":"we launch on March 17th"})";
  const Json expected{{"quote", "we launch on March 17th"}};
  // The last text has its quotes escaped throughout, as if the object had been copied out of a
  // string. Its explicit std::string is needed because the loop's braced list must hold elements
  // of one type.
  for (const std::string& text : {"Sure! " + reply + " Hope that helps.", "```json\n" + reply + "\n```",
                                  std::string(R"({\"quote\":\"we launch on March 17th\"})")}) {
    auto read = read_stage_reply("prioritize-direct-scalar-candidate", text, {});
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, expected);
  }
  // A reply cut off after a complete member is closed and read (and marked so); a closed reply that
  // still misses a field fails with the error of the reply as written.
  auto cut =
      read_stage_reply_marked("verify-evidence-claim-minimal", R"({"quote":"x","evidence_claim":"y")", {});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->repaired());
  // The same cut-off text that was just accepted is refused once the stage asks for a whole reply.
  EXPECT_EQ(error_of(read_stage_reply("verify-evidence-claim-minimal", R"({"quote":"x","evidence_claim":"y")",
                                      {}, WholeReply::required)),
            "reply JSON was cut off before its end");
  // Closing this reply before the unfinished key leaves only "quote", which misses evidence_claim,
  // so the error of the original text is reported. That text has 18 characters, and column 19 is
  // the position just past its end.
  EXPECT_EQ(error_of(read_stage_reply("verify-evidence-claim-minimal", R"({"quote":"x","evid)", {})),
            "unterminated string at line 1 column 19");
  EXPECT_EQ(error_of(read_stage_reply("controller", "no object here", {})), "no JSON object in reply");
  EXPECT_TRUE(error_of(read_stage_reply("controller", "{\"action\": }", {})).find(" at line 1 column ") !=
              std::string::npos);
  // The object itself is valid JSON; the refusal comes from the label, which has no schema.
  EXPECT_EQ(error_of(read_stage_reply("synthesis", "{}", {})), "no reply schema for stage synthesis");
}

// The edge cases the stages name, as (label, reply, accepted).
TEST(ReplySchemas, StageEdgeCases) {
  // The controller's fields without braces and without "choices", so that each case adds its own
  // ending. Closing it as it stands shows that "choices" is required even when there is nothing to
  // put in it.
  const std::string controller_base =
      R"("action":"retrieve","branch":"B1","missing":"","query":"launch date","prompt":"","anchors":[],"recordings":[])";
  struct Case {
    std::string label, reply;
    bool accepted;
  };
  // Several pairs sit on either side of a limit: a last_word of 256 passes and 257 fails. Other
  // cases show what the schema leaves unchecked: a first_word after the last_word is accepted, an
  // identifier may have 200000 digits, and the question-confirmation stage takes any text as a
  // turn id. Seven threads, or nine atoms in one line, are too many.
  const Case cases[] = {
      {"controller", "{" + controller_base + R"(,"choices":[]})", true},
      {"controller", "{" + controller_base + "}", false},
      {"controller", "{" + controller_base + R"(,"choices":[{"recordings":["R1","R2","R3","R4"]}]})", false},
      {"controller",
       R"({"action":"ANSWER","branch":"","missing":"","query":"","prompt":"","anchors":[],"recordings":[],"choices":[]})",
       false},
      {"controller-route", R"({"query_terms":["launch"],"anchors":[],"recordings":[]})", true},
      {"controller-route", R"({"query_terms":[],"anchors":[],"recordings":[]})", false},
      {"controller-route", R"({"query_terms":["a","b","c","d"],"anchors":[],"recordings":[]})", false},
      {"controller-route", R"({"query_terms":["launch date"],"anchors":[],"recordings":[]})", false},
      {"controller-route", R"({"query_terms":[""],"anchors":[],"recordings":[]})", false},
      {"controller-route", "{\"query_terms\":[\"launch\u00a0date\"],\"anchors\":[],\"recordings\":[]}",
       false},
      {"controller-route", R"({"query_terms":["Запуск"],"anchors":[],"recordings":[]})", true},
      {"reconcile-state",
       R"({"intent":"current","decision":"KEEP","evidence":["E)" + std::string(200000, '1') +
           R"("],"reason":"","intent_quote":"","supersession_quote":""})",
       true},
      {"qualify-passages",
       R"({"reviewed":["E1"],"passages":[{"id":"E1","decision":"KEEP","quote":"q"}],"reason":"r"})", true},
      {"qualify-passages",
       R"({"reviewed":["E1"],"passages":[{"id":"E1","decision":"KEEP","quote":"q","reason":"r"}],"reason":"r"})",
       true},
      {"qualify-passages",
       R"({"reviewed":["E1"],"passages":[{"id":"E1","decision":"KEEP","quote":"q","reason":"r"}]})", false},
      {"reduce-threads", R"({"threads":[{"name":"n","findings":["F1"]}]})", true},
      {"reduce-threads", R"({"threads":[{"name":"n","findings":[]}]})", false},
      {"reduce-threads", R"({"threads":[{"name":"n","findings":["F0"]}]})", false},
      {"reduce-threads", R"({"threads":[{"name":"n","findings":["F01"]}]})", false},
      {"reduce-threads", R"({"threads":[{"name":"","findings":["F1"]}]})", false},
      {"reduce-threads",
       R"({"threads":[)" + std::string(R"({"name":"n","findings":["F1"]},)") +
           R"({"name":"n","findings":["F1"]},{"name":"n","findings":["F1"]},{"name":"n","findings":["F1"]},{"name":"n","findings":["F1"]},{"name":"n","findings":["F1"]},{"name":"n","findings":["F1"]}]})",
       false},
      {"answer-atomize", R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":""}]}]})", false},
      {"answer-atomize",
       R"({"lines":[{"id":"L1","atoms":[{"id":"A1","claim":"c"},{"id":"A2","claim":"c"},{"id":"A3","claim":"c"},{"id":"A4","claim":"c"},{"id":"A5","claim":"c"},{"id":"A6","claim":"c"},{"id":"A7","claim":"c"},{"id":"A8","claim":"c"},{"id":"A9","claim":"c"}]}]})",
       false},
      {"reconcile-state",
       R"({"intent":"current","decision":"KEEP","evidence":[],"reason":"","intent_quote":"","supersession_quote":""})",
       true},
      {"reconcile-state",
       R"({"intent":"current","decision":"KEEP","evidence":["E12"],"reason":"","intent_quote":"","supersession_quote":""})",
       true},
      {"reconcile-state",
       R"({"intent":"current","decision":"KEEP","evidence":["E0"],"reason":"","intent_quote":"","supersession_quote":""})",
       false},
      {"reconcile-state",
       R"({"intent":"current","decision":"KEEP","evidence":["B1"],"reason":"","intent_quote":"","supersession_quote":""})",
       false},
      {"select-scalar-source-span", R"({"first_word":0,"last_word":256})", true},
      {"select-scalar-source-span", R"({"first_word":9,"last_word":2})", true},
      {"select-scalar-source-span", R"({"first_word":0,"last_word":257})", false},
      {"select-scalar-source-span", R"({"first_word":-1,"last_word":3})", false},
      {"select-scalar-source-span", R"({"first_word":1.5,"last_word":3})", false},
      {"verify-dialogue-question-witness", R"({"question_turn_ids":["T1"],"confirmation_turn_ids":["X1"]})",
       false},
      {"verify-dialogue-question-confirmation",
       R"({"question_turn_id":"X1","reply_turn_id":"anything","question_quote":"","reply_quote":"","relation":"confirms"})",
       true},
      {"verify-dialogue-timeline",
       R"({"claims":[{"source":{"turn_id":"T1","quote":"q"},"valid_time":null}]})", true},
      {"verify-dialogue-timeline", R"({"claims":[],"relations":[]})", false},
  };
  for (const auto& c : cases) {
    auto read = read_stage_reply(c.label, c.reply, {});
    EXPECT_EQ(read.has_value(), c.accepted)
        << c.label << " " << c.reply << " → " << error_of(read, "accepted");
  }
}

TEST(ReplySchemas, ReconcileStateFollowsThePerRecordingSwitch) {
  // Returns the field names in schema order, so back() below is the last field listed. The label
  // must have a schema under both settings, as the result is used without a check.
  auto required = [](const Switches& switches) {
    std::vector<std::string> names;
    const auto schema = reply_schema("reconcile-state", switches);
    for (const auto& name : schema->at("required")) names.push_back(name);
    return names;
  };
  EXPECT_EQ(required({}).size(), 6u);
  EXPECT_EQ(required({}).back(), "supersession_quote");
  base::Environment environment;
  // The value is recognised in upper case. With default switches the setting is on and the schema
  // has six fields; turning it off leaves five.
  environment.set("CORVALUNE_DISCOVER_PER_RECORDING_VALUES", "OFF");
  const Switches off(environment);
  EXPECT_EQ(required(off).size(), 5u);
  // StageEdgeCases accepts this same reply under the default switches, so the refusal here is due
  // to the switch alone.
  EXPECT_FALSE(read_stage_reply(
      "reconcile-state",
      R"({"intent":"current","decision":"KEEP","evidence":[],"reason":"","intent_quote":"","supersession_quote":""})",
      off));
}

TEST(ReplySchemas, DialogueFragments) {
  const auto state = *reply_schema("contract-statement-state", {});
  EXPECT_EQ(state.at("required"), Json::array({"requested_state", "state_span"}));
  EXPECT_EQ(state.at("properties").size(), 2u);
  // The stage's schema must equal the dialogue graph's own statement schema, so a change to one
  // without the other fails here.
  EXPECT_EQ(*reply_schema("contract-statement-time", {}), dialogue_graph::statement_schema(false));

  const auto status = *reply_schema("verify-dialogue-status", {});
  EXPECT_EQ(status.at("required"), Json::array({"status", "statements", "links", "period"}));
  // Searching the dumped text finds the name at any depth, so value_quote may not appear anywhere
  // inside the statements.
  EXPECT_EQ(status.at("properties").at("statements").dump().find("value_quote"), std::string::npos);
  EXPECT_EQ(status.at("properties").at("links").at("items").at("properties").at("kind").at("enum"),
            Json::array({"confirms"}));
  // The period's check must use the very same schema as the overall status; allowing a new status
  // in one place only would break this.
  EXPECT_EQ(status.at("properties").at("period").at("properties").at("check"),
            status.at("properties").at("status"));

  const auto timeline = *reply_schema("verify-dialogue-timeline", {});
  EXPECT_EQ(timeline.at("required"), Json::array({"claims"}));
  // This is why a timeline reply that adds "relations" is refused in StageEdgeCases.
  EXPECT_FALSE(timeline.at("properties").contains("relations"));

  // Two calls give equal, independent values.
  auto one = *reply_schema("controller", {});
  const auto two = *reply_schema("controller", {});
  // If the calls shared one stored value, this change would also show in the other copy or in the
  // fresh call below.
  one["required"].push_back("changed");
  EXPECT_NE(one, two);
  EXPECT_EQ(two, *reply_schema("controller", {}));
}

// The schemas' two patterns, read without a regular-expression engine: an identifier is its letter and a
// number without a leading zero, a word has no white space in Unicode's sense, and a pattern of another
// form refuses every value.
TEST(ReplySchemas, PatternsAcceptWhatTheyDescribe) {
  struct Case {
    const char* pattern;
    const char* text;
    bool accepted;
  };
  // The case "T1\n" matters because some regular-expression engines let "$" match before a final
  // line break; here the whole text must fit. The last case is refused although "launch" would
  // match "^[a-z]+$", so a new form of pattern in a schema needs support in the checker first.
  const std::vector<Case> cases = {
      {"^T[1-9][0-9]*$", "T1", true},
      {"^T[1-9][0-9]*$", "T10", true},
      {"^T[1-9][0-9]*$", "T0", false},
      {"^T[1-9][0-9]*$", "T01", false},
      {"^T[1-9][0-9]*$", "T", false},
      {"^T[1-9][0-9]*$", "E1", false},
      {"^T[1-9][0-9]*$", "t1", false},
      {"^T[1-9][0-9]*$", "T1\n", false},
      {"^T[1-9][0-9]*$", "T1a", false},
      {"^T[1-9][0-9]*$", " T1", false},
      {"^\\S+$", "launch", true},
      {"^\\S+$", "d\u00e9j\u00e0", true},
      {"^\\S+$", "", false},
      {"^\\S+$", "two words", false},
      {"^\\S+$", "no\u00a0break", false},
      {"^\\S+$", "tab\t", false},
      {"^[a-z]+$", "launch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + c.text);
    // A bare schema of type and pattern keeps other rules out of the result, and each text is a
    // string, so only the pattern can refuse it.
    const Json schema = {{"type", "string"}, {"pattern", c.pattern}};
    const auto checked = check_against_schema(Json(c.text), schema);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      // The refusal must quote the pattern, which also rules out a failure for some other reason.
      EXPECT_NE(checked.error().text().find(std::string("does not match ") + c.pattern), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace corvalune::discover
