#include "platform/calendar_readers.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "platform/calendar_call_watch.h"
#include "platform/calendar_read.h"

namespace corvalune::platform::calendar_store {
namespace {

// Each calendar is read on a thread of its own, with its own limits: one the service is slow for (a
// series it spins on, a file it takes long to open) does not hold the others, which are listed at once,
// nor the read itself past kGatherWait. The slow one's answer is taken by the next read (the caller is
// told when it came); meanwhile its last events stay and the read says it is waited for, and past
// kCallLimit that the service did not answer in time for it. Only one read of a calendar is asked at a
// time, and one given up (kAnswerLimit) is asked again only after a pause that grows while it keeps not
// answering, so that a service spinning on it is not asked again and again.
constexpr auto kGatherWait = std::chrono::seconds(1);
constexpr auto kFirstPause = std::chrono::seconds(60);
constexpr auto kLongestPause = std::chrono::minutes(15);

class CalendarReaders {
 public:
  CalendarReaders() { CallWatch::keep_timer(); }
  ~CalendarReaders() {
    std::vector<base::NamedThread*> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& [uid, entry] : entries_)
        if (entry.thread) threads.push_back(entry.thread.get());
    }
    for (base::NamedThread* thread : threads) thread->request_stop();
    for (base::NamedThread* thread : threads) thread->join();
    for (auto& [uid, entry] : entries_)
      if (entry.request) entry.request->release();
  }

  std::expected<Reading, StoreError> read(Registry& registry, std::int64_t from_ms, std::int64_t to_ms,
                                          std::int64_t now_ms, std::function<void()> answered_later) {
    // The connections of calendars no longer listed, closed once the lock is let go.
    std::vector<Owned<ECalClient>> dropped;
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> uids;
    for (const Owned<ESource>& source : registry.calendars) {
      const std::string uid = e_source_get_uid(source.get());
      uids.push_back(uid);
      Entry& entry = entries_[uid];
      entry.name = calendar_name(source.get());
      entry.answered_later = answered_later;
      if (entry.running || now < entry.ask_again_at) continue;
      entry.running = true;
      entry.awaited = false;
      entry.started_at = now;
      entry.request = Request{static_cast<ESourceRegistry*>(g_object_ref(registry.registry.get())),
                              static_cast<ESource*>(g_object_ref(source.get())),
                              entry.client.release(),
                              from_ms,
                              to_ms,
                              now_ms};
      // The calendar's own thread, started with its first read and kept for the next ones.
      if (!entry.thread)
        entry.thread = std::make_unique<base::NamedThread>(
            "calendar-read", [this, uid](std::stop_token stop) { serve(uid, std::move(stop)); });
    }
    asked_.notify_all();
    for (auto& [uid, entry] : entries_)
      if (entry.client && std::find(uids.begin(), uids.end(), uid) == uids.end())
        dropped.push_back(std::move(entry.client));
    const auto all_done = [&] {
      return std::none_of(uids.begin(), uids.end(),
                          [&](const std::string& uid) { return entries_[uid].running; });
    };
    finished_.wait_until(lock, now + kGatherWait, all_done);

    Reading reading;
    bool answered = false;
    std::optional<std::string> waiting;
    for (const std::string& uid : uids) {
      Entry& entry = entries_[uid];
      if (entry.running) {
        entry.awaited = true;
        if (std::chrono::steady_clock::now() - entry.started_at >= kCallLimit) {
          if (!reading.not_answered)
            reading.not_answered =
                "the desktop calendar service did not answer in time for the calendar \u201c" + entry.name +
                "\u201d";
        } else if (!waiting)
          waiting = "waiting for the desktop calendar service to answer for the calendar \u201c" +
                    entry.name + "\u201d";
      } else if (entry.outcome) {
        if (entry.outcome->error) return std::unexpected(*entry.outcome->error);
        if (entry.outcome->answered) answered = true;
        if (entry.outcome->too_large && !reading.too_large) reading.too_large = entry.name;
        if (entry.outcome->timed_out && !reading.not_answered)
          reading.not_answered =
              "the desktop calendar service did not answer in time for the calendar \u201c" + entry.name +
              "\u201d";
      }
      for (const Event& event : entry.events) reading.events.push_back(event);
    }
    // A calendar that did not answer in time is named before one still waited for.
    if (!reading.not_answered) reading.not_answered = waiting;
    // No calendar answered: nothing read is no calendar without meetings.
    if (!answered && reading.not_answered)
      return std::unexpected(StoreError{Problem::unavailable, *reading.not_answered});
    return reading;
  }

