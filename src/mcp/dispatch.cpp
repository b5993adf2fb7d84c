/*
 * Limits how often a client may call and sends each tool call to its handler. RateLimiter::check
 * keeps a token bucket and a list of recent search times per client id in the McpService and
 * changes them under one lock. run_tool checks the arguments, then the scope, then picks the
 * handler by name. It does not call the limiter itself, so the caller has to do that first.
 */
#include "mcp/dispatch.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "mcp/catalogue.h"
#include "mcp/list_recordings.h"
#include "mcp/meeting_tools.h"
#include "mcp/recording_tools.h"
#include "mcp/search_tool.h"
#include "mcp/transcript_page.h"
#include "mcp/service.h"
#include "mcp/texts.h"
#include "mcp/wire/argument_validation.h"
#include "mcp/wire/texts.h"

namespace corvalune::mcp {
namespace {

ApplicationError rate_error(std::string_view message) {
  ApplicationError error = ApplicationError::make(wire::codes::kRateLimited, message);
  error.retryable = true;
  error.retry_after_ms = kRetryAfterMs;
  return error;
}

}  // namespace

std::expected<void, ApplicationError> RateLimiter::check(McpService& service, const std::string& client_id,
                                                         bool is_search) {
  const auto now = base::clock().monotonic_now();
  auto outcome = service.rate_limits().with_locked([&](auto& states) -> std::expected<void, ApplicationError> {
    auto [entry, created] = states.try_emplace(client_id);
    ClientRateState& state = entry->second;
    if (created) state.last_refill = now;
    // The time is read before the lock is taken, so another call may already have stored a later
    // one; the gap then counts as zero instead of negative.
    const double elapsed =
        now > state.last_refill ? std::chrono::duration<double>(now - state.last_refill).count() : 0.0;
    // One token per second up to the cap: 0.4 tokens become 2.9 after 2.5 s, and 19 become 20
    // after 5 s, not 24.
    state.tokens = std::min(state.tokens + elapsed, kBucketCapacity);
    state.last_refill = now;
    // The fraction earned so far stays in the bucket, so a refused call does not lose the time
    // already waited.
    if (state.tokens < 1) return std::unexpected(rate_error(texts::kTooQuickly));
    state.tokens -= 1;
    // Older searches sit at the front, so dropping stops at the first one still in the window.
    // Whole seconds are compared: a search made 59.9 s ago counts as 59 and still takes a place.
    while (!state.recent_searches.empty() && state.recent_searches.front() <= now &&
           std::chrono::duration_cast<std::chrono::seconds>(now - state.recent_searches.front()) >= kSearchWindow) {
      state.recent_searches.pop_front();
    }
    if (is_search) {
      if (state.recent_searches.size() >= kSearchesPerWindow) {
        return std::unexpected(rate_error(texts::kSearchingTooQuickly));
      }
      // Only a permitted search is noted, so refused ones do not prolong the wait.
      state.recent_searches.push_back(now);
    }
    return {};
  });
  return outcome;
}

AppReply run_tool(const Host& host, const AuthorizedGrant& grant, std::string_view tool,
                  const nlohmann::json& arguments) {
  // The object check, the catalogue and each tool's argument rules, in that order.
  if (auto valid = wire::validate_tool_arguments(tool, arguments); !valid) return std::unexpected(valid.error());
  // A tool for which required_scope names no scope is open to any grant that got this far.
  if (const auto scope = required_scope(tool); scope && !grant.has_scope(*scope)) {
    return std::unexpected(ApplicationError::make(
        wire::codes::kPermissionDenied, fmt::format(fmt::runtime(texts::kMissingPermission), *scope)));
  }
  if (tool == "list_recordings") return tool_list_recordings(*host.store, *host.service, grant, arguments);
  if (tool == "get_recording") return tool_get_recording(host, grant, arguments);
  if (tool == "get_latest_recording") return tool_get_latest_recording(host, grant, arguments);
  if (tool == "get_transcript_range") return tool_get_transcript_range(*host.store, *host.service, grant, arguments);
  if (tool == "search_transcripts") return tool_search_transcripts(*host.store, grant, arguments);
  if (tool == "list_upcoming_meetings") return tool_list_upcoming_meetings(host, grant, arguments);
  if (tool == "get_meeting") return tool_get_meeting(host, grant, arguments);
  if (tool == "get_corvalune_status") return tool_status(host);
  if (tool == wire::kSearchHelp) {
    return std::unexpected(ApplicationError::make(wire::codes::kNotFound, wire::texts::kUnknownTool));
  }
  return std::unexpected(ApplicationError::make(wire::codes::kNotFound, wire::texts::kUnknownTool));
}

}  // namespace corvalune::mcp
