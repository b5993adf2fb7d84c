#include "base/short_tasks.h"

#include <utility>

#include <openssl/crypto.h>

#include "base/ignore_failure.h"

namespace corvalune::base {

ShortTasks::ShortTasks(std::chrono::milliseconds idle_limit, std::string thread_name)
    : idle_limit_(idle_limit), thread_name_(std::move(thread_name)) {}

ShortTasks::~ShortTasks() {
  ignore_failure(state_.try_with_locked([](State& state) { state.closing = true; }), "a failed pool takes no tasks");
  // Idle threads end at the close and busy ones after their task; none is asked to stop midway.
  tasks_.close();
  threads_.join_all();
}

bool ShortTasks::run(std::function<void()> task) {
  bool start = false;
  const auto taken = state_.try_with_locked([&](State& state) {
    if (state.closing) return false;
    // Every task needs a thread: an idle one it claims, else a new one.
    if (state.idle > 0) {
      --state.idle;
    } else {
      start = true;
      ++state.threads;
    }
    return true;
  });
  if (!taken || !*taken) return false;
  // The thread is started before the task is sent, so a task is never queued with no thread for it.
  if (start && !threads_.spawn(thread_name_, [this](std::stop_token) { serve(); })) {
    ignore_failure(state_.try_with_locked([](State& state) { --state.threads; }), "a failed pool runs nothing more");
    return false;
  }
  // Closed: the pool is ending, and the thread counted for the task ends with the others.
  return tasks_.try_send(task) == ChannelSent::sent;
}

unsigned ShortTasks::thread_count() {
  return state_.try_with_locked([](State& state) { return state.threads; }).value_or(0);
}

unsigned ShortTasks::idle_count() {
  return state_.try_with_locked([](State& state) { return state.idle; }).value_or(0);
}

void ShortTasks::serve() {
  for (;;) {
    std::function<void()> task;
    const auto waited = tasks_.receive_until(task, std::chrono::steady_clock::now() + idle_limit_);
    if (waited == ChannelWait::item) {
      if (task) task();
      task = nullptr;  // what the task holds is released before the thread counts as idle
      // What OpenSSL kept for the task (its error queue, from a digest) goes with it: an idle thread may
      // outlive OpenSSL's own clean-up at the process's exit, which no longer frees it then.
      OPENSSL_thread_stop();
      if (!state_.try_with_locked([](State& state) { ++state.idle; })) return;
      continue;
    }
    // Timed out: the thread ends unless every idle thread is claimed (a task is on its way to one of
    // them). Closed: it ends, as idle. The idle count is of threads, not of this one.
    const bool closed = waited != ChannelWait::timed_out;
    auto ends = state_.try_with_locked([&](State& state) {
      if (state.idle > 0) {
        --state.idle;
      } else if (!closed) {
        return false;
      }
      --state.threads;
      return true;
    });
    if (!ends || *ends) return;
  }
}

ShortTasks& short_tasks() {
  static ShortTasks pool;
  return pool;
}

}  // namespace corvalune::base
