#pragma once
// Named background threads with a stop flag, joined by their owner.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace corvalune::base {

// A std::jthread whose operating-system name is set (pthread_setname_np; names longer than 15 bytes are
// cut at a character boundary) before `body` runs. The body receives the thread's stop token.
// Destruction requests stop and joins. Owned by one object, which alone calls join(), on another thread:
// a thread cannot wait for itself. Destroyed on its own thread after all (a body that released its own
// owner), it has nothing left to run but its return: the next NamedThread made or destroyed on another
// thread joins it once it has returned, and the process's exit waits for it.
class NamedThread {
 public:
  NamedThread(std::string name, std::function<void(std::stop_token)> body);
  ~NamedThread();
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  const std::string& name() const { return name_; }
  std::stop_token stop_token() const { return thread_.get_stop_token(); }
  // The running thread's id; the default id once joined.
  std::thread::id id() const { return thread_.get_id(); }
  // True once the body has returned (joining then does not wait).
  bool finished() const { return finished_->load(std::memory_order_acquire); }
  void request_stop();
  // Waits for the body to return; does nothing when already joined, or when called from the thread itself
  // (which is then joined at destruction or at the process's exit).
  void join();

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::jthread thread_;
};

// The name the operating system keeps for `name`: at most 15 bytes, not ending inside a UTF-8 character.
std::string os_thread_name(std::string_view name);

// Sleeps for `duration` unless stop is requested first (it wakes at once then). Returns true when the time
// passed, false when stopped.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

// Sleeps until `deadline` unless stop is requested first. Waiting for the deadline itself (not a duration
// cut to whole milliseconds) wakes once, at the deadline, never early. True when the deadline came.
bool sleep_until_unless_stopped(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

}  // namespace corvalune::base
