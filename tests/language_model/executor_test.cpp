// The Ollama executor against a scripted Ollama: one job at a time, three interactive jobs for every
// background one, duplicates dropped, at most 32 waiting, cancelled and outdated generations never
// reaching Ollama, and an executor that recovers from a failed job or refuses once its queue failed.

#include <chrono>

#include <gtest/gtest.h>

#include "language_model/bridge_fixture.h"

namespace corvalune::language_model::testing {
namespace {

class ExecutorTest : public BridgeFixture {
 protected:
  void SetUp() override {
    make_bridge();
    ASSERT_TRUE(bridge_->set_provider(LocalProvider::ollama));
    ASSERT_TRUE(bridge_->set_ollama_model("m"));
    ollama_.hold();
  }

  GenerateJob job(const std::string& id) {
    GenerateJob job;
    job.id = id;
    job.model = "m";
    job.user = id;
    return job;
  }

  // Queues a generation `id` through the request path (its caller waits on a thread of its own).
  std::unique_ptr<Running> start(const std::string& id, bool background) {
    auto running = std::make_unique<Running>(client(kConsumerSummary, background), id, prompt(id));
    EXPECT_TRUE(eventually([&] { return bridge_->pending().lookup(id) != nullptr; }));
    return running;
  }
};

struct OrderCase {
  int interactive;
  int background;
  std::vector<std::string> order;
};

TEST_F(ExecutorTest, ThreeInteractiveJobsForEveryBackgroundJob) {
  const std::vector<OrderCase> cases = {
      {4, 2, {"i0", "i1", "i2", "b0", "i3", "b1"}},
      {3, 2, {"i0", "i1", "i2", "b0", "b1"}},
      {0, 3, {"b0", "b1", "b2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.order));
    TearDown();
    ollama_ = ScriptedOllama();
    SetUp();
    // A background job runs first and holds the executor (and leaves the streak at 0) while the rest wait.
    ASSERT_TRUE(bridge_->enqueue(PreloadJob{"blocker"}, false));
    ASSERT_TRUE(ollama_.wait_started(1));
    for (int i = 0; i < c.interactive; ++i) ASSERT_TRUE(bridge_->enqueue(job("i" + std::to_string(i)), true));
    for (int i = 0; i < c.background; ++i) ASSERT_TRUE(bridge_->enqueue(job("b" + std::to_string(i)), false));
    ollama_.release_all();
    ASSERT_TRUE(ollama_.wait_started(c.order.size() + 1));
    auto ran = ollama_.ran();
    ran.erase(ran.begin());
    EXPECT_EQ(ran, c.order);
  }
}

// A question's steps go one at a time, each asked once the last has answered, so the executor idles
// between them and no background work waits meanwhile. Those steps pass no background job over: a
// question asked after them, or after the first was cancelled, still goes ahead of the memory pass that
// arrived just before it.
TEST_F(ExecutorTest, InteractiveJobsRunAloneDoNotSendTheNextQuestionBehindBackgroundWork) {
  ollama_.release_all();
  for (int step = 0; step < 5; ++step) {
    const std::string id = "step" + std::to_string(step);
    ASSERT_EQ(generate(client(kConsumerDiscover), id, prompt(id)), ModelOutcome::completed("reply to " + id));
  }
  ollama_.hold();
  auto cancelled = start("cancelled-question", false);
  ASSERT_TRUE(ollama_.wait_started(6));
  auto memory = std::make_unique<Running>(client(kConsumerMemoryEnrichment, true), "memory", prompt("memory"));
  ASSERT_TRUE(eventually([&] { return bridge_->waiting_jobs_for_testing() == 1; }));
  bridge_->cancel_request("cancelled-question");
  EXPECT_EQ(cancelled->outcome(), ModelOutcome::cancelled());
  auto question = std::make_unique<Running>(client(kConsumerDiscover), "question", prompt("question"));
  ASSERT_TRUE(eventually([&] { return bridge_->waiting_jobs_for_testing() == 2; }));
  ollama_.release_all();
  EXPECT_EQ(question->outcome(), ModelOutcome::completed("reply to question"));
  EXPECT_EQ(memory->outcome(), ModelOutcome::completed("reply to memory"));
  const auto ran = ollama_.ran();
  ASSERT_EQ(ran.size(), 8U);
  EXPECT_EQ(std::vector<std::string>(ran.begin() + 6, ran.end()), (std::vector<std::string>{"question", "memory"}));
}

TEST_F(ExecutorTest, DuplicatePreloadsAndPullsAreDropped) {
  ASSERT_TRUE(bridge_->enqueue(PreloadJob{"blocker"}, true));
  ASSERT_TRUE(ollama_.wait_started(1));
  ASSERT_TRUE(bridge_->enqueue(PreloadJob{"a"}, true));
  ASSERT_TRUE(bridge_->enqueue(PreloadJob{"a"}, false));  // a preload of a already waits
  ASSERT_TRUE(bridge_->enqueue(PreloadJob{"b"}, true));
  ASSERT_TRUE(bridge_->enqueue(PullJob{"b", false}, false));  // takes the place of b's preload
  ASSERT_TRUE(bridge_->enqueue(PullJob{"b", true}, true));    // a pull of b already waits
  ASSERT_TRUE(bridge_->enqueue(PreloadJob{"b"}, true));       // so does this preload's work
  ollama_.release_all();
  ASSERT_TRUE(ollama_.wait_started(3));
  bridge_->stop();
  EXPECT_EQ(ollama_.ran(), (std::vector<std::string>{"preload:blocker", "preload:a", "pull:b"}));
}

TEST_F(ExecutorTest, AtMost32JobsWait) {
  ASSERT_TRUE(bridge_->enqueue(PreloadJob{"blocker"}, true));
  ASSERT_TRUE(ollama_.wait_started(1));
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(bridge_->enqueue(PreloadJob{"m" + std::to_string(i)}, i % 2 == 0));
  EXPECT_EQ(bridge_->enqueue(PreloadJob{"one-more"}, true),
            Result<void>(fail(uncoded, "The local AI queue is full (32 waiting jobs). Try again after the current work "
                              "finishes.")));
  // A generation refused by the full queue ends at once, and its id is free again.
  EXPECT_EQ(generate(client(), "g", prompt()).kind, ModelOutcome::Kind::unavailable);
  EXPECT_FALSE(bridge_->pending().lookup("g"));
  ollama_.release(1);  // the blocker ends and the next job starts: one place is free
  ASSERT_TRUE(ollama_.wait_started(2));
  EXPECT_TRUE(bridge_->enqueue(PreloadJob{"one-more"}, true));
}

TEST_F(ExecutorTest, CancelledAndOutdatedGenerationsNeverReachOllama) {
  ASSERT_TRUE(bridge_->enqueue(PreloadJob{"blocker"}, true));
  ASSERT_TRUE(ollama_.wait_started(1));
  auto cancelled = start("cancelled", false);
  auto outdated = start("outdated", true);
  // Both are queued (registered is not enough: the model is read when the job is queued).
  ASSERT_TRUE(eventually([&] { return bridge_->waiting_jobs_for_testing() == 2; }));
  bridge_->cancel_request("cancelled");
  EXPECT_EQ(cancelled->outcome(), ModelOutcome::cancelled());
  ASSERT_TRUE(bridge_->set_ollama_model("other"));
  ollama_.release_all();
  EXPECT_EQ(outdated->outcome(), ModelOutcome::unavailable(std::string(kModelChangedText)));
  EXPECT_EQ(ollama_.ran(), (std::vector<std::string>{"preload:blocker"}));
}

TEST_F(ExecutorTest, GenerationAnswersOrReportsAModelThatIsNotReady) {
  // Every generation asks about the model first: no status stays fresh.
  TearDown();
  ollama_ = ScriptedOllama();
  make_bridge({.status_fresh_for = std::chrono::milliseconds(0)});
  ASSERT_TRUE(bridge_->set_provider(LocalProvider::ollama));
  ASSERT_TRUE(bridge_->set_ollama_model("m"));
  auto streamed = prompt("hi", true);
  std::vector<std::string> pieces;
  EXPECT_EQ(generate(client(), "g1", streamed, [&](const std::string& p) { pieces.push_back(p); }),
            ModelOutcome::completed("reply to hi"));
  EXPECT_EQ(pieces, std::vector<std::string>{"reply "});

  ollama_.shared->with_locked([](ScriptedOllama::Shared& s) { s.not_ready = "m is not installed."; });
  EXPECT_EQ(generate(client(), "g2", prompt()), ModelOutcome::unavailable("m is not installed."));
  ollama_.shared->with_locked([](ScriptedOllama::Shared& s) { s.not_ready = " "; });
  EXPECT_EQ(generate(client(), "g3", prompt()), ModelOutcome::unavailable(std::string(kModelNotReadyText)));
}

TEST_F(ExecutorTest, AFreshReadyStatusIsTrustedAndAFailedGenerationIsInspectedAtOnce) {
  ollama_.release_all();
  // The status after selecting the model is not an inspection: the first generation asks.
  EXPECT_EQ(generate(client(), "g1", prompt("a")), ModelOutcome::completed("reply to a"));
  EXPECT_EQ(ollama_.inspections(), 1);
  // Ready a moment ago: straight to the chat, and nothing asked after a good answer.
  EXPECT_EQ(generate(client(), "g2", prompt("b")), ModelOutcome::completed("reply to b"));
  EXPECT_EQ(ollama_.inspections(), 1);

  // The model goes away; the next generation fails, and that failure is inspected at once, so the one
  // after it is refused with the status' words without reaching the chat.
  ollama_.shared->with_locked([](ScriptedOllama::Shared& s) {
    s.not_ready = "m is not installed.";
    s.fail_on = "g3";
  });
  EXPECT_EQ(generate(client(), "g3", prompt()), ModelOutcome::failed("scripted error"));
  // The inspection follows the failure on the executor, after the caller has its answer.
  EXPECT_TRUE(eventually([&] { return ollama_.inspections() == 2; }));
  EXPECT_EQ(generate(client(), "g4", prompt()), ModelOutcome::unavailable("m is not installed."));
  EXPECT_EQ(ollama_.inspections(), 3);
  EXPECT_EQ(ollama_.ran(), (std::vector<std::string>{"g1", "g2", "g3"}));

  // Choosing the model again makes what we knew old.
  ollama_.shared->with_locked([](ScriptedOllama::Shared& s) { s.not_ready.reset(); });
  ASSERT_TRUE(bridge_->set_ollama_model("m"));
  EXPECT_EQ(generate(client(), "g5", prompt("c")), ModelOutcome::completed("reply to c"));
  EXPECT_EQ(ollama_.inspections(), 4);
}

TEST_F(ExecutorTest, AJobThatThrowsEndsOnlyItself) {
  ollama_.release_all();
  ollama_.shared->with_locked([](ScriptedOllama::Shared& s) { s.throw_on = "boom"; });
  EXPECT_EQ(generate(client(), "boom", prompt()), ModelOutcome::unavailable(std::string(kRuntimeStoppedText)));
  EXPECT_EQ(generate(client(), "after", prompt("more")), ModelOutcome::completed("reply to more"));
}

TEST_F(ExecutorTest, AFailedQueueFailsTheWaitingAndRefusesAtOnce) {
  ollama_.release_all();
  ASSERT_EQ(generate(client(), "warm", prompt()).kind, ModelOutcome::Kind::completed);  // the executor runs
  auto waiting = register_pending(*bridge_, "w", false);
  ASSERT_TRUE(waiting);
  bridge_->poison_queue_for_testing();
  // The executor sleeps in the queue's wait; the poisoning wakes it, and it answers the waiting caller.
  const auto waited = waiting->receiver.wait(std::chrono::seconds(10));
  ASSERT_EQ(waited.state, OutcomeReceiver::Wait::received);
  ASSERT_TRUE(waited.outcome);
  EXPECT_EQ(*waited.outcome,
            ModelOutcome::unavailable("Wait for native model work: poisoned lock: another task failed inside"));
  EXPECT_TRUE(eventually([&] {
    return bridge_->status().text == "Wait for native model work: poisoned lock: another task failed inside";
  }));
  // Later requests are refused with the lock's text instead of waiting for an executor that is gone.
  EXPECT_EQ(generate(client(), "later", prompt()),
            ModelOutcome::unavailable("poisoned lock: another task failed inside"));
}

TEST_F(ExecutorTest, StopEndsTheRunningAndTheWaitingGenerations) {
  auto running = start("running", false);
  ASSERT_TRUE(ollama_.wait_started(1));
  auto queued = start("queued", false);
  // Queued, not only registered: a request the stop meets before it is queued is told so instead.
  ASSERT_TRUE(eventually([&] { return bridge_->waiting_jobs_for_testing() == 1; }));
  std::thread stopper([&] { bridge_->stop(); });
  // The waiting callers hear at once; the running job ends when Ollama lets it.
  ASSERT_TRUE(eventually([&] { return running->done() && queued->done(); }));
  ollama_.release_all();
  stopper.join();
  EXPECT_EQ(running->outcome(), ModelOutcome::unavailable(std::string(kRuntimeStoppedText)));
  EXPECT_EQ(queued->outcome(), ModelOutcome::unavailable(std::string(kRuntimeStoppedText)));
  EXPECT_EQ(ollama_.ran(), std::vector<std::string>{"running"});
  EXPECT_FALSE(bridge_->enqueue(PreloadJob{"m"}, true));
}

}  // namespace
}  // namespace corvalune::language_model::testing
