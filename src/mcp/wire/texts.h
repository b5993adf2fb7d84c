#pragma once
// The fixed texts of the socket between corvalune-mcp and the application that both sides write or read:
// the argument rules' messages (checked by both), the server's own reply failures, and the application's
// connection-layer replies.

#include <string_view>

namespace corvalune::mcp::wire::texts {

// Argument rules.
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

// The application writing the pointer file that names its socket.
inline constexpr std::string_view kPointerIsLink = "Refusing to write the MCP socket pointer: {} is a symbolic link.";
inline constexpr std::string_view kWritePointer = "write MCP socket pointer {}: {}";

// The server reading a reply.
inline constexpr std::string_view kEncodeRequest = "Encode MCP IPC request.";
inline constexpr std::string_view kResponseTooLarge = "Corvalune MCP IPC response exceeded its safety limit.";
inline constexpr std::string_view kInvalidResponse = "Invalid Corvalune MCP IPC response.";
inline constexpr std::string_view kNoResult = "Corvalune returned no MCP result.";
inline constexpr std::string_view kNoError = "Corvalune returned no MCP error.";

// The application reading a request.
inline constexpr std::string_view kRequestTooLarge = "MCP IPC request is too large.";
inline constexpr std::string_view kInvalidIpcRequest = "Invalid Corvalune MCP IPC request.";

}  // namespace corvalune::mcp::wire::texts
