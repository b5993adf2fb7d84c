#pragma once
// Small pieces every MCP tool uses: refusing a call with a code and a message, reading the call's
// arguments (a member of the wrong type counts as absent), the "recording_id" argument, and
// millisecond arithmetic that saturates instead of overflowing on stored values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/recording_access.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

std::unexpected<wire::ApplicationError> refuse(std::string_view code, std::string_view message);

// The member trimmed; none when absent or blank (no filter).
std::optional<std::string> filter_member(const nlohmann::json& arguments, const char* name);

// "limit" when it is an unsigned number, clamped to [1, max]; `fallback` otherwise.
std::uint64_t limit_member(const nlohmann::json& arguments, std::uint64_t fallback, std::uint64_t max);

// The recording named by "recording_id" that the client may see; invalid_argument "recording_id is
// required." when it is absent or blank.
ToolResult<RecordingMeta> recording_argument(store::StoreHandle& store, const AuthorizedGrant& grant,
                                             const nlohmann::json& arguments);

std::int64_t seconds_to_millis(std::int64_t seconds);
std::int64_t saturating_duration_ms(std::int64_t started, std::int64_t ended);

}  // namespace corvalune::mcp
