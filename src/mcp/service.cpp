/*
 * Creates and stops the shared service record and writes times as text for the bridge's answers.
 * Stopping works through shared state: it changes the running flag and the generation, raises the
 * cancellation flags, and wakes whoever waits on either. The time functions share one range of
 * seconds, the years 1 to 9999, and check it before converting.
 */
#include "mcp/service.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "base/random.h"
#include "mcp/texts.h"

namespace corvalune::mcp {
namespace {

// Years that a four-digit RFC 3339 text can carry.
constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

}  // namespace

Result<std::shared_ptr<McpService>> McpService::create(ListenerTimings timings) {
  std::shared_ptr<McpService> service(new McpService(timings));
  // The key is filled before the service is handed out, so no caller can get one whose key was not
  // drawn.
  if (auto drawn = base::fill_random(service->cursor_key_.data(), service->cursor_key_.size()); !drawn) {
    return fail(uncoded, std::string(texts::kCursorKey) + drawn.error().text());
  }
  return service;
}

void McpService::stop() {
  // The state changes come before the notifications, so a thread that wakes finds the new values
  // and does not go back to sleep on the old ones.
  shared_->running.store(false, std::memory_order_release);
  shared_->generation.fetch_add(1, std::memory_order_acq_rel);
  shared_->listener_changed();
  base::ignore_failure(request_cancellations_.try_with_locked([](auto& map) {
    for (auto& [client, flags] : map) {
      for (auto& flag : flags) flag->store(true, std::memory_order_release);
    }
    map.clear();
  }),
                       "a poisoned map skips this step; the others still run");
  shared_->wake_listener();
}

// Raises the flags but leaves them in the map, unlike stop(), which also empties it. A client with
// no entry is no error.
void McpService::cancel_client_requests(const std::string& client_id) {
  request_cancellations_.with_locked([&](auto& map) {
    const auto found = map.find(client_id);
    if (found == map.end()) return;
    for (auto& flag : found->second) flag->store(true, std::memory_order_release);
  });
}

std::string format_utc_timestamp(std::int64_t unix_millis, TimePrecision precision) {
  std::int64_t seconds = unix_millis / 1000;
  std::int64_t millis = unix_millis % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1 ms,
  // which becomes -1 s and 999 ms, or 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    seconds = 0;
    millis = 0;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  if (precision == TimePrecision::milliseconds) text += fmt::format(".{:03}", millis);
  return text + "Z";
}

std::string format_utc_seconds(std::int64_t unix_seconds) {
  // Checked before the multiplication by 1000, which could overflow for an arbitrary value.
  if (unix_seconds < kMinSeconds || unix_seconds > kMaxSeconds) unix_seconds = 0;
  return format_utc_timestamp(unix_seconds * 1000, TimePrecision::seconds);
}

std::string format_local_date(std::int64_t unix_seconds) {
  if (unix_seconds < kMinSeconds || unix_seconds > kMaxSeconds) return {};
  const std::time_t time = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (::localtime_r(&time, &parts) == nullptr) return {};
  return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

}  // namespace corvalune::mcp
