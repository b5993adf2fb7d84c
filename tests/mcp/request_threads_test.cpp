// The MCP service's jobs on the shared short-task pool: a busy thread never holds up another job, a
// finished one takes the next, and a stop waits for the jobs handed over.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/short_tasks.h"
#include "mcp/request_threads.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

TEST(McpRequestThreads, BlockedJobsGetTheirOwnThreadAndIdleOnesAreReused) {
  base::ShortTasks pool(std::chrono::seconds(30));
  auto threads = std::make_shared<mcp::RequestThreads>(pool);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  ASSERT_TRUE(threads->run([&] {
    while (!release.load()) std::this_thread::yield();
    ++done;
  }));
  ASSERT_TRUE(threads->run([&] { ++done; }));  // not behind the blocked one
  ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
  EXPECT_EQ(pool.thread_count(), 2u);
  release = true;
  ASSERT_TRUE(eventually([&] { return done.load() == 2; }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(eventually([&] { return pool.idle_count() == 2; }));
    ASSERT_TRUE(threads->run([&] { ++done; }));
    ASSERT_TRUE(eventually([&] { return done.load() == 3 + i; }));
  }
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(McpRequestThreads, IdleThreadsEnd) {
  base::ShortTasks pool(std::chrono::milliseconds(20));
  auto threads = std::make_shared<mcp::RequestThreads>(pool);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(threads->run([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
}

// When the service stops, the job in hand finishes and is waited for, and nothing new is taken meanwhile;
// switched on again, the service hands over jobs as before.
TEST(McpRequestThreads, StopWaitsForTheRunningJobAndRefusesNewOnes) {
  base::ShortTasks pool(std::chrono::hours(1));
  auto threads = std::make_shared<mcp::RequestThreads>(pool);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(threads->run([&] {
    while (!release.load()) std::this_thread::yield();
    finished = true;
  }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    threads->stop();
    stopped = true;
  });
  ASSERT_TRUE(eventually([&] { return !threads->run([] {}); })) << "a stopping service takes no job";
  EXPECT_FALSE(stopped);
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(threads->running(), 0u);
  std::atomic<bool> ran{false};
  EXPECT_TRUE(threads->run([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// A job that releases the last hold on the service (its requests hold it) ends it from its own thread.
TEST(McpRequestThreads, AJobCanEndTheServiceThatRunsIt) {
  base::ShortTasks pool(std::chrono::hours(1));
  auto threads = std::make_shared<mcp::RequestThreads>(pool);
  std::atomic<bool> ended{false};
  auto* raw = threads.get();
  ASSERT_TRUE(raw->run([held = std::move(threads), &ended]() mutable {
    held.reset();
    ended = true;
  }));
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

}  // namespace
}  // namespace corvalune::testing
