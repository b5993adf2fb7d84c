#include "base/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvalune::base {
namespace {

using namespace std::chrono_literals;
using Wait = Channel<int>::Wait;
using Sent = Channel<int>::Sent;

constexpr auto kPrompt = 10s;  // a wait that should end at once, bounded so a fault fails instead of hanging

TEST(Channel, FirstInFirstOut) {
  Channel<std::string> channel;
  EXPECT_TRUE(channel.send("a"));
  EXPECT_TRUE(channel.send("b"));
  std::string out;
  EXPECT_EQ(channel.receive(out), Channel<std::string>::Wait::item);
  EXPECT_EQ(out, "a");
  EXPECT_EQ(channel.try_receive(), std::optional<std::string>("b"));
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

// A receiver that waits is woken by each way its wait can end, with or without a deadline.
TEST(Channel, WaitingReceiverWakesOnItemCloseAndStop) {
  struct Case {
    const char* name;
    bool with_deadline;
    Wait expected;
  };
  for (const Case c : {Case{"item", false, Wait::item}, Case{"item", true, Wait::item},
                       Case{"close", false, Wait::closed}, Case{"close", true, Wait::closed},
                       Case{"stop", false, Wait::stopped}, Case{"stop", true, Wait::stopped}}) {
    SCOPED_TRACE(std::string(c.name) + (c.with_deadline ? " with a deadline" : " without one"));
    Channel<int> channel;
    std::stop_source stop;
    int out = 0;
    auto waited = std::async(std::launch::async, [&] {
      return c.with_deadline ? channel.receive_until(out, std::chrono::steady_clock::now() + 1h, stop.get_token())
                             : channel.receive(out, stop.get_token());
    });
    std::this_thread::sleep_for(20ms);  // most often asleep by now; either way the end is the same
    if (c.expected == Wait::item) {
      EXPECT_TRUE(channel.send(7));
    } else if (c.expected == Wait::closed) {
      channel.close();
    } else {
      stop.request_stop();
    }
    ASSERT_EQ(waited.wait_for(kPrompt), std::future_status::ready) << "the receiver still waits";
    EXPECT_EQ(waited.get(), c.expected);
    if (c.expected == Wait::item) {
      EXPECT_EQ(out, 7);
    }
  }
}

TEST(Channel, DeadlineEndsAnEmptyWait) {
  Channel<int> channel;
  int out = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  EXPECT_EQ(channel.receive_until(out, deadline), Wait::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  // A queued item is taken even with the deadline passed or stop requested.
  ASSERT_TRUE(channel.send(3));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(channel.receive_until(out, deadline, stop.get_token()), Wait::item);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(channel.receive(out, stop.get_token()), Wait::stopped);
}

TEST(Channel, CloseRefusesSendsAndLeavesQueuedItemsToReceive) {
  Channel<int> channel;
  ASSERT_TRUE(channel.send(1));
  ASSERT_TRUE(channel.send(2));
  channel.close();
  EXPECT_TRUE(channel.closed());
  EXPECT_FALSE(channel.send(3));
  int refused = 4;
  EXPECT_EQ(channel.try_send(refused), Sent::closed);
  EXPECT_EQ(refused, 4);
  int out = 0;
  EXPECT_EQ(channel.receive(out), Wait::item);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(channel.receive_until(out, std::chrono::steady_clock::now()), Wait::item);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(channel.receive(out), Wait::closed);

  // The one closing can take back what nobody will receive.
  Channel<std::unique_ptr<int>> owned;
  ASSERT_TRUE(owned.send(std::make_unique<int>(5)));
  auto left = owned.close_and_take();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left.front(), 5);
  EXPECT_EQ(owned.size(), 0u);
}

TEST(Channel, BoundedChannelRefusesOrWaitsWhenFull) {
  Channel<int> channel(2);
  int item = 1;
  EXPECT_EQ(channel.try_send(item), Sent::sent);
  item = 2;
  EXPECT_EQ(channel.try_send(item), Sent::sent);
  item = 3;
  EXPECT_EQ(channel.try_send(item), Sent::full);
  EXPECT_EQ(item, 3);  // left with the caller

  // A blocking send waits for room and goes through once a receiver takes one.
  auto sent = std::async(std::launch::async, [&] { return channel.send(3); });
  EXPECT_EQ(sent.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(channel.try_receive(), std::optional<int>(1));
  ASSERT_EQ(sent.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(channel.size(), 2u);

  // A sender waiting for room gives up when stopped or when the channel closes.
  for (const bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stopped" : "closed");
    Channel<int> full(1);
    ASSERT_TRUE(full.send(1));
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return full.send(2, stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    if (by_stop) {
      stop.request_stop();
    } else {
      full.close();
    }
    ASSERT_EQ(waiting.wait_for(kPrompt), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(full.size(), 1u);
  }
}

TEST(Channel, ManySendersOneReceiver) {
  Channel<int> channel(4);
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(channel.send(s * 1000 + i));
    });
  }
  std::vector<int> last(4, -1);
  for (int n = 0; n < 2000; ++n) {
    int out = 0;
    ASSERT_EQ(channel.receive_until(out, std::chrono::steady_clock::now() + kPrompt), Wait::item);
    const int sender = out / 1000;
    EXPECT_GT(out % 1000, last[sender]);  // each sender's items arrive in order
    last[sender] = out % 1000;
  }
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(channel.size(), 0u);
}

// An order other than first in, first out: urgent items before the rest, a duplicate of a waiting item
// dropped, and items that can be withdrawn while they wait (their value set to 0 by whoever sent them).
struct Job {
  std::shared_ptr<std::atomic<int>> value;
  bool urgent = false;
};
Job job(int value, bool urgent = false) {
  return Job{std::make_shared<std::atomic<int>>(value), urgent};
}

class UrgentFirst {
 public:
  bool push(Job& item, std::size_t capacity) {
    withdraw();
    const auto same = [&](const Job& waiting) { return waiting.value->load() == item.value->load(); };
    if (std::ranges::any_of(urgent_, same) || std::ranges::any_of(rest_, same)) return true;
    if (capacity != 0 && size() >= capacity) return false;
    (item.urgent ? urgent_ : rest_).push_back(std::move(item));
    return true;
  }
  std::optional<Job> pop() {
    withdraw();
    for (auto* lane : {&urgent_, &rest_}) {
      if (lane->empty()) continue;
      Job item = std::move(lane->front());
      lane->pop_front();
      return item;
    }
    return std::nullopt;
  }
  bool empty() const { return size() == 0; }
  std::size_t size() const { return urgent_.size() + rest_.size(); }
  std::vector<Job> take_all() {
    std::vector<Job> all(std::make_move_iterator(urgent_.begin()), std::make_move_iterator(urgent_.end()));
    all.insert(all.end(), std::make_move_iterator(rest_.begin()), std::make_move_iterator(rest_.end()));
    urgent_.clear();
    rest_.clear();
    return all;
  }

 private:
  void withdraw() {
    const auto withdrawn = [](const Job& waiting) { return waiting.value->load() == 0; };
    std::erase_if(urgent_, withdrawn);
    std::erase_if(rest_, withdrawn);
  }
  std::deque<Job> urgent_;
  std::deque<Job> rest_;
};

TEST(Channel, AnotherOrderDecidesWhatComesNextAndWhatFits) {
  Channel<Job, UrgentFirst> channel(3);
  for (Job item : {job(1), job(2, true), job(1, true), job(3)}) ASSERT_EQ(channel.try_send(item), Sent::sent);
  EXPECT_EQ(channel.size(), 3u);  // the second 1 was a duplicate
  Job refused = job(4);
  EXPECT_EQ(channel.try_send(refused), Sent::full);
  ASSERT_TRUE(refused.value);  // left with the caller
  std::vector<int> order;
  Job out;
  while (channel.receive_until(out, std::chrono::steady_clock::now()) == Wait::item)
    order.push_back(*out.value);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));

  // What the one closing takes back comes in the order's own form.
  for (Job item : {job(5), job(6, true)}) ASSERT_EQ(channel.try_send(item), Sent::sent);
  const std::vector<Job> left = channel.close_and_take();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(*left[0].value, 6);
}

// A receiver woken for an item that was withdrawn before it could take it waits on: for the next item, until
// its deadline, or until stopped, and never reports one of those that did not happen.
TEST(Channel, WithdrawnItemsLeaveTheReceiverWaiting) {
  Channel<Job, UrgentFirst> channel;
  std::stop_source stop;
  Job out;
  auto waited = std::async(std::launch::async, [&] { return channel.receive(out, stop.get_token()); });
  std::this_thread::sleep_for(20ms);  // most often asleep by now; either way the end is the same
  // Withdrawn before it is sent, so it is certainly withdrawn by the time the receiver looks.
  Job withdrawn = job(1);
  withdrawn.value->store(0);
  ASSERT_TRUE(channel.send(std::move(withdrawn)));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "the receiver gave up without an item";
  ASSERT_TRUE(channel.send(job(2)));
  ASSERT_EQ(waited.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(waited.get(), Wait::item);
  EXPECT_EQ(*out.value, 2);

  Job gone = job(3);
  gone.value->store(0);
  ASSERT_TRUE(channel.send(std::move(gone)));
  EXPECT_EQ(channel.receive_until(out, std::chrono::steady_clock::now() + 20ms), Wait::timed_out);
  auto stopped = std::async(std::launch::async, [&] { return channel.receive(out, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(stopped.get(), Wait::stopped);
}

TEST(Channel, PoisonedChannelReadsAsClosedAndSaysWhy) {
  Channel<int> channel(0, "the queue failed");
  ASSERT_TRUE(channel.send(1));
  int out = 0;
  auto waited = std::async(std::launch::async, [&] {
    EXPECT_EQ(channel.receive(out), Wait::item);
    return channel.receive(out);
  });
  std::this_thread::sleep_for(20ms);
  channel.poison();
  ASSERT_EQ(waited.wait_for(kPrompt), std::future_status::ready) << "the receiver still waits";
  EXPECT_EQ(waited.get(), Wait::closed);
  EXPECT_TRUE(channel.closed());
  EXPECT_TRUE(channel.poisoned());
  EXPECT_EQ(channel.poisoned_text(), "the queue failed");
  int refused = 2;
  EXPECT_EQ(channel.try_send(refused), Sent::closed);
}

}  // namespace
}  // namespace corvalune::base