 private:
  // One read asked of a calendar's thread, with the references it holds until it is read.
  struct Request {
    ESourceRegistry* registry;
    ESource* source;
    ECalClient* kept;
    std::int64_t from_ms, to_ms, now_ms;
    void release() const {
      if (kept) g_object_unref(kept);
      g_object_unref(source);
      g_object_unref(registry);
    }
  };

  struct Entry {
    std::string name;
    std::unique_ptr<base::NamedThread> thread;
    std::optional<Request> request;  // asked and not yet taken by the thread
    bool running = false;
    bool awaited = false;  // a read went on without it: its answer is announced
    std::optional<CalendarOutcome> outcome;
    std::vector<Event> events;  // the last ones read
    std::chrono::steady_clock::time_point ask_again_at{};
    std::chrono::steady_clock::time_point started_at{};
    std::chrono::seconds pause{0};
    bool read_only = false;  // the last answer said it accepts no changes
    std::function<void()> answered_later;
    Owned<ECalClient> client;  // the connection of its last good read, while no read is running
  };

  // A calendar's thread: asleep until a read is asked of it, or it is stopped.
  void serve(const std::string& uid, std::stop_token stop) {
    for (;;) {
      std::optional<Request> request;
      {
        std::unique_lock lock(mutex_);
        Entry& entry = entries_.at(uid);
        asked_.wait(lock, stop, [&] { return entry.request.has_value(); });
        if (stop.stop_requested()) return;
        request.swap(entry.request);
      }
      CalendarOutcome outcome = read_one_calendar(request->registry, request->source,
                                                  Owned<ECalClient>(std::exchange(request->kept, nullptr)),
                                                  request->from_ms, request->to_ms, request->now_ms, stop);
      request->release();
      finish(uid, std::move(outcome));
    }
  }

  void finish(const std::string& uid, CalendarOutcome outcome) {
    std::function<void()> announce;
    {
      std::lock_guard lock(mutex_);
      auto found = entries_.find(uid);
      if (found == entries_.end()) return;
      Entry& entry = found->second;
      entry.running = false;
      entry.client = std::move(outcome.client);
      if (outcome.answered) entry.events = outcome.events;
      // A calendar left out for accepting no changes is said once, and again when that changes: a
      // person missing its meetings can tell why from the log.
      if (outcome.answered && outcome.read_only != entry.read_only) {
        entry.read_only = outcome.read_only;
        fmt::print(stderr, "[corvalune] the desktop calendar \u201c{}\u201d {}\n", entry.name,
                   entry.read_only ? "accepts no changes: its meetings are not read"
                                   : "accepts changes again: its meetings are read");
      }
      // A calendar too large to read stays so until it changes a great deal: it is not listed at every check.
      if (outcome.timed_out || outcome.too_large) {
        entry.pause = std::min<std::chrono::seconds>(
            kLongestPause, entry.pause.count() == 0 ? std::chrono::seconds(kFirstPause) : entry.pause * 2);
        entry.ask_again_at = std::chrono::steady_clock::now() + entry.pause;
      } else {
        entry.pause = std::chrono::seconds(0);
        entry.ask_again_at = {};
      }
      entry.outcome = std::move(outcome);
      if (entry.awaited) announce = entry.answered_later;
    }
    finished_.notify_all();
    if (announce) announce();
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  std::condition_variable_any asked_;
  // Entries stay for the process's life once made (a calendar no longer listed keeps its sleeping thread),
  // so each thread's entry stays where it is.
  std::map<std::string, Entry> entries_;
};

CalendarReaders& readers() {
  static CalendarReaders instance;
  return instance;
}

}  // namespace

std::expected<Reading, StoreError> read_calendars(Registry& registry, std::int64_t from_ms, std::int64_t to_ms,
                                                  std::int64_t now_ms, std::function<void()> answered_later) {
  return readers().read(registry, from_ms, to_ms, now_ms, std::move(answered_later));
}

}  // namespace corvalune::platform::calendar_store
