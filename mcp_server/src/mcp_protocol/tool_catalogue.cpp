/*
 * Builds the JSON definitions of the MCP tools: name, description, input schema, output schema and
 * hints. Small helpers produce schema fragments, the input and output functions combine them, and
 * kTools ties each pair of functions to its tool. definition calls that pair and wraps what it
 * gets, so schemas are built afresh on request and no state changes between calls. The lookup
 * functions walk kTools, which therefore fixes the order of a list. A result and its output
 * function must change together, since the schemas made by object_of refuse unlisted members.
 */
#include "mcp_protocol/tool_catalogue.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::mcp_protocol {
namespace {

using nlohmann::json;
using Property = std::pair<std::string_view, json>;

// --- Schema building blocks --------------------------------------------------------------------------

json typed(std::string_view type) {
  return {{"type", type}};
}

// "type": [type, "null"]
json or_null(std::string_view type) {
  return {{"type", json::array({type, "null"})}};
}

json non_empty_string() {
  return {{"type", "string"}, {"minLength", 1}};
}

// The millisecond members use this, so a negative time or duration fails the schema.
json counter() {
  return {{"type", "integer"}, {"minimum", 0}};
}

// limit(100, 20) accepts 1 to 100 and refuses 0 and 101. In JSON Schema "default" only informs the
// client; validation does not fill it in. The fallback is not compared with the range here, so a
// caller must keep it between 1 and maximum.
json limit(std::int64_t maximum, std::int64_t fallback) {
  return {{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}, {"default", fallback}};
}

json flag(bool fallback) {
  return {{"type", "boolean"}, {"default", fallback}};
}

// An include flag of the recording tools: false by default, so the section it brings is null unless
// the call asks for it, which an assistant reads in the property's description.
json include_flag(std::string_view description) {
  json schema = flag(false);
  schema["description"] = description;
  return schema;
}

// These texts quote members of the result schemas, such as "calendar.agenda", so renaming a member
// there means changing the text here. The summary and transcript texts serve both get_recording
// and get_latest_recording.
constexpr std::string_view kIncludeSummary =
    "Set true to include the recording's summary; without it \"summary\" is null even when there is one.";
constexpr std::string_view kIncludeTranscript =
    "Set true to include the first page of the transcript; without it \"transcript\" is null.";
constexpr std::string_view kIncludeParticipants =
    "Set true to include the calendar meeting's participants; without it \"calendar.participants\" is null.";
constexpr std::string_view kIncludeAgenda =
    "Set true to include the calendar meeting's description and agenda; without it \"calendar.description\" "
    "and \"calendar.agenda\" are null.";

// For values that cannot be null. Where null is allowed it must stand in the enum list as well as
// in the type, so such a schema is written out instead.
json string_enum(std::initializer_list<std::string_view> values) {
  return {{"type", "string"}, {"enum", json(values)}};
}

json array_of(json items) {
  return {{"type", "array"}, {"items", std::move(items)}};
}

// An object schema; every object schema is closed and lists its required members in written order.
json object_of(std::initializer_list<Property> properties, std::initializer_list<std::string_view> required,
               bool nullable = false) {
  json members = json::object();
  // The elements of an initializer list are const, so each schema is copied. members is a sorted
  // map: properties come out by name whatever their written order, and a name given twice keeps
  // its last schema.
  for (const auto& [name, schema] : properties) members[std::string(name)] = schema;
  // With nullable the type becomes ["object", "null"]. The other three keywords apply to objects
  // only, so a plain null passes without meeting them.
  return {{"type", nullable ? json::array({"object", "null"}) : json("object")},
          {"properties", std::move(members)},
          {"required", json(required)},
          {"additionalProperties", false}};
}

// An object schema whose members are all required.
json record(std::initializer_list<Property> properties, bool nullable = false) {
  // required starts as an empty array and receives each property name. A member without a value
  // must therefore be sent as null, not left out, and its own schema has to allow null.
  json schema = object_of(properties, {}, nullable);
  for (const auto& property : properties) schema["required"].push_back(property.first);
  return schema;
}

// --- Shared result shapes ----------------------------------------------------------------------------

json recording_summary_fields_only(bool detail, bool nullable) {
  json schema = record({{"recording_id", typed("string")},
                        {"title", typed("string")},
                        {"started_at", typed("string")},
                        {"ended_at", typed("string")},
                        {"duration_ms", counter()},
                        {"has_transcript", typed("boolean")},
                        {"has_summary", typed("boolean")},
                        {"has_calendar_context", typed("boolean")}},
                       nullable);
  // Each name must go into both places. In required alone, the closed schema would refuse the very
  // member it demands; in properties alone, the member would be optional. The detail form ends
  // with 10 required members instead of 8.
  if (detail) {
    for (const char* name : {"created_at", "updated_at"}) {
      schema["properties"][name] = typed("string");
      schema["required"].push_back(name);
    }
  }
  return schema;
}

json recording_summary() {
  return recording_summary_fields_only(false, false);
}
// get_latest_recording passes true, so its recording may be null; get_recording passes false and
// must supply one.
json recording_detail(bool nullable) {
  return recording_summary_fields_only(true, nullable);
}

json source_enum() {
  return string_enum({"system", "microphone"});
}

// Shared by the transcript pages and get_transcript_range, so a change here reaches the results of
// three tools. speaker must be present but may be null, and its kind "source" is a separate value
// from the source member beside it.
json utterance() {
  return record(
      {{"utterance_id", typed("string")},
       {"recording_id", typed("string")},
       {"source", source_enum()},
       {"start_ms", counter()},
       {"end_ms", counter()},
       {"speaker", record({{"label", typed("string")},
                           {"kind", string_enum({"source", "identified", "provisional", "pseudonymous"})}},
                          true)},
       {"text", typed("string")}});
}

// Null stands both for a summary that was not asked for and for a recording that has none; the
// schema does not tell the two apart.
json summary() {
  return record({{"text", typed("string")}, {"generated_at", typed("string")}, {"edited", typed("boolean")}}, true);
}

// A null page and a page with an empty utterances array are different values, and both pass.
// Within a page next_cursor must be present even when it is null.
json transcript_page() {
  return record({{"utterances", array_of(utterance())}, {"next_cursor", or_null("string")}}, true);
}

json participant() {
  return record({{"name", or_null("string")},
                 {"email", or_null("string")},
                 {"response", typed("string")},
                 {"is_self", typed("boolean")}});
}

// Unlike array_of, this lets null pass, so a result can distinguish an absent list from an empty
// one.
json nullable_array_of(json items) {
  return {{"type", json::array({"array", "null"})}, {"items", std::move(items)}};
}

// Built with object_of, not record, because only three members are required; the other four may be
// missing or null. tool_error_result puts an error object into structuredContent, so definition
// has to offer this schema beside the success one.
json error_schema() {
  return object_of({{"code", typed("string")},
                    {"message", typed("string")},
                    {"retryable", typed("boolean")},
                    {"reason", or_null("string")},
                    {"retry_after_ms", {{"type", json::array({"integer", "null"})}, {"minimum", 0}}},
                    {"entity", or_null("string")},
                    {"id", or_null("string")}},
                   {"code", "message", "retryable"});
}

// --- The tools ---------------------------------------------------------------------------------------

struct Tool {
  std::string_view name;
  std::string_view description;
  // A json value allocates memory and could not sit in the constexpr kTools. Pointers to the
  // builder functions can, and each call through them makes a new schema.
  json (*input)();
  // Covers a successful call only; definition adds the error alternative.
  json (*success)();
};

json list_recordings_input() {
  // Nothing is required, so {} is a valid call. The filters and the cursor accept null as well as
  // omission, but limit accepts no null and has to be left out to be unset.
  return object_of({{"date_from", or_null("string")},
                    {"date_to", or_null("string")},
                    {"title_query", or_null("string")},
                    {"has_calendar_context", or_null("boolean")},
                    {"speaker", or_null("string")},
                    {"limit", limit(100, 20)},
                    {"cursor", or_null("string")}},
                   {});
}

json list_recordings_output() {
  return record({{"recordings", array_of(recording_summary())}, {"next_cursor", or_null("string")}});
}

json get_recording_input() {
  // {"recording_id": "r1"} is a complete call. Each include flag corresponds to a nullable part of
  // get_recording_output.
  return object_of({{"recording_id", non_empty_string()},
                    {"include_summary", include_flag(kIncludeSummary)},
                    {"include_participants", include_flag(kIncludeParticipants)},
                    {"include_agenda", include_flag(kIncludeAgenda)},
                    {"include_transcript", include_flag(kIncludeTranscript)},
                    {"limit", limit(200, 50)},
                    {"cursor", or_null("string")}},
                   {"recording_id"});
}

json get_recording_output() {
  // calendar can be null as a whole. In a calendar that is present, participants and the
  // description and agenda pair can be null independently, as their flags are separate; meeting_id
  // is the one member there that cannot be null.
  return record({{"recording", recording_detail(false)},
                 {"summary", summary()},
                 {"calendar", record({{"meeting_id", typed("string")},
                                      {"title", or_null("string")},
                                      {"participants", nullable_array_of(participant())},
                                      {"description", or_null("string")},
                                      {"agenda", or_null("string")}},
                                     true)},
                 {"transcript", transcript_page()}});
}

json search_transcripts_input() {
  // maxLength counts characters, not bytes, so 500 two-byte letters pass as a query. recording_ids
  // may be null or omitted, but an empty array fails minItems. The enum of source lists null
  // because type and enum both apply: without it a null would pass the type and fail the enum.
  return object_of({{"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", 500}}},
                    {"date_from", or_null("string")},
                    {"date_to", or_null("string")},
                    {"recording_ids",
                     {{"type", json::array({"array", "null"})},
                      {"minItems", 1},
                      {"maxItems", 100},
                      {"items", non_empty_string()}}},
                    {"speaker", or_null("string")},
                    {"source",
                     {{"type", json::array({"string", "null"})},
                      {"enum", json::array({"system", "microphone", nullptr})}}},
                    {"semantic_fallback", flag(true)},
                    {"limit", limit(50, 10)}},
                   {"query"});
}

