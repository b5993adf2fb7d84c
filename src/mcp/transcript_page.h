#pragma once
// Reading a finished recording's transcript for MCP clients, one page at a time: at most a page size of
// utterances and 64 KiB of utterance text per page, continued with a signed cursor. Speakers are shown
// by name only to clients allowed to see names; others see per-recording aliases ("Speaker 1", ...).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp/recording_access.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

class McpService;

inline constexpr std::size_t kPageTextBudget = 65'536;

// Each system speaker name of the recording and its alias, numbered by first appearance, then by name;
// internal_error "Read speaker labels." on a store failure.
ToolResult<std::map<std::string, std::string>> speaker_aliases(store::StoreHandle& store, std::int64_t recording_id);

// {"utterances", "next_cursor", "actual_range"}. `range` keeps utterances overlapping [first, last].
ToolResult<nlohmann::json> read_transcript_page(store::StoreHandle& store, const McpService& service,
                                                const AuthorizedGrant& grant, std::int64_t recording_id,
                                                const nlohmann::json& arguments, std::string_view cursor_kind,
                                                std::optional<std::pair<std::int64_t, std::int64_t>> range,
                                                std::uint64_t default_limit);

// The positive decimal ids of "utterance_ids" in the given order; invalid_argument "Invalid utterance_id.".
ToolResult<std::vector<std::int64_t>> parse_utterance_ids(const nlohmann::json& arguments);

ToolResult<nlohmann::json> tool_get_transcript_range(store::StoreHandle& store, const McpService& service,
                                                     const AuthorizedGrant& grant, const nlohmann::json& arguments);

}  // namespace corvalune::mcp
