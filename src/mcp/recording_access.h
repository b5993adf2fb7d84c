#pragma once
// What the MCP tools share about recordings: a finished recording's metadata as they show it, turning an
// id sent by an assistant into a recording the client may see, the data-scope test, the date arguments,
// generic speaker labels, and removing links from calendar texts so that no link reaches an assistant.
//
// A recording outside the client's grant answers exactly like one that does not exist, so the replies
// tell a client nothing about recordings it may not see.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/registry.h"
#include "mcp/wire/application_error.h"

namespace corvalune::store {
class StoreHandle;
class Statement;
}  // namespace corvalune::store

namespace corvalune::mcp {

struct RecordingMeta {
  std::int64_t id = 0;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::string title;  // display title, links removed
  std::optional<std::string> summary;  // the person's latest edit when there is one, else the generated text
  bool summary_edited = false;
  std::optional<std::string> calendar_key;
  std::optional<std::string> calendar_title;   // links removed
  std::optional<std::string> calendar_agenda;  // as stored
  std::vector<std::string> participants;       // links removed
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> summary_updated_at;  // when the text above was written
  std::int64_t utterance_count = 0;
};

// A stored utterance as the tools show it.
struct StoredUtterance {
  std::int64_t id = 0;
  std::string source;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> speaker;
  std::string text;
};

template <class T>
using ToolResult = std::expected<T, wire::ApplicationError>;

// Absent stays absent; RFC 3339 is that instant; "%Y-%m-%d" is 00:00:00 UTC of the day (23:59:59 with
// `end_of_day`); anything else is "Invalid date: {value}. Use ISO 8601.".
ToolResult<std::optional<std::int64_t>> parse_date_argument(const std::optional<std::string>& value,
                                                            bool end_of_day);

bool recording_visible(const AuthorizedGrant& grant, std::int64_t recording_id, std::int64_t started_at);

// "speaker N" (any ASCII case, optional "+", N from 1 to 2^64 - 1): N.
std::optional<std::uint64_t> generic_speaker_number(std::string_view text);

// None when no finished recording has the id; "Read Corvalune recording." on a store failure.
ToolResult<std::optional<RecordingMeta>> read_recording(store::StoreHandle& store, std::int64_t recording_id);

// The recording the client may see, or not_found "Recording not found." with entity "recording" and the
// id (canonical decimal when it parsed to a positive number, else as sent).
ToolResult<RecordingMeta> resolve_recording(store::StoreHandle& store, const AuthorizedGrant& grant,
                                            std::string_view id_text);

// The words of `text` (split at Unicode white space) that are not links, joined with single spaces.
std::string strip_links(std::string_view text);

// Columns 0 and 1 of an "id, started_at" row.
std::pair<std::int64_t, std::int64_t> id_and_start_from_row(const store::Statement& row);

// Columns 0 to 5 of an "id, source, start_ms, end_ms, speaker, text" row of utterances.
StoredUtterance stored_utterance_from_row(const store::Statement& row);

// The newest finished recording the client may see, of the calendar meeting `calendar_key` when one is
// given; internal_error `failure_text` on a store failure.
ToolResult<std::optional<std::int64_t>> newest_visible_recording(
    store::StoreHandle& store, const AuthorizedGrant& grant, const std::optional<std::string>& calendar_key,
    std::string_view failure_text);

}  // namespace corvalune::mcp