json search_transcripts_output() {
  // Uses member names that also occur in the passage around it, but is a closed object of its own,
  // so text or speaker is refused inside it.
  const json evidence = record({{"recording_id", typed("string")},
                                {"utterance_ids", array_of(typed("string"))},
                                {"start_ms", counter()},
                                {"end_ms", counter()}});
  return record({{"results", array_of(record({{"match_type", string_enum({"lexical", "semantic"})},
                                              {"strength", string_enum({"exact", "partial", "close", "weak"})},
                                              {"recording_id", typed("string")},
                                              {"recording_title", typed("string")},
                                              {"start_ms", counter()},
                                              {"end_ms", counter()},
                                              {"speaker", or_null("string")},
                                              {"source", source_enum()},
                                              {"text", typed("string")},
                                              {"utterance_ids", array_of(typed("string"))},
                                              {"evidence", evidence}}))}});
}

json get_transcript_range_input() {
  // The three selectors start_ms, end_ms and utterance_ids accept no null, unlike cursor. The
  // rules added below test only whether a member is present, so an explicit null would count as
  // given.
  json schema =
      object_of({{"recording_id", non_empty_string()},
                 {"start_ms", counter()},
                 {"end_ms", counter()},
                 {"utterance_ids",
                  {{"type", "array"}, {"minItems", 1}, {"maxItems", 50}, {"items", non_empty_string()}}},
                 {"context_before_ms", {{"type", "integer"}, {"minimum", 0}, {"default", 0}}},
                 {"context_after_ms", {{"type", "integer"}, {"minimum", 0}, {"default", 0}}},
                 {"limit", limit(200, 100)},
                 {"cursor", or_null("string")}},
                {"recording_id"});
  // Makes a fragment that checks presence alone. The types stay in the properties of the enclosing
  // schema, because additionalProperties recognizes only names declared beside it.
  const auto required = [](std::initializer_list<std::string_view> names) {
    return json{{"required", json(names)}};
  };
  json by_range = required({"start_ms", "end_ms"});
  // A call that gives a full range and ids together fails this branch here and the other one
  // through its own "not", so it is refused.
  by_range["not"] = required({"utterance_ids"});
  json by_ids = required({"utterance_ids"});
  // anyOf forbids either bound. A single required list with both names would forbid only the pair,
  // and utterance_ids with a lone start_ms would pass.
  by_ids["not"] = json{{"anyOf", json::array({required({"start_ms"}), required({"end_ms"})})}};
  // The branches exclude each other. start_ms 0 with end_ms 5000 matches the first, utterance_ids
  // alone matches the second, and recording_id alone or with only start_ms matches neither. The
  // order of the two bounds is not expressed.
  schema["oneOf"] = json::array({by_range, by_ids});
  return schema;
}

