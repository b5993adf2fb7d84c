#pragma once
// A set of short-lived named threads with one owner: each runs a body with a stop token, a finished one is
// joined the next time the owner starts another (or reaps), and the owner stops and joins every one of
// them at its shutdown. Stands in for the "list of threads reaped on the next start" that every manager
// with fire-and-forget work used to keep.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/thread.h"

namespace corvalune::base {

inline constexpr std::string_view kThreadGroupStopped = "stopped: no new threads start";

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Stops and joins whatever still runs.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread named `name` (see NamedThread), after joining the threads that have
  // finished. Fails when nothing started: the group has been stopped (kThreadGroupStopped), its list failed
  // (the poisoned text), or the system refused a thread (its reason).
  Result<void> spawn(std::string name, std::function<void(std::stop_token)> body);

  // Joins the threads whose body has returned; how many it joined.
  std::size_t reap();

  // Waits for every thread started so far to end, without asking them to stop; the group stays open (for
  // threads that end through their own signal, e.g. a listener whose generation moved on). Called from one
  // of the group's own threads it waits for the others.
  void join_all();

  // Asks every thread to stop without waiting for them; later spawns are refused (for an owner that stops
  // several things before it waits for any).
  void request_stop();
  // Asks every thread to stop, then joins them; later spawns are refused. Called from one of the group's
  // own threads it joins the others and keeps that one for the group's destruction.
  void stop_and_join();

  // Waits until every thread started so far has returned from its body, or `deadline` passes on the
  // monotonic clock, then joins the finished ones; true when none was left running.
  bool wait_finished(std::chrono::steady_clock::time_point deadline);

  // Threads started and not joined yet (finished or not); for tests and diagnostics.
  std::size_t size();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  struct Member {
    std::shared_ptr<std::atomic<bool>> done;
    std::unique_ptr<NamedThread> thread;
  };
  static void join_members(std::vector<Member>& members);

  Guarded<std::vector<Member>> members_;
  // How many bodies are running, counted down (and waiters woken) as each returns; shared with the
  // threads because one may end after the group is gone (a body that destroyed its owner).
  std::shared_ptr<Guarded<std::size_t>> running_ = std::make_shared<Guarded<std::size_t>>(0);
  std::atomic<bool> stopped_{false};
};

}  // namespace corvalune::base
