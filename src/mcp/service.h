#pragma once
// McpService: the application's one long-lived record of the MCP bridge. It holds what the socket
// listener shares with its threads (the running flag, the generation, the session count, the last
// listener failure, the bound path, the cancellation flags of the requests in flight), the in-memory
// cursor key and the per-client rate state. Created once at start-up, stopped at exit and whenever MCP
// access is switched off; a later start reuses it with a new generation.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "base/wake_fd.h"
#include "mcp/request_threads.h"

namespace corvalune::mcp {

// Per-client request budget (a token bucket) and the searches of the last minute.
struct ClientRateState {
  double tokens = 20;
  std::chrono::steady_clock::time_point last_refill;
  std::deque<std::chrono::steady_clock::time_point> recent_searches;
};

// The listener's waits; tests shorten them.
struct ListenerTimings {
  // How long the listener rests when accept finds no descriptor or memory; without its wake descriptor,
  // also how often it looks at its stop.
  std::chrono::milliseconds accept_poll{50};
  std::chrono::milliseconds receive_timeout{5000};  // each read and write on a connection
  std::chrono::milliseconds reply_slice{50};
  // A connection's request line must arrive whole within this; until then it holds no session.
  std::chrono::milliseconds first_line_timeout{1000};
};

using CancellationFlag = std::shared_ptr<std::atomic<bool>>;

class McpService {
 public:
  // Draws the cursor key; fails with "generate the in-memory MCP cursor key: " and the error.
  static Result<std::shared_ptr<McpService>> create(ListenerTimings timings = {});

  // Ends the listener and every request in flight: running false, a new generation, every cancellation
  // flag raised, and the listener woken so it sees it at once.
  void stop();

  // --- Shared with the listener thread ---
  struct Shared {
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> generation{0};
    // The generation whose listener has bound its socket: the service counts as running only then.
    std::atomic<std::uint64_t> bound_generation{0};
    std::atomic<unsigned> active_sessions{0};
    // Connections still waiting for their request line (at most a few; the oldest silent one is let go
    // first).
    std::atomic<unsigned> pending_connections{0};
    base::Guarded<std::optional<std::string>> last_error;
    base::Guarded<std::optional<std::filesystem::path>> socket_path;
    // What a caller waiting for the listener to bind, or for the service to stop running, sleeps on:
    // whoever changes `running` or `bound_generation` calls listener_changed() after the change.
    base::Guarded<std::monostate> listener_change;
    // The wake descriptor of the listener now waiting for connections (none between listeners, or when
    // the process had no descriptor for it: that listener then looks at its generation every accept_poll).
    base::Guarded<std::shared_ptr<base::WakeFd>> listener_wake;
    void wake_listener() {
      base::ignore_failure(listener_wake.try_with_locked([](const std::shared_ptr<base::WakeFd>& wake) {
        if (wake) wake->wake();
      }),
                           "a poisoned slot leaves the listener to its fallback look every accept_poll");
    }
    void listener_changed() {
      base::ignore_failure(listener_change.try_with_locked([](std::monostate&) {}),
                           "nothing is done under this lock, so it cannot have failed");
      listener_change.notify_all();
    }
  };
  const std::shared_ptr<Shared>& shared() const { return shared_; }

  base::Guarded<std::unordered_map<std::string, std::vector<CancellationFlag>>>& request_cancellations() {
    return request_cancellations_;
  }
  base::Guarded<std::unordered_map<std::string, ClientRateState>>& rate_limits() { return rate_limits_; }
  const std::array<std::uint8_t, 32>& cursor_key() const { return cursor_key_; }
  const ListenerTimings& timings() const { return timings_; }

  // The threads that serve connections and run requests.
  RequestThreads& request_threads() { return *request_threads_; }

  // The listener threads started so far; joined once they have ended.
  base::ThreadGroup& listener_threads() { return listener_threads_; }

  // Raises the flags of one client's requests in flight (after its grant or secret changed, or it was
  // revoked).
  void cancel_client_requests(const std::string& client_id);

 private:
  explicit McpService(ListenerTimings timings) : timings_(timings) {}

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  base::Guarded<std::unordered_map<std::string, std::vector<CancellationFlag>>> request_cancellations_;
  std::array<std::uint8_t, 32> cursor_key_{};
  base::Guarded<std::unordered_map<std::string, ClientRateState>> rate_limits_;
  ListenerTimings timings_;
  base::ThreadGroup listener_threads_;
  std::shared_ptr<RequestThreads> request_threads_ = std::make_shared<RequestThreads>();
};

enum class TimePrecision { seconds, milliseconds };

// RFC 3339 in UTC with "Z": 2026-03-04T05:06:07Z or 2026-03-04T05:06:07.000Z. A time outside the calendar
// range is written as the Unix epoch.
std::string format_utc_timestamp(std::int64_t unix_millis, TimePrecision precision);
// Whole Unix seconds at second precision, saturating at the epoch when out of range.
std::string format_utc_seconds(std::int64_t unix_seconds);
// The local calendar date "%Y-%m-%d"; empty when the value cannot be represented.
std::string format_local_date(std::int64_t unix_seconds);

}  // namespace corvalune::mcp
