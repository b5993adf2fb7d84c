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

// Stands, in a remote reply's text, for bytes that were not UTF-8: a noncharacter (U+FDD0), which no
// service means to send, so the meeting that held them can be told from the others and left out alone.
inline constexpr std::string_view kUnreadableMark = "\xEF\xB7\x90";
inline bool holds_unreadable(std::string_view text) { return text.find(kUnreadableMark) != std::string_view::npos; }

// The JSON of a remote reply (repeated member names: the last one counts), or the reader's error. Bytes
// that are not UTF-8 inside its texts read as kUnreadableMark.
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

// The longest one event of a reply stream may be, its field names and line ends included.
inline constexpr std::size_t kMaxStreamEventBytes = 4'194'304;  // 4 MiB

// An event stream read piece by piece: each byte is looked at once, and an event is parsed only when its
// blank line arrives (or the stream ends), so an event that never ends costs no more than its bytes.
class EventScan {
 public:
  explicit EventScan(std::uint64_t id, std::size_t max_event_bytes = kMaxStreamEventBytes)
      : id_(id), max_event_bytes_(max_event_bytes) {}

  // After one more piece: the first message of the events ended so far that answers the id, else none;
  // an error once one event is longer than the cap (nothing more is read then).
  Result<std::optional<nlohmann::json>> take(std::string_view piece);
  // At the end of the stream: the last event, when it answers the id, even without its blank line.
  std::optional<nlohmann::json> finish();
  // The bytes kept for the event under way: its data lines and the line not yet ended (read by tests).
  std::size_t held_bytes() const { return line_.size() + data_.size(); }

 private:
  std::optional<nlohmann::json> end_line();
  std::optional<nlohmann::json> end_event();

  std::uint64_t id_;
  std::size_t max_event_bytes_;
  std::string line_;  // the line under way, without its line feed
  std::string data_;  // the event's data lines, joined by line feeds
  bool has_data_ = false;
  std::size_t event_bytes_ = 0;  // the event's ended lines, line feeds included
  bool over_cap_ = false;
};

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
