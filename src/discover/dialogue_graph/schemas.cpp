/*
 * Builds the JSON schemas that describe the shape of the dialogue stages' replies. Small helpers
 * make the leaf types and closed objects, and the public functions combine them; some derive a
 * variant by building a fuller schema and cutting or adding parts. Since closed objects forbid
 * undeclared properties, such an edit has to change properties and required together. Each call
 * builds a fresh value, so editing one result never affects another.
 */
#include "discover/dialogue_graph/schemas.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace corvalune::discover::dialogue_graph {
namespace {

using Json = nlohmann::json;

// Accepts T1 or T12 but not T0, T01 or t1.
constexpr const char* kTurnPattern = "^T[1-9][0-9]*$";

// A closed object requiring every property, in the order given.
Json closed(std::initializer_list<std::pair<const char*, Json>> properties) {
  // The default nlohmann object sorts its keys, so properties comes out alphabetically; only the
  // required array keeps the order given.
  Json schema{{"type", "object"},
              {"additionalProperties", false},
              {"properties", Json::object()},
              {"required", Json::array()}};
  for (const auto& [name, property] : properties) {
    schema["properties"][name] = property;
    schema["required"].push_back(name);
  }
  return schema;
}

Json text() {
  return Json{{"type", "string"}};
}
Json one_of(std::initializer_list<const char*> values) {
  Json list = Json::array();
  for (const char* value : values) list.push_back(value);
  return Json{{"type", "string"}, {"enum", std::move(list)}};
}
// Only the upper bound is set, so an empty array still fits.
Json array_of(Json items, int max_items) {
  return Json{{"type", "array"}, {"items", std::move(items)}, {"maxItems", max_items}};
}
Json turn_ids() {
  return array_of(Json{{"type", "string"}, {"pattern", kTurnPattern}}, 4);
}
Json integer(int minimum, int maximum) {
  return Json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}
Json witness() {
  return closed({{"turn_id", Json{{"type", "string"}, {"pattern", kTurnPattern}}},
                 {"quote", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 1200}}}});
}
// Null stands for a witness that does not exist. The key itself stays required wherever closed
// declares it, so a reply has to write null rather than leave it out.
Json witness_or_null() {
  return Json{{"anyOf", Json::array({witness(), Json{{"type", "null"}}})}};
}
Json check() {
  return closed({{"verdict", one_of({"support", "refute", "unresolved"})},
                 {"turn_ids", turn_ids()},
                 {"reason", text()}});
}
// The same ten words as kStatementStateWords in replies.h. Change both together, or replies that
// fit the schema will carry a state the table does not know.
Json states() {
  return one_of({"asserted", "estimated", "proposed", "accepted", "conditional", "refused", "disputed",
                 "corrected", "cancelled", "unknown"});
}

// erase returns the iterator after the removed element, which keeps the loop valid. Every match is
// removed, and a name that is not listed changes nothing. The property itself is left for the
// caller to erase.
void erase_required(Json& schema, const std::string& name) {
  auto& required = schema["required"];
  for (auto it = required.begin(); it != required.end();) {
    it = *it == name ? required.erase(it) : it + 1;
  }
}

}  // namespace

Json source_events_schema() {
  return closed(
      {{"events",
        array_of(closed({{"turn_id", text()}, {"candidate_turn_id", text()}, {"state", states()}}), 4)}});
}

// The range 1 to 16 of from and to matches the limit of 16 claims, so the two go up or down
// together. It does not depend on how many claims a reply holds: with three claims, a to of 16
// still fits the schema.
Json claims_schema() {
  return closed({{"claims", array_of(closed({{"source", witness()}, {"valid_time", witness_or_null()}}), 16)},
                 {"relations", array_of(closed({{"from", integer(1, 16)},
                                                {"to", integer(1, 16)},
                                                {"kind", one_of({"changes_from", "corrects_claim", "confirms",
                                                                 "proposes", "disputes", "unknown"})},
                                                {"source", witness()},
                                                {"effective_time", witness_or_null()}}),
                                        16)}});
}

Json timeline_schema() {
  Json schema = claims_schema();
  // relations must leave both places. If it stayed in required while gone from properties, the
  // closed object would demand a key that it also forbids, and no reply could fit.
  schema["required"] = Json::array({"claims"});
  schema["properties"].erase("relations");
  return schema;
}

