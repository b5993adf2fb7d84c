#include "mcp/request_threads.h"

#include <utility>

#include "base/ignore_failure.h"

namespace corvalune::mcp {
namespace {

// The jobs' count the calling thread's job is counted in, if it runs one.
thread_local const void* request_count_of_thread = nullptr;

}  // namespace

RequestThreads::RequestThreads(base::ShortTasks& pool) : pool_(pool) {}

RequestThreads::~RequestThreads() {
  stop();
}

bool RequestThreads::run(std::function<void()> job) {
  const auto taken = state_->with_locked([](State& state) {
    if (state.stopping) return false;
    ++state.running;
    return true;
  });
  if (!taken) return false;
  const bool started = pool_.run([counted = state_, job = std::move(job)]() mutable {
    request_count_of_thread = counted.get();
    try {
      if (job) job();
    } catch (...) {
      // A connection or request answers for itself; one that escapes ends here, as a dropped job.
    }
    job = nullptr;  // what the job holds is released before a stop can return
    request_count_of_thread = nullptr;
    finished(*counted);
  });
  if (!started) finished(*state_);
  return started;
}

void RequestThreads::finished(Counted& counted) {
  // Runs at the end of every job, where a throw would escape the pool's thread: a poisoned count already
  // woke the stop that waits on it.
  base::ignore_failure(counted.try_with_locked([&](State& state) {
    --state.running;
    counted.notify_all();
  }),
                       "a failed count wakes the stop that waits on it");
}

void RequestThreads::stop() {
  base::ignore_failure(state_->try_with_locked([](State& state) { state.stopping = true; }),
                       "a failed count takes no jobs");
  // None is asked to stop midway: the service has told its requests to end. Called from a job, that one
  // is still counted and ends after this returns.
  const unsigned own = request_count_of_thread == state_.get() ? 1 : 0;
  base::ignore_failure(state_->wait([own](const State& state) { return state.running <= own; }, [](State&) {}),
                       "a failed count has no job left to wait for");
  // The service can be switched on again: it then takes jobs as before.
  base::ignore_failure(state_->try_with_locked([](State& state) { state.stopping = false; }),
                       "a failed count takes no jobs");
}

unsigned RequestThreads::running() {
  return state_->with_locked([](State& state) { return state.running; });
}

}  // namespace corvalune::mcp
