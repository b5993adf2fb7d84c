#include "base/thread_group.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "support/wait.h"

namespace corvalune::base {
namespace {

using namespace std::chrono_literals;
using corvalune::testing::eventually;

// A body that holds until the test opens it or stop is requested.
struct Latch {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  void wait(std::stop_token stop) const {
    while (open.wait_for(5ms) != std::future_status::ready && !stop.stop_requested()) {
    }
  }
};

TEST(ThreadGroup, RunsNamedThreadsAndReapsTheFinishedOnTheNextStart) {
  ThreadGroup group;
  std::promise<std::string> named;
  ASSERT_TRUE(group.spawn("corvalune-short-work", [&](std::stop_token) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    named.set_value(name);
  }));
  EXPECT_EQ(named.get_future().get(), "corvalune-short");

  Latch latch;
  ASSERT_TRUE(group.spawn("held", [&](std::stop_token stop) { latch.wait(stop); }));
  // The first has finished (or finishes soon); starting another joins it, the held one stays.
  ASSERT_TRUE(eventually([&] {
    group.reap();
    return group.size() == 1;
  }));
  ASSERT_TRUE(group.spawn("quick", [](std::stop_token) {}));
  // Each start joins the quick ones that have finished, so the list does not grow with every start.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(group.spawn("quick", [](std::stop_token) {}));
    return group.size() <= 2;
  }));
  latch.opened.set_value();
  ASSERT_TRUE(eventually([&] {
    group.reap();
    return group.size() == 0;
  }));
}

TEST(ThreadGroup, StopAndJoinEndsWaitingThreadsAndRefusesLaterSpawns) {
  ThreadGroup group;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn("waits", [&](std::stop_token stop) {
      if (!sleep_unless_stopped(stop, std::chrono::hours(1))) ++stopped;
    }));
  }
  std::thread stopper([&] { group.stop_and_join(); });
  auto joined = std::async(std::launch::async, [&] { stopper.join(); });
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready) << "stop_and_join still waits";
  EXPECT_EQ(stopped, 3);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.stopped());
  bool ran = false;
  EXPECT_EQ(group.spawn("late", [&](std::stop_token) { ran = true; }), Result<void>(fail(uncoded, std::string(kThreadGroupStopped))));
  EXPECT_FALSE(ran);
}

// A member that stops its own group (its owner shutting down from inside its work) does not wait for
// itself: the others are joined at once, and it stays in the group for the group's destruction.
TEST(ThreadGroup, StopFromOneOfItsOwnThreads) {
  auto group = std::make_unique<ThreadGroup>();
  std::atomic<bool> other_stopped{false};
  ASSERT_TRUE(group->spawn("other", [&](std::stop_token stop) {
    if (!sleep_unless_stopped(stop, std::chrono::hours(1))) other_stopped = true;
  }));
  std::promise<void> done;
  ASSERT_TRUE(group->spawn("stopper", [&](std::stop_token) {
    group->stop_and_join();
    done.set_value();
  }));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other_stopped);
  EXPECT_EQ(group->size(), 1u);  // the stopper, kept
  group.reset();                 // joins it
}

// An owner that stops several things asks them all first and waits afterwards.
TEST(ThreadGroup, RequestStopAsksWithoutWaiting) {
  ThreadGroup group;
  Latch latch;
  std::atomic<bool> asked{false};
  ASSERT_TRUE(group.spawn("waits", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
    asked = true;
    latch.wait({});  // still running after the request, until the test opens it
  }));
  group.request_stop();
  EXPECT_TRUE(group.stopped());
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  EXPECT_EQ(group.size(), 1u);
  EXPECT_EQ(group.spawn("late", [](std::stop_token) {}), Result<void>(fail(uncoded, std::string(kThreadGroupStopped))));
  latch.opened.set_value();
  group.stop_and_join();
  EXPECT_EQ(group.size(), 0u);
}

TEST(ThreadGroup, DestructionStopsAndJoins) {
  std::atomic<bool> stopped{false};
  {
    ThreadGroup group;
    ASSERT_TRUE(group.spawn("waits", [&](std::stop_token stop) {
      if (!sleep_unless_stopped(stop, std::chrono::hours(1))) stopped = true;
    }));
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace corvalune::base
