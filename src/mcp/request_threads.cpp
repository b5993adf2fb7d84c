#include "mcp/request_threads.h"

#include <utility>

namespace corvalune::mcp {

RequestThreads::~RequestThreads() {
  base::ignore_failure(state_.with_locked([](State& state) { state.stopping = true; }),
                       "a poisoned queue wakes its idle threads itself");
  state_.notify_all();
  threads_.stop_and_join();
}

bool RequestThreads::run(std::function<void()> job) {
  bool start = false;
  auto queued = state_.with_locked([&](State& state) {
    if (state.stopping) return false;
    state.jobs.push_back(std::move(job));
    // Every queued job needs a thread: an idle one, else a new one.
    if (state.jobs.size() > state.idle) {
      start = true;
      ++state.threads;
    }
    return true;
  });
  if (!queued || !*queued) return false;
  state_.notify_one();
  if (!start) return true;
  if (!threads_.spawn("mcp-request", [this](std::stop_token) { serve(); })) {
    // Nobody will take the job unless a thread becomes idle: take it back.
    base::ignore_failure(state_.with_locked([](State& state) {
      --state.threads;
      if (state.jobs.size() > state.idle) state.jobs.pop_back();
    }),
                         "a poisoned queue runs nothing more");
    return false;
  }
  return true;
}

void RequestThreads::stop() {
  base::ignore_failure(state_.with_locked([](State& state) { state.stopping = true; }),
                       "a poisoned queue wakes its idle threads itself");
  state_.notify_all();
  // Idle threads end at the wake-up and busy ones after their job; none is asked to stop midway.
  threads_.join_all();
  // The service can be switched on again: the pool then takes jobs as before.
  base::ignore_failure(state_.with_locked([](State& state) { state.stopping = false; }),
                       "a poisoned queue runs nothing more");
}

unsigned RequestThreads::thread_count() {
  return state_.with_locked([](State& state) { return state.threads; }).value_or(0);
}

unsigned RequestThreads::idle_count() {
  return state_.with_locked([](State& state) { return state.idle; }).value_or(0);
}

void RequestThreads::serve() {
  for (;;) {
    auto next = state_.with_locked([](State& state) { ++state.idle; });
    if (!next) return;
    auto job = state_.wait_until(
        [](const State& state) { return !state.jobs.empty() || state.stopping; },
        std::chrono::steady_clock::now() + idle_limit_, [](State& state, bool) {
          --state.idle;
          std::function<void()> taken;
          if (!state.jobs.empty()) {
            taken = std::move(state.jobs.front());
            state.jobs.pop_front();
          } else {
            --state.threads;  // idle too long, or stopping: this thread ends
          }
          return taken;
        });
    if (!job || !*job) return;
    (*job)();
  }
}

}  // namespace corvalune::mcp
