#pragma once
// The per-client rate limiter and the tool dispatcher: arguments checked against the tool's rules (the
// same rules the server applies), then the client's scope, then the tool's handler.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/host.h"
#include "mcp/registry.h"
#include "mcp/wire/ipc_messages.h"

namespace corvalune::mcp {

using wire::AppReply;
using wire::ApplicationError;

// The limits; tests read them.
inline constexpr double kBucketCapacity = 20;
inline constexpr std::size_t kSearchesPerWindow = 20;
inline constexpr auto kSearchWindow = std::chrono::seconds(60);
inline constexpr std::uint64_t kRetryAfterMs = 3000;

class RateLimiter {
 public:
  // Takes one token from the client's bucket (20, refilled one per second); a search also needs fewer
  // than 20 searches within the last 60 s. A refused search still spends its token.
  static std::expected<void, ApplicationError> check(McpService& service, const std::string& client_id,
                                                     bool is_search);
};

AppReply run_tool(const Host& host, const AuthorizedGrant& grant, std::string_view tool,
                  const nlohmann::json& arguments);

}  // namespace corvalune::mcp