json get_transcript_range_output() {
  // requested_range needs both times, and its utterance_ids may be left out but not empty.
  // actual_range may be null, and its utterance_ids may be an empty array. Both use object_of
  // because record would make the ids required.
  return record(
      {{"recording_id", typed("string")},
       {"requested_range",
        object_of({{"start_ms", counter()},
                   {"end_ms", counter()},
                   {"utterance_ids", {{"type", "array"}, {"minItems", 1}, {"items", non_empty_string()}}}},
                  {"start_ms", "end_ms"})},
       {"actual_range",
        object_of(
            {{"start_ms", counter()}, {"end_ms", counter()}, {"utterance_ids", array_of(typed("string"))}},
            {"start_ms", "end_ms"}, true)},
       {"utterances", array_of(utterance())},
       {"next_cursor", or_null("string")}});
}

json get_latest_recording_input() {
  // limit and cursor are refused by the closed schema; the transcript here is the first page only.
  return object_of({{"include_summary", include_flag(kIncludeSummary)},
                    {"include_transcript", include_flag(kIncludeTranscript)}},
                   {});
}

json get_latest_recording_output() {
  // All three members must be present even when there is no recording to return; each can then be
  // null.
  return record(
      {{"recording", recording_detail(true)}, {"summary", summary()}, {"transcript", transcript_page()}});
}