Json statements_schema() {
  return closed({{"status", check()},
                 {"statements", array_of(closed({{"turn_id", text()},
                                                 {"state", states()},
                                                 {"value_quote", text()},
                                                 {"valid_time_quote", text()}}),
                                         8)},
                 {"links", array_of(closed({{"from", integer(1, 8)},
                                            {"to", integer(1, 8)},
                                            {"kind", one_of({"confirms", "changes", "corrects", "contradicts",
                                                             "conditions", "cancels"})},
                                            {"turn_id", text()},
                                            {"quote", text()}}),
                                    8)}});
}

// Starts from the statements schema and narrows it: statements lose their value quote, links may
// only confirm, and a required period is added. A change to statements_schema therefore carries
// over to this one, and the paths edited here must still exist there.
Json status_schema() {
  Json schema = statements_schema();
  schema["required"].push_back("period");
  Json& statement = schema["properties"]["statements"]["items"];
  erase_required(statement, "value_quote");
  statement["properties"].erase("value_quote");
  schema["properties"]["links"]["items"]["properties"]["kind"]["enum"] = Json::array({"confirms"});
  const auto status = schema["properties"].find("status");
  // The period's check is a copy of the schema's own status property, so both judgements take the
  // same form. statements_schema declares status, so the copy is what gets used; null is only the
  // fallback.
  Json period = closed({{"check", status != schema["properties"].end() ? *status : Json(nullptr)},
                        {"later_effect", one_of({"no_change", "later_change", "same_period_correction",
                                                 "same_period_conflict", "unknown"})},
                        {"witnesses", array_of(closed({{"turn_id", text()}, {"quote", text()}}), 8)}});
  schema["properties"]["period"] = std::move(period);
  return schema;
}

Json statement_schema(bool state) {
  Json schema = closed(
      {{"requested_state", one_of({"any", "factual", "proposed", "agreed", "confirmed", "refused",
                                   "conditional", "disputed", "corrected", "cancelled", "unresolved"})},
       {"state_span", text()},
       {"requested_time", one_of({"unspecified", "current", "historical", "future", "change", "unresolved"})},
       {"time_span", text()},
       {"time_scope", one_of({"fact", "recording", "unspecified", "unresolved"})}});
  // The one list drives both required and the properties kept below, so the two cannot drift
  // apart. With state true only requested_state and state_span remain, and the time keys are then
  // rejected as undeclared; with false it is the reverse.
  const auto kept = state ? Json::array({"requested_state", "state_span"})
                          : Json::array({"requested_time", "time_span", "time_scope"});
  schema["required"] = kept;
  // Collected in a separate object because the loop still reads from the old properties, which are
  // replaced only afterwards.
  Json properties = Json::object();
  for (const auto& name : kept)
    properties[name.get<std::string>()] = schema["properties"][name.get<std::string>()];
  schema["properties"] = std::move(properties);
  return schema;
}

// The span is required but may be empty, as text sets no minimum length. parse_request_witness
// reads this same single key.
Json question_request_schema() {
  return closed({{"utterance_request_span", text()}});
}

// Narrower than FactSelection::from_json, which also takes an assertion and two-element arrays:
// here only the six fields fit, each as an object.
Json facts_reply_schema() {
  auto fact = [] { return closed({{"text", text()}, {"turn_ids", turn_ids()}}); };
  return closed({{"subject", fact()},
                 {"property", fact()},
                 {"value", fact()},
                 {"unit", fact()},
                 {"status", fact()},
                 {"timeframe", fact()}});
}

// correspondence is required here, although parse_relation_selection also accepts a reply without
// it or with null.
Json correspondence_item_schema() {
  return closed(
      {{"answer_basis", one_of({"establish_fact", "report_utterance", "unresolved"})},
       {"utterance_request_span", text()},
       {"correspondence", closed({{"relation", one_of({"direct", "equivalent", "different", "unresolved"})},
                                  {"source_property", text()},
                                  {"requested_property", text()},
                                  {"population", text()},
                                  {"turn_ids", turn_ids()}})},
       {"subject", check()},
       {"predicate", check()},
       {"value", check()}});
}

// Without the basis and the span, a reply of this shape reads in parse_relation_selection as no
// basis and an empty span. required is written out again in full, so a property added to the item
// schema must be listed here too if it is to be mandatory.
Json correspondence_schema() {
  Json schema = correspondence_item_schema();
  schema["properties"].erase("answer_basis");
  schema["properties"].erase("utterance_request_span");
  schema["required"] = Json::array({"correspondence", "subject", "predicate", "value"});
  return schema;
}

}  // namespace corvalune::discover::dialogue_graph
