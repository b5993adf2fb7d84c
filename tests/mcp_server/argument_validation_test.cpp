// The per-tool argument rules: one table of calls and the message each one gets (empty: valid).

#include "mcp_protocol/argument_validation.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace corvalune::mcp_protocol {
namespace {

using nlohmann::json;

// Arguments arrive as JSON text, so each row shows what a client would send. Text that does not
// parse would throw and fail the test, so rows must be well-formed JSON, though not necessarily an
// object: null and [] do reach the validator.
std::string outcome(const std::string& tool, const std::string& arguments) {
  const auto checked = validate_tool_arguments(tool, json::parse(arguments));
  if (checked) return "";
  // Checked here so that it holds for each refused row of the table: repeating the same bad
  // arguments cannot help. It must be an EXPECT, because the ASSERT macros return without a value
  // and this function returns a string.
  EXPECT_FALSE(checked.error().retryable);
  // Code and message are joined so that one column of the table covers both; the separator keeps a
  // refusal from ever looking like the result for valid arguments.
  return checked.error().code + ": " + checked.error().message;
}

// The rows also fix which rule speaks first when several are broken. Shape comes before the tool
// name, so an unknown tool with [] is told about the object. Unknown names come before values, and
// the first in byte order is reported: of zeta and Beta it is Beta, as capitals sort first. Bounds
// come before the choice between a range and utterance ids.
TEST(ArgumentValidation, Rules) {
  // Exactly the longest search_help query. One more row adds a space to it and is refused at 201
  // characters, which shows that the length is taken before any trimming.
  const std::string s200(200, 's');
  // One over and exactly at the limit for meeting_id. The limit differs between arguments:
  // recording_id stops at 128, so the two texts cannot be swapped between those rows.
  const std::string s257(257, 'm');
  const std::string s256(256, 'm');
  // Has 128 characters in 384 bytes. A validator that counted bytes would refuse it for
  // recording_id, while the row with an x added has 129 characters and must be refused.
  const std::string cjk_128 = [] {
    std::string text;
    for (int i = 0; i < 128; ++i) text += "\u4f1a";  // 3 bytes, 1 character
    return text;
  }();
  // Keeping the arguments as text preserves how a number is written, which matters for limit: 5.0
  // and 1e1 are whole numbers but parse as floating point and are refused by type. The value
  // 18446744073709551615 still fits an unsigned 64-bit integer, so it gets the range message
  // instead. For end_ms, 9223372036854775807 is the last accepted value and one more is out of
  // bounds. A null limit is fine for search_transcripts but not for search_help, which has
  // stricter rules.
  const struct {
    std::string tool, arguments, expected;
  } cases[] = {
      // Shape and names, before any rule.
      {"no_such_tool", "[]", "invalid_argument: Tool arguments must be a JSON object."},
      {"no_such_tool", "{}", "not_found: Unknown MCP tool."},
      {"search_help", "null", "invalid_argument: Tool arguments must be a JSON object."},
      {"get_corvalune_status", "{}", ""},
      {"get_corvalune_status", R"({"verbose":true})", "invalid_argument: Unknown tool argument: verbose."},
      {"get_meeting", R"({"meeting_id":"m","zeta":1,"Beta":2})",
       "invalid_argument: Unknown tool argument: Beta."},

      // Required strings: missing, type, length, blank (in that order).
      {"get_meeting", "{}", "invalid_argument: meeting_id is required."},
      {"get_meeting", R"({"meeting_id":null})", "invalid_argument: meeting_id is required."},
      {"get_meeting", R"({"meeting_id":5})", "invalid_argument: meeting_id must be a string or null."},
      {"get_meeting", R"({"meeting_id":")" + s256 + R"("})", ""},
      {"get_meeting", R"({"meeting_id":")" + s257 + R"("})",
       "invalid_argument: meeting_id is longer than 256 characters."},
      {"get_meeting", R"({"meeting_id":" \u2003 "})", "invalid_argument: meeting_id cannot be empty."},
      {"get_recording", R"({"recording_id":")" + cjk_128 + R"("})", ""},  // characters, not bytes
      {"get_recording", R"({"recording_id":")" + cjk_128 + R"(x"})",
       "invalid_argument: recording_id is longer than 128 characters."},

      // Optional strings, booleans and integers.
      {"list_recordings", R"({"date_from":null,"title_query":"x","has_calendar_context":null})", ""},
      {"list_recordings", R"({"speaker":[]})", "invalid_argument: speaker must be a string or null."},
      {"list_recordings", R"({"cursor":")" + std::string(513, 'c') + R"("})",
       "invalid_argument: cursor is longer than 512 characters."},
      {"get_recording", R"({"recording_id":"r","include_summary":"yes"})",
       "invalid_argument: include_summary must be a boolean or null."},
      {"get_recording", R"({"recording_id":"r","cursor":")" + std::string(4096, 'c') + R"("})", ""},
      {"search_transcripts", R"({"query":"q","limit":0})",
       "invalid_argument: limit must be between 1 and 50."},
      {"search_transcripts", R"({"query":"q","limit":51})",
       "invalid_argument: limit must be between 1 and 50."},
      {"search_transcripts", R"({"query":"q","limit":50})", ""},
      {"search_transcripts", R"({"query":"q","limit":5.0})",
       "invalid_argument: limit must be a non-negative integer."},
      {"search_transcripts", R"({"query":"q","limit":-1})",
       "invalid_argument: limit must be a non-negative integer."},
      {"search_transcripts", R"({"query":"q","limit":1e1})",
       "invalid_argument: limit must be a non-negative integer."},
      {"search_transcripts", R"({"query":"q","limit":"5"})",
       "invalid_argument: limit must be a non-negative integer."},
      {"search_transcripts", R"({"query":"q","limit":18446744073709551615})",
       "invalid_argument: limit must be between 1 and 50."},
      {"search_transcripts", R"({"query":"q","limit":null})", ""},

      // search_transcripts: string lists and the source.
      {"search_transcripts", R"({"query":"q","source":"Microphone"})",
       "invalid_argument: source must be system or microphone."},
      {"search_transcripts", R"({"query":"q","source":null})", ""},
      {"search_transcripts", R"({"query":"q","source":"microphone"})", ""},
      {"search_transcripts", R"({"query":"q","source":")" + std::string(33, 's') + R"("})",
       "invalid_argument: source is longer than 32 characters."},
      {"search_transcripts", R"({"query":"q","recording_ids":[]})",
       "invalid_argument: recording_ids must contain between 1 and 100 values."},
      {"search_transcripts", R"({"query":"q","recording_ids":[7]})",
       "invalid_argument: Every recording_ids value must be a non-empty string of at most 128 characters."},
      {"search_transcripts", R"({"query":"q","recording_ids":[" "]})",
       "invalid_argument: Every recording_ids value must be a non-empty string of at most 128 characters."},
      {"search_transcripts", R"({"query":"q","recording_ids":"r1"})",
       "invalid_argument: recording_ids must be an array or null."},
      {"search_transcripts", R"({"query":"q","recording_ids":["r1","r2"],"semantic_fallback":false})", ""},
      {"search_transcripts", R"({"query":")" + std::string(501, 'q') + R"("})",
       "invalid_argument: query is longer than 500 characters."},

      // get_transcript_range: bounds, then the choice between a range and utterance ids.
      {"get_transcript_range", R"({"recording_id":"r"})",
       "invalid_argument: Provide either start_ms/end_ms or utterance_ids, but not both."},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":1,"end_ms":2,"utterance_ids":["u"]})",
       "invalid_argument: Provide either start_ms/end_ms or utterance_ids, but not both."},
      {"get_transcript_range", R"({"recording_id":"r","end_ms":2,"utterance_ids":["u"]})",
       "invalid_argument: Provide either start_ms/end_ms or utterance_ids, but not both."},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":null,"utterance_ids":["u"]})",
       "invalid_argument: Provide either start_ms/end_ms or utterance_ids, but not both."},
      {"get_transcript_range", R"({"recording_id":"r","utterance_ids":["u"],"context_after_ms":3600000})",
       ""},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":1,"end_ms":2,"utterance_ids":null})", ""},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":null,"end_ms":5})",
       "invalid_argument: start_ms and end_ms are both required."},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":5})",
       "invalid_argument: start_ms and end_ms are both required."},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":10,"end_ms":10})", ""},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":11,"end_ms":10})",
       "invalid_argument: start_ms cannot be greater than end_ms."},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":0,"end_ms":9223372036854775807})", ""},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":0,"end_ms":9223372036854775808})",
       "invalid_argument: end_ms must be between 0 and 9223372036854775807."},
      {"get_transcript_range", R"({"recording_id":"r","start_ms":0,"end_ms":1,"context_before_ms":3600001})",
       "invalid_argument: context_before_ms must be between 0 and 3600000."},
      {"get_transcript_range",
       R"({"recording_id":"r","utterance_ids":[)" +
           [] {
             // Builds the list in place, since the table needs one expression for the text. The
             // first id has no comma in front, so it is written outside the loop.
             std::string ids = R"("u")";
             // Starts at 1 because one id is there already: 50 more make 51, one over the limit.
             // The ids are all equal, so this row also shows that repeats are counted and not
             // merged before the check.
             for (int i = 1; i < 51; ++i) ids += R"(,"u")";
             return ids;
           }() +
           "]}",
       "invalid_argument: utterance_ids must contain between 1 and 50 values."},

      // list_upcoming_meetings, get_latest_recording.
      {"list_upcoming_meetings", R"({"from":"2025-01-01","to":null,"limit":50})", ""},
      {"list_upcoming_meetings", R"({"to":")" + std::string(129, 't') + R"("})",
       "invalid_argument: to is longer than 128 characters."},
      {"get_latest_recording", R"({"include_transcript":1})",
       "invalid_argument: include_transcript must be a boolean or null."},

      // search_help has its own messages.
      {"search_help", "{}", "invalid_argument: query must be a string."},
      {"search_help", R"({"query":null})", "invalid_argument: query must be a string."},
      {"search_help", R"({"query":"  "})", "invalid_argument: query must be between 1 and 200 characters."},
      {"search_help", R"({"query":")" + s200 + R"("})", ""},
      {"search_help", R"({"query":")" + s200 + R"( "})",
       "invalid_argument: query must be between 1 and 200 characters."},
      {"search_help", R"({"query":"q","limit":null})",
       "invalid_argument: limit must be an integer between 1 and 10."},
      {"search_help", R"({"query":"q","limit":11})",
       "invalid_argument: limit must be an integer between 1 and 10."},
      {"search_help", R"({"query":"q","limit":10})", ""},
  };
  // A failed row does not stop the loop, so one run shows each rule that has changed.
  for (const auto& c : cases) {
    // The label is cut to 120 characters because some rows carry thousands, such as the cursor of
    // 4096. For shorter text substr simply returns all of it.
    EXPECT_EQ(outcome(c.tool, c.arguments), c.expected) << c.tool << " " << c.arguments.substr(0, 120);
  }
}

}  // namespace
}  // namespace corvalune::mcp_protocol
