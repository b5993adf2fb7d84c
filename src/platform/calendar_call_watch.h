#pragma once
// Limits on the calls made to the desktop calendar service. A service that spins on one event (a rule
// repeating every second, two billion times) would otherwise hold the caller for minutes; past the limit
// the call is cancelled and the caller goes on without that calendar or series. One timer thread serves
// every watch of the process and sleeps while no call is under way, so a regular check of the calendars
// starts no thread for its limits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <gio/gio.h>

#include "platform/calendar_store.h"

namespace corvalune::platform::calendar_store {

// The limit of one caller's calls, made one at a time from the thread that owns the watch.
class CallWatch {
 public:
  explicit CallWatch(std::chrono::milliseconds limit = kCallLimit) : limit_(limit) {}
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Cancels the call under way and every later one (the read is given up); safe from any thread.
  void cancel_all();

  // The scope of one call: its cancellable, cancelled once the limit passed.
  class Call {
   public:
    explicit Call(CallWatch& watch);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    GCancellable* get() const { return cancellable_; }
    bool timed_out() const { return g_cancellable_is_cancelled(cancellable_); }

   private:
    CallWatch& watch_;
    GCancellable* cancellable_;
  };

  // Makes the timer exist now. An object of the process's lifetime whose destruction still waits for
  // calls calls this first, so the timer outlives it.
  static void keep_timer();

 private:
  void arm(GCancellable* cancellable);
  void disarm();

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  bool given_up_ = false;
  GCancellable* armed_ = nullptr;
  std::uint64_t ticket_ = 0;  // the armed call's place with the timer
};

}  // namespace corvalune::platform::calendar_store
