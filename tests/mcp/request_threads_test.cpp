// The reused request threads: a busy thread never holds up another job, and a finished one takes the next.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/request_threads.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

TEST(McpRequestThreads, BlockedJobsGetTheirOwnThreadAndIdleOnesAreReused) {
  auto threads = std::make_shared<mcp::RequestThreads>(std::chrono::seconds(30));
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  ASSERT_TRUE(threads->run([&] {
    while (!release.load()) std::this_thread::yield();
    ++done;
  }));
  ASSERT_TRUE(threads->run([&] { ++done; }));  // not behind the blocked one
  ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
  EXPECT_EQ(threads->thread_count(), 2u);
  release = true;
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(eventually([&] { return threads->idle_count() == 2; }));
    ASSERT_TRUE(threads->run([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done.load() == 3 + i; }));
  }
  EXPECT_EQ(threads->thread_count(), 2u);
}

TEST(McpRequestThreads, IdleThreadsEnd) {
  auto threads = std::make_shared<mcp::RequestThreads>(std::chrono::milliseconds(20));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(threads->run([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(eventually([&] { return threads->thread_count() == 0; }));
}

// At exit the pool is stopped: idle threads end at once (not after their idle limit), the job in hand
// finishes and is waited for, and nothing new is taken.
TEST(McpRequestThreads, StopEndsIdleThreadsAndWaitsForTheRunningJob) {
  auto threads = std::make_shared<mcp::RequestThreads>(std::chrono::hours(1));
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(threads->run([&] {
    while (!release.load()) std::this_thread::yield();
    finished = true;
  }));
  ASSERT_TRUE(threads->run([] {}));
  ASSERT_TRUE(eventually([&] { return threads->idle_count() == 1; }));
  std::thread stopper([&] { threads->stop(); });
  ASSERT_TRUE(eventually([&] { return threads->thread_count() == 1; }));  // the idle one has ended
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(threads->thread_count(), 0u);
  // Switched on again, the service hands the pool jobs as before.
  std::atomic<bool> ran{false};
  EXPECT_TRUE(threads->run([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace corvalune::testing
