#include "platform/calendar_call_watch.h"

#include <condition_variable>
#include <map>
#include <stop_token>

#include "base/thread.h"

namespace corvalune::platform::calendar_store {
namespace {

// The calls under way, each with its deadline; the thread sleeps until the earliest one, or without end
// while there is none.
class CallTimer {
 public:
  static CallTimer& instance() {
    static CallTimer timer;
    return timer;
  }

  // Holds a reference to `cancellable` until disarmed; the ticket to disarm it with.
  std::uint64_t arm(GCancellable* cancellable, std::chrono::steady_clock::time_point deadline) {
    std::uint64_t ticket = 0;
    bool sooner = false;
    {
      std::lock_guard lock(mutex_);
      ticket = ++last_ticket_;
      armed_.emplace(ticket, Armed{G_CANCELLABLE(g_object_ref(cancellable)), deadline});
      // Calls follow one another, each ending after the one before: the thread is woken only when it
      // would sleep past this one's limit.
      sooner = deadline < sleeping_until_;
      if (sooner) sleeping_until_ = deadline;
    }
    if (sooner) changed_.notify_all();
    return ticket;
  }
  void disarm(std::uint64_t ticket) {
    GCancellable* held = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto found = armed_.find(ticket);
      if (found == armed_.end()) return;
      held = found->second.cancellable;
      armed_.erase(found);
    }
    // The thread is not woken for it: at the deadline it last computed it finds nothing due and sleeps on.
    g_object_unref(held);
  }

  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  struct Armed {
    GCancellable* cancellable;
    std::chrono::steady_clock::time_point deadline;
  };

  CallTimer() : thread_("calendar-wait", [this](std::stop_token stop) { run(stop); }) {}
  ~CallTimer() {
    thread_.request_stop();
    thread_.join();
    for (auto& [ticket, armed] : armed_) g_object_unref(armed.cancellable);
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (armed_.empty()) {
        sleeping_until_ = std::chrono::steady_clock::time_point::max();
        changed_.wait(lock, stop, [&] { return !armed_.empty(); });
        continue;
      }
      auto earliest = armed_.begin()->second.deadline;
      for (const auto& [ticket, armed] : armed_) earliest = std::min(earliest, armed.deadline);
      sleeping_until_ = earliest;
      // A call that ends sooner wakes the wait (arm lowers sleeping_until_), which then looks again.
      if (changed_.wait_until(lock, stop, earliest, [&] { return sleeping_until_ < earliest; })) continue;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        g_cancellable_cancel(it->second.cancellable);
        g_object_unref(it->second.cancellable);
        it = armed_.erase(it);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::uint64_t, Armed> armed_;
  std::uint64_t last_ticket_ = 0;
  // Until when the thread sleeps: a new call that ends before it wakes the thread.
  std::chrono::steady_clock::time_point sleeping_until_ = std::chrono::steady_clock::time_point::max();
  base::NamedThread thread_;  // last: it starts once the members above exist
};

}  // namespace

void CallWatch::keep_timer() {
  CallTimer::instance();
}

void CallWatch::cancel_all() {
  std::lock_guard lock(mutex_);
  given_up_ = true;
  if (armed_) g_cancellable_cancel(armed_);
}

void CallWatch::arm(GCancellable* cancellable) {
  std::lock_guard lock(mutex_);
  armed_ = cancellable;
  if (given_up_) g_cancellable_cancel(cancellable);
  ticket_ = CallTimer::instance().arm(cancellable, std::chrono::steady_clock::now() + limit_);
}

void CallWatch::disarm() {
  std::lock_guard lock(mutex_);
  CallTimer::instance().disarm(ticket_);
  armed_ = nullptr;
}

CallWatch::Call::Call(CallWatch& watch) : watch_(watch), cancellable_(g_cancellable_new()) {
  watch_.arm(cancellable_);
}

CallWatch::Call::~Call() {
  watch_.disarm();
  g_object_unref(cancellable_);
}

}  // namespace corvalune::platform::calendar_store
