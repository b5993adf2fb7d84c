#include "base/thread.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <pthread.h>

namespace corvalune::base {

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMaxBytes = 15;  // Linux keeps 16 bytes with the terminating NUL
  if (name.size() <= kMaxBytes) return std::string(name);
  std::size_t cut = kMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)),
      // Named from inside, so the body never runs under the inherited name.
      thread_([os_name = os_thread_name(name_), body = std::move(body)](std::stop_token stop) {
        pthread_setname_np(pthread_self(), os_name.c_str());
        if (body) body(std::move(stop));
      }) {}

NamedThread::~NamedThread() {
  request_stop();
  join();
}

void NamedThread::request_stop() {
  thread_.request_stop();
}

void NamedThread::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

}  // namespace corvalune::base
