#pragma once
// A queue of items handed from threads that send to threads that receive, on a Guarded: first in, first
// out, optionally bounded, closable. Receivers wait with a stop token and, where they want one, a
// deadline. Closing refuses later sends; what is queued stays to be received (or is taken back by the one
// closing), after which receivers hear that it is closed. A poisoned lock reads as closed.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/guarded.h"

namespace corvalune::base {

template <class T>
class Channel {
 public:
  // How a receive ended.
  enum class Wait : unsigned char { item, timed_out, closed, stopped };
  // How a send that does not wait ended.
  enum class Sent : unsigned char { sent, full, closed };

  // capacity 0: unbounded.
  explicit Channel(std::size_t capacity = 0, std::string poisoned_text = std::string(kPoisonedLock))
      : capacity_(capacity), state_(State{}, std::move(poisoned_text)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `item` without waiting. On `full` or `closed` the item is left with the caller.
  Sent try_send(T& item) {
    auto sent = state_.with_locked([&](State& state) {
      if (state.closed) return Sent::closed;
      if (capacity_ != 0 && state.items.size() >= capacity_) return Sent::full;
      state.items.push_back(std::move(item));
      return Sent::sent;
    });
    if (!sent) return Sent::closed;
    if (*sent == Sent::sent) state_.notify_all();
    return *sent;
  }
  // Queues `item`, waiting for room in a full bounded channel until there is some, the channel closes or
  // `stop` is requested. False when the item was not queued.
  bool send(T item, std::stop_token stop = {}) {
    const StopWakes wakes(*this, stop);
    auto sent = state_.wait(
        [&](State& state) {
          return state.closed || stop.stop_requested() || capacity_ == 0 || state.items.size() < capacity_;
        },
        [&](State& state) {
          if (state.closed || (capacity_ != 0 && state.items.size() >= capacity_)) return false;
          state.items.push_back(std::move(item));
          return true;
        });
    if (!sent || !*sent) return false;
    state_.notify_all();
    return true;
  }

  // The oldest item, if one is queued.
  std::optional<T> try_receive() {
    auto taken = state_.with_locked([&](State& state) { return take(state); });
    if (!taken || !*taken) return std::nullopt;
    state_.notify_all();  // room for a waiting sender
    return std::move(*taken);
  }
  // Waits for an item until `deadline`, the channel is closed and empty, or `stop` is requested. An item
  // already queued is received even when stop was requested or the deadline has passed.
  Wait receive_until(T& out, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    return receive_waiting(out, &deadline, stop);
  }
  // The same without a deadline.
  Wait receive(T& out, std::stop_token stop = {}) { return receive_waiting(out, nullptr, stop); }

  // Refuses later sends and wakes every waiter; queued items stay for the receivers.
  void close() {
    ignore_failure(state_.with_locked([](State& state) { state.closed = true; }),
                   "a poisoned channel reads as closed already");
    state_.notify_all();
  }
  // Closes and hands back what was still queued, for a receiver that is gone.
  std::deque<T> close_and_take() {
    std::deque<T> left;
    ignore_failure(state_.with_locked([&](State& state) {
      state.closed = true;
      left.swap(state.items);
    }),
                   "a poisoned channel reads as closed already and hands back nothing");
    state_.notify_all();
    return left;
  }

  bool closed() const {
    return state_.with_locked_const([](const State& state) { return state.closed; }).value_or(true);
  }
  std::size_t size() const {
    return state_.with_locked_const([](const State& state) { return state.items.size(); }).value_or(0);
  }

 private:
  struct State {
    std::deque<T> items;
    bool closed = false;
  };

  // Wakes this channel's waiters when `stop` is requested. The lock is taken and released first, so a
  // waiter that has just found stop not requested is asleep by the time the wake-up comes.
  class StopWakes {
   public:
    StopWakes(Channel& channel, std::stop_token stop) : callback_(std::move(stop), Wake{&channel}) {}

   private:
    struct Wake {
      Channel* channel;
      void operator()() const {
        ignore_failure(channel->state_.with_locked([](State&) {}), "a poisoned channel wakes its waiters itself");
        channel->state_.notify_all();
      }
    };
    std::stop_callback<Wake> callback_;
  };

  static std::optional<T> take(State& state) {
    if (state.items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state.items.front()));
    state.items.pop_front();
    return item;
  }

  Wait receive_waiting(T& out, const std::chrono::steady_clock::time_point* deadline, std::stop_token stop) {
    const StopWakes wakes(*this, stop);
    const auto ready = [&](State& state) { return !state.items.empty() || state.closed || stop.stop_requested(); };
    const auto settle = [&](State& state, bool settled) {
      if (auto item = take(state)) {
        out = std::move(*item);
        return Wait::item;
      }
      if (state.closed) return Wait::closed;
      if (!settled) return Wait::timed_out;
      return Wait::stopped;
    };
    auto waited = deadline ? state_.wait_until(ready, *deadline, settle)
                           : state_.wait(ready, [&](State& state) { return settle(state, true); });
    if (!waited) return Wait::closed;
    if (*waited == Wait::item) state_.notify_all();  // room for a waiting sender
    return *waited;
  }

  const std::size_t capacity_;
  Guarded<State> state_;
};

}  // namespace corvalune::base