json list_upcoming_meetings_input() {
  return object_of({{"from", or_null("string")}, {"to", or_null("string")}, {"limit", limit(50, 20)}}, {});
}

json list_upcoming_meetings_output() {
  // The link itself has no member: only has_join_url tells that there is one, and the closed
  // schema would refuse a URL member. has_agenda likewise stands in for the text, which
  // get_meeting_output carries.
  return record({{"meetings", array_of(record({{"meeting_id", typed("string")},
                                               {"title", typed("string")},
                                               {"start_at", typed("string")},
                                               {"end_at", or_null("string")},
                                               {"has_join_url", typed("boolean")},
                                               {"has_agenda", typed("boolean")},
                                               {"participants", nullable_array_of(participant())}}))}});
}

json get_meeting_input() {
  return object_of({{"meeting_id", non_empty_string()}}, {"meeting_id"});
}

json get_meeting_output() {
  // linked_recording_id, like the other nullable members, must be sent as null when there is no
  // value.
  return record({{"meeting_id", typed("string")},
                 {"title", typed("string")},
                 {"start_at", typed("string")},
                 {"end_at", or_null("string")},
                 {"has_join_url", typed("boolean")},
                 {"participants", nullable_array_of(participant())},
                 {"description", or_null("string")},
                 {"agenda", or_null("string")},
                 {"linked_recording_id", or_null("string")}});
}

json get_corvalune_status_input() {
  // No properties in a closed schema: {} is the only object that passes.
  return object_of({}, {});
}

json get_corvalune_status_output() {
  // The schema does not tie the flags to state, so "ready" together with listening true would
  // pass; keeping them consistent is up to whoever fills in the result.
  return record(
      {{"state", string_enum({"preparing", "ready", "listening", "finalizing", "indexing", "error"})},
       {"search_state", string_enum({"ready", "indexing", "unavailable"})},
       {"listening", typed("boolean")},
       {"finalizing", typed("boolean")},
       {"current_recording_id", or_null("string")}});
}

