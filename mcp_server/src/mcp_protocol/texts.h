#pragma once
// Every fixed text the MCP server writes: JSON-RPC errors, socket-client failures, argument-validation
// messages and the lines on standard error. Tests refer to these.

#include <string_view>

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
inline constexpr std::string_view kFolderNotOwned = "MCP directory is not an owner-controlled directory.";
inline constexpr std::string_view kAccessTokenInvalid = "CORVALUNE_MCP_ACCESS_TOKEN is invalid.";
inline constexpr std::string_view kClientIdMissing = "CORVALUNE_MCP_CLIENT_ID is missing.";
inline constexpr std::string_view kTokenMissing = "CORVALUNE_MCP_TOKEN is missing.";
inline constexpr std::string_view kEncodeRequest = "Encode MCP IPC request.";
inline constexpr std::string_view kResponseTooLarge = "Corvalune MCP IPC response exceeded its safety limit.";
inline constexpr std::string_view kInvalidResponse = "Invalid Corvalune MCP IPC response.";
inline constexpr std::string_view kNoResult = "Corvalune returned no MCP result.";
inline constexpr std::string_view kNoError = "Corvalune returned no MCP error.";

// Argument validation.
inline constexpr std::string_view kArgumentsNotObject = "Tool arguments must be a JSON object.";
inline constexpr std::string_view kUnknownTool = "Unknown MCP tool.";
inline constexpr std::string_view kUnknownArgument = "Unknown tool argument: {}.";
inline constexpr std::string_view kRequired = "{} is required.";
inline constexpr std::string_view kNotString = "{} must be a string or null.";
inline constexpr std::string_view kTooLong = "{} is longer than {} characters.";
inline constexpr std::string_view kEmpty = "{} cannot be empty.";
inline constexpr std::string_view kNotBoolean = "{} must be a boolean or null.";
inline constexpr std::string_view kNotInteger = "{} must be a non-negative integer.";
inline constexpr std::string_view kOutOfRange = "{} must be between {} and {}.";
inline constexpr std::string_view kNotArray = "{} must be an array or null.";
inline constexpr std::string_view kListLength = "{} must contain between 1 and {} values.";
inline constexpr std::string_view kBadListValue =
    "Every {} value must be a non-empty string of at most 128 characters.";
inline constexpr std::string_view kBadSource = "source must be system or microphone.";
inline constexpr std::string_view kRangeOrIds =
    "Provide either start_ms/end_ms or utterance_ids, but not both.";
inline constexpr std::string_view kBothBounds = "start_ms and end_ms are both required.";
inline constexpr std::string_view kReversedRange = "start_ms cannot be greater than end_ms.";
inline constexpr std::string_view kHelpQueryType = "query must be a string.";
inline constexpr std::string_view kHelpQueryLength = "query must be between 1 and 200 characters.";
inline constexpr std::string_view kHelpLimit = "limit must be an integer between 1 and 10.";

// Standard error (each followed by the system's error text).
inline constexpr std::string_view kReadStdin = "corvalune-mcp: read MCP stdin: ";
inline constexpr std::string_view kWriteStdout = "corvalune-mcp: write MCP stdout: ";
inline constexpr std::string_view kFlushStdout = "corvalune-mcp: flush MCP stdout: ";
inline constexpr std::string_view kSerializeSchemas = "Could not serialize MCP tool schemas: ";

}  // namespace corvalune::mcp_protocol::texts
