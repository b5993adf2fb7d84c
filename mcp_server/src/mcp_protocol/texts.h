#pragma once
// Every fixed text the MCP server writes: JSON-RPC errors, socket-client failures, argument-validation
// messages and the lines on standard error. Tests refer to these.

#include <string_view>

#include "mcp/wire/texts.h"

namespace corvalune::mcp_protocol::texts {

// JSON-RPC errors.
inline constexpr std::string_view kParseError = "Parse error";
inline constexpr std::string_view kMessageTooLarge = "MCP message is too large.";
inline constexpr std::string_view kInvalidRequest = "Invalid Request";
inline constexpr std::string_view kAlreadyInitialized = "Corvalune MCP is already initialized.";
inline constexpr std::string_view kInitializeParams = "initialize requires protocolVersion and clientInfo.";
inline constexpr std::string_view kToolNameRequired = "Tool name is required.";
inline constexpr std::string_view kNotInitialized = "Corvalune MCP has not completed initialization.";
inline constexpr std::string_view kResourceNotFound = "Resource not found";
inline constexpr std::string_view kMethodNotFound = "Method not found";

inline constexpr std::string_view kInstructions =
    "Use search_transcripts to locate evidence and get_transcript_range to verify canonical wording. Only "
    "completed recordings are available. For questions about using Corvalune itself, call search_help or "
    "read the corvalune://help/ resources.";

// Failures of the application socket client.
inline constexpr std::string_view kNotRunning = "Corvalune is not running.";
inline constexpr std::string_view kAccessOff =
    "Corvalune is running, but MCP access is off. Switch it on in Corvalune under Settings › Connected apps › "
    "MCP Access.";
inline constexpr std::string_view kFolderNotOwned = "MCP directory is not an owner-controlled directory.";
inline constexpr std::string_view kAccessTokenInvalid = "CORVALUNE_MCP_ACCESS_TOKEN is invalid.";
inline constexpr std::string_view kClientIdMissing = "CORVALUNE_MCP_CLIENT_ID is missing.";
inline constexpr std::string_view kTokenMissing = "CORVALUNE_MCP_TOKEN is missing.";
// The argument rules' messages and the reply failures are the socket's (mcp/wire/texts.h).
using namespace mcp::wire::texts;

// Standard error (each followed by the system's error text).
inline constexpr std::string_view kReadStdin = "corvalune-mcp: read MCP stdin: ";
inline constexpr std::string_view kWriteStdout = "corvalune-mcp: write MCP stdout: ";
inline constexpr std::string_view kFlushStdout = "corvalune-mcp: flush MCP stdout: ";
inline constexpr std::string_view kSerializeSchemas = "Could not serialize MCP tool schemas: ";

}  // namespace corvalune::mcp_protocol::texts
