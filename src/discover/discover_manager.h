#pragma once
// The one research run the application works on at a time (a Discover question or a meeting-chat run):
// its registration with the run's cancel flag, the identifier of its model request in flight and the
// function that cancels that request, and the worker threads that carry runs (joined at exit).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread_group.h"
#include "discover/model/model_client.h"

namespace corvalune::discover {

inline constexpr std::string_view kRunActiveText = "A question is already being researched.";

// Cancels the model request with that identifier.
using RequestCanceller = std::function<void(const std::string& request_id)>;

// The shares of one run that its registration, its worker and its model gate hold together.
struct RunShares {
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<InFlightSlot> in_flight = std::make_shared<InFlightSlot>();
  std::shared_ptr<const RequestCanceller> canceller = std::make_shared<const RequestCanceller>();
};

class DiscoverManager {
 public:
  DiscoverManager() = default;
  // Joins every worker still running (after cancelling the active run).
  ~DiscoverManager();
  DiscoverManager(const DiscoverManager&) = delete;
  DiscoverManager& operator=(const DiscoverManager&) = delete;

  // Registers the run; kRunActiveText while another run (or a reservation) holds the slot.
  Result<void> begin_run(std::int64_t run_id, RunShares shares);
  // Holds the slot for a run whose row is not written yet, so nothing else starts in between and no
  // reader takes a freshly written row for an abandoned one. begin_run with the reservation's shares
  // turns it into the registration; end_reservation gives it up.
  Result<void> reserve(RunShares shares);
  Result<void> begin_reserved(std::int64_t run_id);
  void end_reservation();
  // Removes the registration when it is `run_id`'s; never fails.
  void end_run(std::int64_t run_id);
  // The registered run's id; none with no run, a reservation only, or a poisoned lock.
  std::optional<std::int64_t> active_run() const;
  // Whether the slot is held at all (a registration or a reservation); what model changes refuse on.
  bool busy() const;
  // What holds the slot, as a model change's refusal names it: the registered run's id, "starting" for a
  // start that holds only its reservation (it is already past its model check); none when it is free.
  std::optional<std::string> holder() const;
  // Whether a worker may still be working on `run_id`: it is registered, or a run is being started.
  bool worker_alive(std::int64_t run_id) const;
  // Sets the active run's cancel flag (only `run_id`'s when one is given) and cancels its model request
  // in flight; returns at once. Only a poisoned lock fails.
  Result<void> cancel(std::optional<std::int64_t> run_id = std::nullopt);

  // Runs `body` on a worker thread this manager joins at stop().
  Result<void> spawn_worker(std::function<void()> body);
  // Waits for the workers that run now (for tests and exit).
  void join_workers();
  // Cancels the active run, refuses new workers and joins the running ones (at exit).
  void stop();

 private:
  struct Registration {
    std::optional<std::int64_t> run_id;  // none while reserved
    RunShares shares;
  };
  mutable base::Guarded<std::optional<Registration>> active_;
  base::ThreadGroup workers_;
};

}  // namespace corvalune::discover
