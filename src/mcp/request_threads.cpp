#include "mcp/request_threads.h"

#include <system_error>
#include <thread>

namespace corvalune::mcp {

bool RequestThreads::run(std::function<void()> job) {
  bool start = false;
  auto queued = state_.with_locked([&](State& state) {
    state.jobs.push_back(std::move(job));
    // Every queued job needs a thread: an idle one, else a new one.
    if (state.jobs.size() > state.idle) {
      start = true;
      ++state.threads;
    }
  });
  if (!queued) return false;
  state_.notify_one();
  if (!start) return true;
  try {
    std::thread([self = shared_from_this()] { self->serve(); }).detach();
  } catch (const std::system_error&) {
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
        [](const State& state) { return !state.jobs.empty(); },
        std::chrono::steady_clock::now() + idle_limit_, [](State& state, bool ready) {
          --state.idle;
          std::function<void()> taken;
          if (ready) {
            taken = std::move(state.jobs.front());
            state.jobs.pop_front();
          } else {
            --state.threads;  // idle too long: this thread ends
          }
          return taken;
        });
    if (!job || !*job) return;
    (*job)();
  }
}

}  // namespace corvalune::mcp
