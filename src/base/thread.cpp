#include "base/thread.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <pthread.h>

#include "base/guarded.h"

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
      finished_(std::make_shared<std::atomic<bool>>(false)),
      // Named from inside, so the body never runs under the inherited name.
      thread_([os_name = os_thread_name(name_), finished = finished_, body = std::move(body)](std::stop_token stop) {
        pthread_setname_np(pthread_self(), os_name.c_str());
        if (body) body(std::move(stop));
        finished->store(true, std::memory_order_release);
      }) {}

NamedThread::~NamedThread() {
  request_stop();
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    join_at_exit(std::unique_ptr<NamedThread>(new NamedThread(std::move(*this))));
    return;
  }
  join();
}

void NamedThread::request_stop() {
  thread_.request_stop();
}

void NamedThread::join() {
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

namespace {

// How long the exit waits for handed-over threads that have not finished yet.
constexpr std::chrono::seconds kExitWait{2};

// The threads join_at_exit keeps. Reachable for the whole process (never destroyed itself), so a thread
// still blocked at exit is simply left to the process's end.
class ExitJoiner {
 public:
  void keep(std::unique_ptr<NamedThread> thread) {
    thread->request_stop();
    std::vector<std::unique_ptr<NamedThread>> finished;
    ignore_failure(threads_.with_locked([&](std::vector<std::unique_ptr<NamedThread>>& kept) {
      take_finished(kept, finished);
      kept.push_back(std::move(thread));
    }),
                   "a failed list keeps nothing: the thread is joined by its destructor here");
    // `finished` is joined as it goes out of scope, outside the lock (they have returned). A thread the
    // failed list did not take is joined here too, unless it is the calling thread, which cannot be.
    if (thread && thread->id() == std::this_thread::get_id()) static_cast<void>(thread.release());
  }

  // At exit: waits a little for what has not finished, joins what has.
  void join_at_exit() {
    const auto until = std::chrono::steady_clock::now() + kExitWait;
    for (;;) {
      std::vector<std::unique_ptr<NamedThread>> finished;
      bool all_done = true;
      ignore_failure(threads_.with_locked([&](std::vector<std::unique_ptr<NamedThread>>& kept) {
        take_finished(kept, finished);
        all_done = kept.empty();
      }),
                     "a failed list joins nothing");
      finished.clear();  // joins them
      if (all_done || std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  static void take_finished(std::vector<std::unique_ptr<NamedThread>>& kept,
                            std::vector<std::unique_ptr<NamedThread>>& finished) {
    for (auto& thread : kept) {
      // The calling thread is never joined by itself: it stays until another call finds it finished.
      if (thread->finished() && thread->id() != std::this_thread::get_id()) finished.push_back(std::move(thread));
    }
    std::erase(kept, nullptr);
  }

  Guarded<std::vector<std::unique_ptr<NamedThread>>> threads_;
};

ExitJoiner& exit_joiner() {
  static ExitJoiner* const joiner = new ExitJoiner();  // never destroyed: see ExitJoiner
  return *joiner;
}

// Destroyed with the static objects at exit, which is when it joins what is still kept.
struct JoinAtExit {
  ~JoinAtExit() { exit_joiner().join_at_exit(); }
};

}  // namespace

void join_at_exit(std::unique_ptr<NamedThread> thread) {
  if (!thread) return;
  static const JoinAtExit at_exit;
  exit_joiner().keep(std::move(thread));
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
