#pragma once
// Registering the MCP server with an AI assistant's command line tool (Codex, Claude Code) for a client
// whose one-time credential the user still holds; for the desktop assistant, only the credential check.
//
// The access token reaches the tool through its environment: its argument list names the variable
// only, since any user of the machine can read a process's arguments.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

inline constexpr std::string_view kTokenVariable = "CORVALUNE_MCP_ACCESS_TOKEN";

// Each tool run ends after this long at the latest (it is killed).
inline constexpr std::chrono::seconds kAssistantToolLimit{60};

// "corvalune-" and up to the last 12 letters, digits, "-" or "_" of the client id.
std::string assistant_server_name(std::string_view client_id);

// The tool: the override variable's file, else the first executable regular file of that name in an
// absolute directory of PATH (both as `environment` gives them).
std::optional<std::filesystem::path> find_assistant_tool(const base::Environment& environment,
                                                         std::string_view kind);

// The McpClientSetupResult as JSON text, or the failure text.
Result<std::string> configure_assistant(const base::Environment& environment, store::StoreHandle& store,
                                        std::string_view kind, std::string_view client_id,
                                        std::string_view secret, const std::filesystem::path& server_path,
                                        std::chrono::milliseconds limit = kAssistantToolLimit);

}  // namespace corvalune::mcp
