#include "base/channel.h"

#include <chrono>
#include <future>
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

}  // namespace
}  // namespace corvalune::base
