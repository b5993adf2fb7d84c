#pragma once
// Named background threads with a stop flag, joined by their owner.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace corvalune::base {

// A std::jthread whose operating-system name is set (pthread_setname_np; names longer than 15 bytes are
// cut at a character boundary) before `body` runs. The body receives the thread's stop token.
// Destruction requests stop and joins. Owned by one object, which alone calls join().
class NamedThread {
 public:
  NamedThread(std::string name, std::function<void(std::stop_token)> body);
  ~NamedThread();
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  const std::string& name() const { return name_; }
  std::stop_token stop_token() const { return thread_.get_stop_token(); }
  // The running thread's id; the default id once joined or detached.
  std::thread::id id() const { return thread_.get_id(); }
  void request_stop();
  // Waits for the body to return; does nothing when already joined. From the thread itself, which cannot
  // wait for itself, it detaches instead.
  void join();

 private:
  std::string name_;
  std::jthread thread_;
};

// The name the operating system keeps for `name`: at most 15 bytes, not ending inside a UTF-8 character.
std::string os_thread_name(std::string_view name);

// Names the calling thread (for detached one-shot threads that have no NamedThread owner).
void set_current_thread_name(std::string_view name);

// Sleeps for `duration` unless stop is requested first (it wakes at once then). Returns true when the time
// passed, false when stopped.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace corvalune::base
