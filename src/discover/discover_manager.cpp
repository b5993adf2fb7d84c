/*
 * Keeps one slot that holds at most one run, either reserved without an id or registered with one,
 * and carries run bodies on worker threads. A start either takes the slot directly with an id, or
 * reserves it first and fills the id in later. Cancelling reaches the run through the shares
 * stored in the slot, which stay usable after the slot is emptied.
 */
#include "discover/discover_manager.h"

#include <utility>

#include "base/clock.h"
#include "base/ignore_failure.h"

namespace corvalune::discover {

DiscoverManager::~DiscoverManager() { stop(); }

Result<void> DiscoverManager::reserve(RunShares shares) {
  return active_.with_locked([&](std::optional<Registration>& active) -> Result<void> {
        if (active) return std::unexpected(std::string(kRunActiveText));
        active = Registration{std::nullopt, std::move(shares)};
        return {};
      });
}

// Succeeds only on a reservation that has no id yet; an empty slot is refused with the same text
// as a taken one. The shares given to reserve stay in place.
Result<void> DiscoverManager::begin_reserved(std::int64_t run_id) {
  return active_.with_locked([&](std::optional<Registration>& active) -> Result<void> {
        if (!active || active->run_id) return std::unexpected(std::string(kRunActiveText));
        active->run_id = run_id;
        return {};
      });
}

// Does nothing once begin_reserved has set the id, so a late call cannot drop a registered run.
void DiscoverManager::end_reservation() {
  active_.with_locked([](std::optional<Registration>& active) {
    if (active && !active->run_id) active.reset();
  });
}

Result<void> DiscoverManager::begin_run(std::int64_t run_id, RunShares shares) {
  return active_.with_locked([&](std::optional<Registration>& active) -> Result<void> {
        if (active) return std::unexpected(std::string(kRunActiveText));
        active = Registration{run_id, std::move(shares)};
        return {};
      });
}

void DiscoverManager::end_run(std::int64_t run_id) {
  active_.with_locked([&](std::optional<Registration>& active) {
    // The id must match, so a finishing worker cannot clear a later run; a reservation has no id
    // and never matches.
    if (active && active->run_id == run_id) active.reset();
  });
}

std::optional<std::int64_t> DiscoverManager::active_run() const {
  auto id = active_.with_locked_const([](const std::optional<Registration>& active) {
    return active ? active->run_id : std::nullopt;
  });
  return id;
}

bool DiscoverManager::busy() const {
  auto held = active_.with_locked_const([](const std::optional<Registration>& active) { return active.has_value(); });
  return held;
}

std::optional<std::string> DiscoverManager::holder() const {
  if (!busy()) return std::nullopt;
  const auto run = active_run();
  return run ? std::to_string(*run) : std::string("starting");
}

bool DiscoverManager::worker_alive(std::int64_t run_id) const {
  auto alive = active_.try_with_locked_const([&](const std::optional<Registration>& active) {
    // A reservation counts as alive for every id, because the run being started may be the one
    // asked about.
    return active && (!active->run_id || *active->run_id == run_id);
  });
  // A poisoned slot cannot tell: the run is not declared lost on its account.
  return alive.value_or(true);
}

Result<void> DiscoverManager::cancel(std::optional<std::int64_t> run_id) {
  // The slot's lock is let go before the in-flight slot is read and before the canceller runs.
  auto shares = active_.with_locked([&](std::optional<Registration>& active) -> std::optional<RunShares> {
    // Without an id a reservation is cancelled too; with one, only the run registered under it.
    if (!active || (run_id && active->run_id != run_id)) return std::nullopt;
    active->shares.cancel_flag->store(true, std::memory_order_release);
    return active->shares;
  });
  if (!shares) return {};
  // A run waiting for its model to load reads the flag as it wakes.
  base::wake_sleepers();
  auto in_flight = shares->in_flight->with_locked([](std::optional<std::string>& held) { return held; });
  // A default canceller is an empty function, and calling it would throw.
  if (in_flight && *shares->canceller) (*shares->canceller)(*in_flight);
  return {};
}

Result<void> DiscoverManager::spawn_worker(std::function<void()> body) {
  // The body never sees the stop token, so only the run's own cancel flag can end it early.
  return workers_.spawn("discover-run", [body = std::move(body)](std::stop_token) { body(); });
}

void DiscoverManager::join_workers() { workers_.join_all(); }

void DiscoverManager::stop() {
  // Cancelling comes before joining, since the join waits for bodies to return by themselves.
  base::ignore_failure(cancel(), "a poisoned slot has no run to cancel");
  workers_.stop_and_join();
}

}  // namespace corvalune::discover
