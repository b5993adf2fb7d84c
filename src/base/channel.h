#pragma once
// A queue of items handed from threads that send to threads that receive, on a Guarded: first in, first
// out unless given another order, optionally bounded, closable. Receivers wait with a stop token and,
// where they want one, a deadline. Closing refuses later sends; what is queued stays to be received (or is
// taken back by the one closing), after which receivers hear that it is closed. A poisoned lock reads as
// closed; poisoned() tells the two apart for an owner that reports it.
//
// Senders wake receivers while still holding the lock, so a receiver that ends on the item (and with it
// whatever owns the channel) cannot do so before the sender is done with the channel.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "base/result.h"

namespace corvalune::base {

// The order a channel hands its items out in: first in, first out. A channel that needs another order
// (priorities, duplicates merged, items withdrawn while they wait) is given a type with these members.
template <class T>
class FifoOrder {
 public:
  // Queues `item` unless `capacity` items wait already (0: no limit); on false the item is left with the
  // caller. An order may also accept an item and drop it (a duplicate of one that waits).
  bool push(T& item, std::size_t capacity) {
    if (capacity != 0 && items_.size() >= capacity) return false;
    items_.push_back(std::move(item));
    return true;
  }
  // The next item. An order whose items can be withdrawn while they wait may find none although it was
  // not empty; the receiver then waits on.
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // Everything still queued, in order, leaving the order empty.
  std::deque<T> take_all() { return std::exchange(items_, {}); }

 private:
  std::deque<T> items_;
};

// How a receive ended; the same for every channel.
enum class ChannelWait : unsigned char { item, timed_out, closed, stopped };
// How a send that does not wait ended.
enum class ChannelSent : unsigned char { sent, full, closed };

template <class T, class Order = FifoOrder<T>>
class Channel {
 public:
  using Wait = ChannelWait;
  using Sent = ChannelSent;

  // capacity 0: unbounded.
  explicit Channel(std::size_t capacity = 0, std::string poisoned_text = std::string(kPoisonedLock))
      : capacity_(capacity), state_(State{}, std::move(poisoned_text)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `item` without waiting. On `full` or `closed` the item is left with the caller.
  Sent try_send(T& item) {
    auto sent = state_.try_with_locked([&](State& state) {
      if (state.closed) return Sent::closed;
      if (!state.order.push(item, capacity_)) return Sent::full;
      state_.notify_all();
      return Sent::sent;
    });
    return sent.value_or(Sent::closed);
  }
  // Queues `item`, waiting for room in a full bounded channel until there is some, the channel closes or
  // `stop` is requested. False when the item was not queued.
  bool send(T item, std::stop_token stop = {}) {
    const StopWakes wakes(*this, stop);
    auto sent = state_.wait(
        [&](State& state) {
          return state.closed || stop.stop_requested() || capacity_ == 0 || state.order.size() < capacity_;
        },
        [&](State& state) {
          if (state.closed || !state.order.push(item, capacity_)) return false;
          state_.notify_all();
          return true;
        });
    return sent.value_or(false);
  }

  // The next item, if one is queued.
  std::optional<T> try_receive() {
    auto taken = state_.try_with_locked([&](State& state) {
      auto item = state.order.pop();
      if (item) state_.notify_all();  // room for a waiting sender
      return item;
    });
    if (!taken) return std::nullopt;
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
    ignore_failure(state_.try_with_locked([this](State& state) {
      state.closed = true;
      state_.notify_all();
    }),
                   "a poisoned channel reads as closed already");
  }
  // Closes and hands back what was still queued, for a receiver that is gone. The caller destroys it
  // outside the lock, so an item whose captures send again when released cannot deadlock.
  auto close_and_take() {
    decltype(std::declval<Order&>().take_all()) left{};
    ignore_failure(state_.try_with_locked([&](State& state) {
      state.closed = true;
      left = state.order.take_all();
      state_.notify_all();
    }),
                   "a poisoned channel reads as closed already and hands back nothing");
    return left;
  }

  // Runs f(Order&) under the channel's lock, for an order whose items are merged, withdrawn or read where
  // they wait, then wakes the waiters (f may have queued an item or made room). A poisoned channel
  // answers its text without calling f.
  template <class F>
  auto with_order(F&& f) -> Result<std::invoke_result_t<F&, Order&>> {
    return state_.try_with_locked([&](State& state) -> std::invoke_result_t<F&, Order&> {
      const WakeAfter wake{state_};
      return std::invoke(f, state.order);
    });
  }

  bool closed() const {
    return state_.try_with_locked_const([](const State& state) { return state.closed; }).value_or(true);
  }
  std::size_t size() const {
    return state_.try_with_locked_const([](const State& state) { return state.order.size(); }).value_or(0);
  }

  // Whether the channel reads as closed because a holder of its lock failed, and what that failure says.
  bool poisoned() const { return state_.is_poisoned(); }
  const std::string& poisoned_text() const { return state_.poisoned_text(); }
  // Marks the lock failed and wakes every waiter (for tests of what a channel's users do then).
  void poison() { state_.poison(); }

 private:
  struct State {
    Order order;
    bool closed = false;
  };

  // Wakes the waiters once the change made under the lock is complete.
  struct WakeAfter {
    Guarded<State>& state;
    ~WakeAfter() { state.notify_all(); }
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
        ignore_failure(channel->state_.try_with_locked([](State&) {}), "a poisoned channel wakes its waiters itself");
        channel->state_.notify_all();
      }
    };
    std::stop_callback<Wake> callback_;
  };

  Wait receive_waiting(T& out, const std::chrono::steady_clock::time_point* deadline, std::stop_token stop) {
    const StopWakes wakes(*this, stop);
    const auto ready = [&](State& state) { return !state.order.empty() || state.closed || stop.stop_requested(); };
    // None: the order had nothing to hand out after all, so the wait goes on.
    const auto settle = [&](State& state, bool settled) -> std::optional<Wait> {
      if (auto item = state.order.pop()) {
        out = std::move(*item);
        state_.notify_all();  // room for a waiting sender
        return Wait::item;
      }
      if (state.closed) return Wait::closed;
      if (!settled) return Wait::timed_out;
      if (stop.stop_requested()) return Wait::stopped;
      return std::nullopt;
    };
    for (;;) {
      auto waited = deadline ? state_.wait_until(ready, *deadline, settle)
                             : state_.wait(ready, [&](State& state) { return settle(state, true); });
      if (!waited) return Wait::closed;
      if (*waited) return **waited;
    }
  }

  const std::size_t capacity_;
  Guarded<State> state_;
};

}  // namespace corvalune::base
