#pragma once
// ApplicationError: the failure record of every MCP operation of the application and its wire form; the
// server also makes its own (credentials, an unreachable application, a bad reply, a rejected argument).

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::mcp::wire {

// The error codes of the socket: the first nine come from the application, the last only from the server.
namespace codes {
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kScopeRestricted = "scope_restricted";
inline constexpr std::string_view kSearchUnavailable = "search_unavailable";
inline constexpr std::string_view kInvalidCursor = "invalid_cursor";
inline constexpr std::string_view kResponseTooLarge = "response_too_large";
inline constexpr std::string_view kInternalError = "internal_error";
inline constexpr std::string_view kUnavailable = "corvalune_unavailable";

// One of the nine codes the application may put in a reply.
bool is_application_code(std::string_view code);
}  // namespace codes

struct ApplicationError {
  std::string code;
  std::string message;
  bool retryable = false;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> retry_after_ms;
  std::optional<std::string> entity;  // kind of thing the error is about
  std::optional<std::string> id;      // identifier of that thing

  // An error of the server's own: not retryable, no optional fields.
  static ApplicationError make(std::string_view code, std::string_view message);

  bool operator==(const ApplicationError&) const = default;
};

// The JSON form: code, message and retryable always; the optional fields only when present, never null.
nlohmann::json error_object(const ApplicationError& error);

// Reads an error object sent by the application: code and message strings and retryable boolean are
// required; the optional fields may be absent or null; unknown members are ignored. Nothing on a wrong
// type.
std::optional<ApplicationError> read_application_error(const nlohmann::json& value);

}  // namespace corvalune::mcp::wire
