#pragma once
// The audit log: one row in mcp_audit_log for every tool call of an authenticated client (and every call
// the server refused on its own and reported), written after the outcome is known. Each write also prunes
// rows older than 30 days and stamps the client's last use.
//
// Only an authenticated client reaches the writer, and it writes only catalogue tool names (any other
// name as "unknown"), the application's own error codes, and identifiers that look like identifiers, so
// the log never carries arbitrary text from a request.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/registry.h"
#include "mcp/wire/ipc_messages.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

// How long audit entries are kept (thirty days).
inline constexpr std::int64_t kAuditRetentionSeconds = 2'592'000;
// The tool column of a call that named no catalogue tool.
inline constexpr std::string_view kUnknownToolName = "unknown";

// Failures end the write silently: the reply to the call never depends on it.
void write_audit_entry(store::StoreHandle& store, const AuthorizedGrant& grant, std::string_view tool,
                       const nlohmann::json& arguments, const wire::AppReply& outcome,
                       std::chrono::nanoseconds duration);

// The row of a call refused because MCP access is off (the client's secret was verified): error
// "permission_denied", no ids, no duration, last use untouched.
void write_disabled_audit_entry(store::StoreHandle& store, std::string_view client_id, std::string_view tool);

// The tool name as the log keeps it.
std::string_view audited_tool_name(std::string_view tool);

}  // namespace corvalune::mcp
