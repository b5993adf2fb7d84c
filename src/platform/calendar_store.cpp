#include "platform/calendar_store.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "platform/calendar_call_watch.h"
#include "platform/calendar_readers.h"
#include "platform/calendar_sources.h"

namespace corvalune::platform::calendar_store {
namespace {

// Threads left to end on their own (within their calls' limits); joined at the process's exit.
class Lingering {
 public:
  Lingering() { CallWatch::keep_timer(); }
  ~Lingering() {
    std::vector<std::unique_ptr<base::NamedThread>> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    threads.clear();
  }
  void keep(std::unique_ptr<base::NamedThread> thread) {
    std::vector<std::unique_ptr<base::NamedThread>> done;
    std::lock_guard lock(mutex_);
    for (auto& held : threads_)
      if (held->finished()) done.push_back(std::move(held));
    std::erase(threads_, nullptr);
    threads_.push_back(std::move(thread));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<base::NamedThread>> threads_;
};

Lingering& lingering() {
  static Lingering instance;
  return instance;
}

}  // namespace

std::optional<StoreError> check_access() {
  auto registry = listed_calendars();
  if (!registry) return registry.error();
  // The factory must answer for a calendar, not only the list of sources. The calendars are asked at
  // once, each on its own thread: the first that answers grants access, and one that does not answer in
  // time leaves the others to show it.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t pending = 0;
    bool granted = false;
    std::optional<StoreError> failure;  // an error other than a late answer
    std::optional<StoreError> late;     // a calendar that did not answer in time
  };
  auto shared = std::make_shared<Shared>();
  shared->pending = registry->calendars.size();
  std::vector<std::unique_ptr<base::NamedThread>> threads;
  for (const Owned<ESource>& source : registry->calendars) {
    auto* held = static_cast<ESource*>(g_object_ref(source.get()));
    threads.push_back(std::make_unique<base::NamedThread>("calendar-check", [shared, held](std::stop_token) {
      CallWatch own_watch;
      auto client = connect_calendar(held, own_watch);
      g_object_unref(held);
      {
        std::lock_guard lock(shared->mutex);
        --shared->pending;
        if (client)
          shared->granted = true;
        else if (!client.error().timed_out && !shared->failure)
          shared->failure = client.error().error;
        else if (client.error().timed_out && !shared->late)
          shared->late = client.error().error;
      }
      shared->changed.notify_all();
    }));
  }
  std::optional<StoreError> problem;
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->granted || shared->pending == 0; });
    if (!shared->granted) problem = shared->failure ? shared->failure : shared->late;
  }
  // The calendars still connecting are left to finish on their own: their threads end within their limits.
  for (auto& thread : threads)
    if (!thread->finished()) lingering().keep(std::move(thread));
  return problem;
}

std::expected<Reading, StoreError> read_events(std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms,
                                               std::function<void()> answered_later) {
  auto registry = listed_calendars();
  if (!registry) return std::unexpected(registry.error());
  return read_calendars(*registry, from_ms, to_ms, now_ms, std::move(answered_later));
}

}  // namespace corvalune::platform::calendar_store
