#include "mcp/request_threads.h"

#include <utility>

namespace corvalune::mcp {

RequestThreads::RequestThreads(std::chrono::milliseconds idle_limit)
    : idle_limit_(idle_limit) {}

RequestThreads::~RequestThreads() {
  close_jobs();
  threads_.stop_and_join();
}

bool RequestThreads::run(std::function<void()> job) {
  bool start = false;
  auto jobs = state_.with_locked([&](State& state) -> std::shared_ptr<Jobs> {
    if (state.stopping) return nullptr;
    // Every job needs a thread: an idle one it claims, else a new one.
    if (state.idle > 0) {
      --state.idle;
    } else {
      start = true;
      ++state.threads;
    }
    return state.jobs;
  });
  if (!jobs) return false;
  // The thread is started before the job is sent, so a job is never queued with no thread for it.
  if (start && !threads_.spawn("mcp-request", [this, channel = jobs](std::stop_token) { serve(channel); })) {
    state_.with_locked([](State& state) { --state.threads; });
    return false;
  }
  // Closed: a stop came in between, and the thread counted for the job ends with the others.
  return (jobs)->try_send(job) == base::ChannelSent::sent;
}

void RequestThreads::close_jobs() {
  std::shared_ptr<Jobs> jobs;
  state_.with_locked([&](State& state) {
    state.stopping = true;
    jobs = state.jobs;
  });
  if (jobs) jobs->close();
}

void RequestThreads::stop() {
  close_jobs();
  // Idle threads end at the close and busy ones after their job; none is asked to stop midway.
  threads_.join_all();
  // The service can be switched on again: the pool then takes jobs as before, on a fresh channel.
  base::ignore_failure(state_.try_with_locked([](State& state) { state = State{}; }), "a failed pool runs nothing more");
}

unsigned RequestThreads::thread_count() {
  return state_.with_locked([](State& state) { return state.threads; });
}

unsigned RequestThreads::idle_count() {
  return state_.with_locked([](State& state) { return state.idle; });
}

void RequestThreads::serve(const std::shared_ptr<Jobs>& jobs) {
  for (;;) {
    std::function<void()> job;
    const auto waited = jobs->receive_until(job, std::chrono::steady_clock::now() + idle_limit_);
    if (waited == base::ChannelWait::item) {
      if (job) job();
      job = nullptr;  // what the job holds is released before the thread counts as idle
      state_.with_locked([](State& state) { ++state.idle; });
      continue;
    }
    // Timed out: the thread ends unless every idle thread is claimed (a job is on its way to one of
    // them). Closed: it ends, as idle. The idle count is of threads, not of this one.
    const bool closed = waited != base::ChannelWait::timed_out;
    auto ends = state_.with_locked([&](State& state) {
      if (state.idle > 0) {
        --state.idle;
      } else if (!closed) {
        return false;
      }
      --state.threads;
      return true;
    });
    if (ends) return;
  }
}

}  // namespace corvalune::mcp
