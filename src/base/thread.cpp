#include "base/thread.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <pthread.h>

#include "base/guarded.h"
#include "base/ignore_failure.h"

namespace corvalune::base {

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMaxBytes = 15;  // Linux keeps 16 bytes with the terminating NUL
  if (name.size() <= kMaxBytes) return std::string(name);
  std::size_t cut = kMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

namespace {

// Threads whose NamedThread was destroyed on the thread itself. Such a body has released its own owner
// and has nothing left to run but its return, so waiting for it never waits on outside work.
class SelfReleased {
 public:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  void keep(Entry entry) {
    ignore_failure(entries_.try_with_locked([&](std::vector<Entry>& entries) { entries.push_back(std::move(entry)); }),
                   "a failed list cannot keep it: the thread is left to the process's end");
    kept_.fetch_add(1, std::memory_order_acq_rel);
  }

  // Joins the kept threads that have returned (all of them when `all`), never the calling one.
  void join(bool all) {
    if (kept_.load(std::memory_order_acquire) == 0) return;
    std::vector<Entry> ended;
    ignore_failure(entries_.try_with_locked([&](std::vector<Entry>& entries) {
      std::erase_if(entries, [&](Entry& entry) {
        if (entry.thread.get_id() == std::this_thread::get_id()) return false;
        if (!all && !entry.finished->load(std::memory_order_acquire)) return false;
        ended.push_back(std::move(entry));
        return true;
      });
    }),
                   "a failed list joins nothing; its threads end with the process");
    kept_.fetch_sub(ended.size(), std::memory_order_acq_rel);
    for (Entry& entry : ended) entry.thread.join();  // outside the lock
  }

 private:
  Guarded<std::vector<Entry>> entries_;
  std::atomic<std::size_t> kept_{0};
};

SelfReleased& self_released() {
  static SelfReleased* const kept = new SelfReleased();  // never destroyed: threads may reach it at exit
  return *kept;
}

// Destroyed with the static objects at exit, which is when it waits for what is still kept.
struct JoinSelfReleasedAtExit {
  ~JoinSelfReleasedAtExit() { self_released().join(true); }
};

}  // namespace

NamedThread::NamedThread(std::string name, std::function<void(std::stop_token)> body)
    : name_(std::move(name)),
      finished_(std::make_shared<std::atomic<bool>>(false)),
      // Named from inside, so the body never runs under the inherited name.
      thread_([os_name = os_thread_name(name_), finished = finished_, body = std::move(body)](std::stop_token stop) {
        pthread_setname_np(pthread_self(), os_name.c_str());
        // A body that meets a lock another thread left poisoned ends here, said once; any other exception
        // still ends the process, as an escape from a thread does.
        try {
          if (body) body(std::move(stop));
        } catch (const PoisonedLock& poisoned) {
          std::fprintf(stderr, "[corvalune] thread %s ended: %s\n", os_name.c_str(), poisoned.what());
        }
        finished->store(true, std::memory_order_release);
      }) {
  self_released().join(false);
}

NamedThread::~NamedThread() {
  request_stop();
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    static const JoinSelfReleasedAtExit at_exit;
    self_released().keep({std::move(finished_), std::move(thread_)});
    return;
  }
  join();
  self_released().join(false);
}

void NamedThread::request_stop() {
  thread_.request_stop();
}

void NamedThread::join() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_until_unless_stopped(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace corvalune::base