json search_help_input() {
  // The maximum of 10 equals the cap that search_guides applies to its limit; change the two
  // together.
  return object_of(
      {{"query", {{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}}, {"limit", limit(10, 5)}},
      {"query"});
}

json search_help_output() {
  // The five members are those search_guides writes for a result, so a sixth added there would
  // fail this schema until it is listed here.
  return record({{"results", array_of(record({{"guide", typed("string")},
                                              {"title", typed("string")},
                                              {"uri", typed("string")},
                                              {"heading", typed("string")},
                                              {"excerpt", typed("string")}}))}});
}

// In catalogue order (kToolNames).
constexpr std::array<Tool, 9> kTools = {{
    {"list_recordings", "List completed Corvalune recordings by metadata without returning transcript text.",
     list_recordings_input, list_recordings_output},
    {"get_recording",
     "Retrieve metadata and permitted optional sections for one completed Corvalune recording. Use "
     "transcript "
     "pagination for long recordings.",
     get_recording_input, get_recording_output},
    {"search_transcripts",
     "Search completed Corvalune transcripts for relevant passages. Results explicitly distinguish lexical "
     "matches from semantic similarity matches. Use get_transcript_range for surrounding canonical context.",
     search_transcripts_input, search_transcripts_output},
    {"get_transcript_range",
     "Retrieve canonical transcript utterances around a known time range or search result. Use this to "
     "verify wording and obtain surrounding context.",
     get_transcript_range_input, get_transcript_range_output},
    {"get_latest_recording",
     "Retrieve the latest completed recording visible to this client, optionally including its permitted "
     "summary or first transcript page.",
     get_latest_recording_input, get_latest_recording_output},
    {"list_upcoming_meetings",
     "List upcoming online meetings currently known to Corvalune. Join URLs are never returned in MCP V1.",
     list_upcoming_meetings_input, list_upcoming_meetings_output},
    {"get_meeting",
     "Retrieve permitted details for one upcoming Calendar meeting. Invitation participants are not "
     "transcript speakers, and the join URL is never returned.",
     get_meeting_input, get_meeting_output},
    {"get_corvalune_status",
     "Report Corvalune host, recording, and transcript-search readiness without returning transcript text.",
     get_corvalune_status_input, get_corvalune_status_output},
    {"search_help",
     "Search Corvalune's own help guides \u2014 how to record, import, connect calendars or other "
     "notetakers, "
     "set up the local model, Discover, dictation and AI assistants. Returns guide sections with excerpts; "
     "the "
     "full guides are also MCP resources under corvalune://help/. Reads nothing from recordings.",
     search_help_input, search_help_output},
}};

// oneOf demands exactly one match. That holds because both alternatives are closed and each
// success schema requires a member error_schema does not know, such as "recordings" or "state". A
// new success schema must keep this property, and must not be nullable, as the root accepts
// objects only. The annotations are the same for each tool, so a tool that changes data could not
// use this function as it stands.
json definition(const Tool& tool) {
  return {{"name", tool.name},
          {"description", tool.description},
          {"inputSchema", tool.input()},
          // Both alternatives are objects; MCP clients require the root of an output schema to say so.
          {"outputSchema", {{"type", "object"}, {"oneOf", json::array({tool.success(), error_schema()})}}},
          {"annotations",
           {{"readOnlyHint", true},
            {"destructiveHint", false},
            {"idempotentHint", true},
            {"openWorldHint", false}}},
          {"execution", {{"taskSupport", "forbidden"}}}};
}

}  // namespace

json tool_schema(std::string_view name) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) return definition(tool);
  }
  // An unknown name yields JSON null, not an exception, so a caller that breaks the precondition
  // gets a null definition.
  return nullptr;
}

json tool_schemas(std::span<const std::string> names) {
  json list = json::array();
  // Walking the catalogue instead of names gives the order and removes repeats in one pass:
  // search_help, list_recordings, search_help yields list_recordings, then search_help. No
  // matching name yields an empty array, not null.
  for (const Tool& tool : kTools) {
    if (std::find(names.begin(), names.end(), tool.name) != names.end())
      list.push_back(tool_schema(tool.name));
  }
  return list;
}

json all_tool_schemas() {
  // Copied into strings because tool_schemas takes a span of std::string. The filter applies here
  // too: a tool appears only if its name is in kToolNames and it has an entry in kTools, so a new
  // tool needs both.
  const std::vector<std::string> names(kToolNames.begin(), kToolNames.end());
  return tool_schemas(names);
}

}  // namespace corvalune::mcp_protocol
