// Requests to the transcript search worker: the reply, and the three ways a wait ends without one.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "passages/scripted_worker.h"
#include "search/index/worker.h"

namespace corvalune::testing {
namespace {

using search::index::HitsReply;
using Behaviour = ScriptedWorker::Behaviour;
using Kind = ScriptedWorker::Kind;

// Sends searches through request() to a scripted worker, to a handle without a send of its own and
// to a worker on its own thread. Each message carries the text, the recording filter, the limit
// and the sending end of a reply channel, and the caller waits on the receiving end. The wait ends
// with the worker's reply, or with a fixed text when the message is refused, the sending end is
// dropped or the time limit passes.
TEST(WorkerRequest, CarriesTheSearchAndReturnsTheReplyUnchanged) {
  ScriptedWorker worker;
  worker.on_search("budget review", {"7", "9"}, {hit("c1", 2.5f), hit("c2", 1.0f)});
  auto hits = search::index::request(&worker, "budget review", {"7", "9"}, 5);
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(*hits, (std::vector<SearchHit>{hit("c1", 2.5f), hit("c2", 1.0f)}));
  ASSERT_EQ(worker.requests().size(), 1u);
  EXPECT_EQ(worker.requests()[0].values, (std::vector<std::string>{"7", "9"}));
  EXPECT_EQ(worker.requests()[0].limit, 5u);

  worker.fail_search("broken", "search core failed");
  EXPECT_EQ(search::index::request(&worker, "broken", {}, 5).error().text(), "search core failed");
}

TEST(WorkerRequest, UnansweredRequestsGiveTheirTexts) {
  struct Case {
    Behaviour behaviour;
    std::string_view error;
  };
  for (const Case& c : {Case{Behaviour::refuse, search::index::kWorkerNotRunning},
                        Case{Behaviour::drop_reply, search::index::kWorkerStoppedBeforeReplying},
                        Case{Behaviour::hold_reply, search::index::kStillIndexing}}) {
    ScriptedWorker worker;
    worker.set_reply_limit(std::chrono::milliseconds(20));
    worker.set_behaviour(Kind::search, c.behaviour);
    // Hits are ready in each case, so an error can come only from how the message was treated.
    worker.on_search("budget", {hit("c1")});
    auto hits = search::index::request(&worker, "budget", {}, 5);
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error().text(), c.error);
  }
  EXPECT_EQ(search::index::request(nullptr, "budget", {}, 5).error().text(),
            search::index::kWorkerNotRunning);
}

TEST(WorkerRequest, HandleThatOnlyTakesWakeUpsRefusesRequests) {
  // Overrides nothing, so the base class's own send decides, and it does not accept the message.
  struct WakeOnly : search::index::SearchWorker {};
  WakeOnly worker;
  worker.notify_outbox_changed();
  EXPECT_EQ(search::index::request(&worker, "budget", {}, 5).error().text(),
            search::index::kWorkerNotRunning);
}

TEST(WorkerRequest, ReplyAfterTheCallerGaveUpIsDiscarded) {
  auto [sender, receiver] = search::index::make_reply_channel<HitsReply>();
  {
    // Moving the receiver into this block destroys it at the closing brace; the later send then
    // has no one to reach and returns false.
    auto gone = std::move(receiver);
    EXPECT_EQ(gone.wait(std::chrono::milliseconds(1)).error().text(), search::index::kStillIndexing);
  }
  EXPECT_FALSE(sender.send(HitsReply(std::vector<SearchHit>{hit("late")})));
}

// A worker on its own thread, as the real one runs: the caller's wait wakes when the reply arrives.
class ThreadedWorker final : public search::index::SearchWorker {
 public:
  ThreadedWorker()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          while (true) {
            // The condition is checked before sleeping, so a message sent before the thread got
            // here is not missed.
            changed_.wait(lock, [&] { return stop_ || !inbox_.empty(); });
            // An empty inbox after waking means stop; messages still queued are handled first.
            if (inbox_.empty()) return;
            auto message = std::move(inbox_.front());
            inbox_.pop_front();
            if (auto* request = std::get_if<search::index::ScopedEvidence>(&message)) {
              request->reply.send(HitsReply(std::vector<SearchHit>{hit("from-thread:" + request->text)}));
            }
          }
        }) {}
  ~ThreadedWorker() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that the change cannot fall between the thread's check and its
      // sleep, which would leave join waiting forever.
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool send(search::index::SearchWorkerMessage message) override {
    {
      std::lock_guard lock(mutex_);
      inbox_.push_back(std::move(message));
    }
    changed_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<search::index::SearchWorkerMessage> inbox_;
  bool stop_ = false;
  // Declared last so that the mutex, condition, inbox and flag exist before the thread starts
  // using them.
  std::thread thread_;
};

TEST(WorkerRequest, ReplyFromTheWorkerThreadWakesTheCaller) {
  ThreadedWorker worker;
  // The second round shows that the thread goes on serving after its first reply.
  for (const char* text : {"alpha", "beta"}) {
    auto hits = search::index::request(&worker, text, {}, 3);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(*hits, (std::vector<SearchHit>{hit(std::string("from-thread:") + text)}));
  }
}

}  // namespace
}  // namespace corvalune::testing
