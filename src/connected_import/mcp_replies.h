#pragma once
// Reading what a remote MCP server answers: JSON-RPC replies in a JSON body or an event stream, the
// identifier they answer, their error texts, and tool results turned into JSON records and texts. Pure
// functions over text and JSON, shared by the client and its fuzz target.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::connected_import {

// The JSON of a remote reply (repeated member names: the last one counts), or the reader's error.
Result<nlohmann::json> parse_remote_json(std::string_view text);
// Whole text, else the inside of a ``` fence, else the span from the first "{" or "[" to the last "}" or
// "]"; none when nothing parses.
std::optional<nlohmann::json> parse_json_leniently(std::string_view text);

// An object whose "id" is the number `id`, or a decimal text of it.
bool matches_id(const nlohmann::json& message, std::uint64_t id);
// "{message} ({code})" or the message of a JSON-RPC error reply; none otherwise.
std::optional<std::string> rpc_error_message(const nlohmann::json& reply);
// The integer code of a JSON-RPC error reply.
std::optional<std::int64_t> rpc_error_code(const nlohmann::json& reply);
// The "result" of a reply, or "{method}: …" when it holds an error or neither.
Result<nlohmann::json> evaluate_reply(const nlohmann::json& reply, std::string_view method);

// An event stream read so far: everything received and where the next scan starts.
struct EventScan {
  std::string buffer;
  std::size_t scan_start = 0;
};
// After a chunk was appended: the first message of the unscanned events that answers `id`, else none (the
// scan start moves past the complete events).
std::optional<nlohmann::json> scan_event_stream(EventScan& scan, std::uint64_t id);

// The non-empty trimmed text items of a tool result.
std::vector<std::string> tool_result_texts(const nlohmann::json& result);
// The records of a value, unwrapping tool results nested up to four levels; sets `is_error` when a nested
// result says so.
std::vector<nlohmann::json> tool_result_records(const nlohmann::json& value, int depth, bool& is_error);

struct ToolCallOutput {
  std::vector<nlohmann::json> records;
  std::vector<std::string> texts;
  bool is_error = false;
};
// The records, texts and error flag of a "tools/call" result.
ToolCallOutput read_tool_result(const nlohmann::json& result);

}  // namespace corvalune::connected_import
