/*
 * Keeps a locked list of started threads and a shared count of bodies still at work, and joins its
 * members outside the list's lock. Starting a thread first takes the finished members out of the
 * list, then adds the new one; reaping does the first half alone. Stopping raises a flag, passes
 * the request to each listed thread and then joins them. The done flag tells which members may be
 * taken out, while the count lets a waiter sleep until it reaches zero.
 */
#include "base/thread_group.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ignore_failure.h"

namespace corvalune::base {

// When the group is destroyed on one of its own threads, join_all puts that member back, and
// destroying the list then takes NamedThread's path for a thread that ends itself.
ThreadGroup::~ThreadGroup() {
  stop_and_join();
}

Result<void> ThreadGroup::spawn(std::string name, std::function<void(std::stop_token)> body) {
  if (stopped()) return fail(uncoded, std::string(kThreadGroupStopped));
  std::vector<Member> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto added = members_.try_with_locked([&](std::vector<Member>& members) -> Result<void> {
    // Checked again under the lock: a stop that took the list first has joined everything it saw.
    if (stopped()) return fail(uncoded, std::string(kThreadGroupStopped));
    // Running members keep their order at the front and finished ones gather at the tail: with
    // done flags no, yes, no, the second moves to the local list and two stay.
    const auto finished_begin = std::stable_partition(
        members.begin(), members.end(), [](const Member& m) { return !m.done->load(std::memory_order_acquire); });
    std::move(finished_begin, members.end(), std::back_inserter(finished));
    members.erase(finished_begin, members.end());
    const auto count = [running = running_](bool started) {
      base::ignore_failure(running->try_with_locked([started](std::size_t& n) { started ? ++n : --n; }),
                           "only a count changes under this lock, so it cannot have failed");
      running->notify_all();
    };
    // Counted before the thread exists: a quick body could otherwise count down first and wrap the
    // unsigned zero.
    count(true);
    try {
      members.push_back(
          Member{done, std::make_unique<NamedThread>(
                           std::move(name), [done, count, body = std::move(body)](std::stop_token stop) {
                             body(std::move(stop));
                             // Set before the count drops, so a waiter woken at zero finds this
                             // member done when it reaps.
                             done->store(true, std::memory_order_release);
                             count(false);
                           })});
    } catch (const std::system_error& error) {
      count(false);
      return fail(uncoded, error.what());  // no thread to be had: the list stays as it was
    }
    return ok();
  });
  // Finished threads are joined outside the lock (they have returned, so this does not wait long).
  join_members(finished);
  if (!added) return fail(added.error());
  return *added;
}

std::size_t ThreadGroup::reap() {
  std::vector<Member> finished;
  base::ignore_failure(members_.try_with_locked([&](std::vector<Member>& members) {
    const auto finished_begin = std::stable_partition(
        members.begin(), members.end(), [](const Member& m) { return !m.done->load(std::memory_order_acquire); });
    std::move(finished_begin, members.end(), std::back_inserter(finished));
    members.erase(finished_begin, members.end());
  }),
                       "a failed list reaps nothing; its threads end with the process");
  join_members(finished);
  return finished.size();
}

void ThreadGroup::request_stop() {
  // The flag goes up before the list is locked: a spawn that took the lock first has its thread
  // listed here, and a later one sees the flag and refuses.
  stopped_.store(true, std::memory_order_release);
  base::ignore_failure(members_.try_with_locked([](std::vector<Member>& members) {
    for (Member& member : members) member.thread->request_stop();
  }),
                       "a failed list asks nothing; its threads end with the process");
}

void ThreadGroup::stop_and_join() {
  request_stop();
  join_all();
}

void ThreadGroup::join_all() {
  std::vector<Member> all;
  // Swapped out whole, so a body that is still ending can use the group while it is being joined.
  base::ignore_failure(members_.try_with_locked([&](std::vector<Member>& members) { all.swap(members); }),
                       "a failed list joins nothing; its threads end with the process");
  // The calling thread, when it is one of the group's, cannot wait for itself: it goes back to the list,
  // for the group's destruction (or a later reap) to join.
  const auto self = std::find_if(all.begin(), all.end(),
                                 [](const Member& m) { return m.thread->id() == std::this_thread::get_id(); });
  if (self != all.end()) {
    Member kept = std::move(*self);
    // The move left a null thread pointer in this element, which join_members would dereference.
    all.erase(self);
    base::ignore_failure(members_.try_with_locked([&](std::vector<Member>& members) { members.push_back(std::move(kept)); }),
                         "a failed list cannot keep it: the thread is destroyed by itself, which NamedThread allows");
  }
  join_members(all);
}

bool ThreadGroup::wait_finished(std::chrono::steady_clock::time_point deadline) {
  const auto none = running_->wait_until([](std::size_t& n) { return n == 0; }, deadline,
                                         [](std::size_t&, bool ready) { return ready; });
  reap();
  return none.value_or(false);
}

std::size_t ThreadGroup::size() {
  return members_.try_with_locked([](std::vector<Member>& members) { return members.size(); }).value_or(0);
}

void ThreadGroup::join_members(std::vector<Member>& members) {
  for (Member& member : members) member.thread->join();
  members.clear();
}

}  // namespace corvalune::base
