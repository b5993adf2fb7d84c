// The run's model request gate with three consumers sharing one model: a Discover run (through its
// gate), summaries and chat (straight to the model). The gate keeps the run to one request in flight and
// refuses a second at once; it never holds back the other consumers, whose order is the model's.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "discover/model/model_client.h"
#include "discover/words/texts.h"

namespace corvalune::discover {
namespace {

using namespace std::chrono_literals;

// A model whose requests stay out until the test releases them; records what reached it.
class HeldModel final : public StageClient {
 public:
  StageOutcome complete_with_start_check(const std::string& tag, StagePrompt, const TextCallback&,
                                         const StartCheck& check) override {
    if (auto refused = check()) return *refused;
    std::unique_lock lock(mutex_);
    sent_.push_back(tag);
    ++in_flight_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --in_flight_;
    return StageOutcome::reply("reply to " + tag);
  }
  void cancel(const std::string&) override {}

  bool wait_in_flight(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return in_flight_ == count; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int in_flight_ = 0;
  bool released_ = false;
  std::vector<std::string> sent_;
};

TEST(RequestGate, OneDiscoverRequestAtATimeBesideSummariesAndChat) {
  auto model = std::make_shared<HeldModel>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto gate = make_request_gate(model, cancel);
  EXPECT_EQ(gate->context_size(), 8192u);

  StageOutcome discover, summary, chat;
  std::jthread discover_thread([&] { discover = gate->complete("discover-1-plan-1", {}, {}); });
  std::jthread summary_thread([&] { summary = model->complete("summary-7", {}, {}); });
  std::jthread chat_thread([&] { chat = model->complete("chat-3", {}, {}); });
  ASSERT_TRUE(model->wait_in_flight(3));

  // A second request of the run is refused at once and never reaches the model.
  EXPECT_EQ(gate->complete("discover-1-verify-2", {}, {}),
            StageOutcome::refused(std::string(kTwoRequestsText)));
  EXPECT_EQ(model->sent().size(), 3u);

  model->let_go();
  discover_thread.join();
  summary_thread.join();
  chat_thread.join();
  EXPECT_EQ(discover, StageOutcome::reply("reply to discover-1-plan-1"));
  EXPECT_EQ(summary, StageOutcome::reply("reply to summary-7"));
  EXPECT_EQ(chat, StageOutcome::reply("reply to chat-3"));

  // The refused request did not release the slot of the one in flight; once that returned, the same
  // identifier may be used again and again.
  EXPECT_EQ(gate->complete("discover-document-read", {}, {}),
            StageOutcome::reply("reply to discover-document-read"));
  EXPECT_EQ(gate->complete("discover-document-read", {}, {}),
            StageOutcome::reply("reply to discover-document-read"));
}

TEST(RequestGate, ACancelledRunNeverSeesAReply) {
  auto model = std::make_shared<HeldModel>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto gate = make_request_gate(model, cancel);

  StageOutcome outcome = StageOutcome::reply("unset");
  std::jthread request([&] { outcome = gate->complete("discover-1-plan-1", {}, {}); });
  ASSERT_TRUE(model->wait_in_flight(1));
  cancel->store(true);
  model->let_go();
  request.join();
  EXPECT_EQ(outcome, StageOutcome::cancelled());

  // Set before the request: nothing is sent.
  EXPECT_EQ(gate->complete("discover-1-plan-2", {}, {}), StageOutcome::cancelled());
  EXPECT_EQ(model->sent(), std::vector<std::string>{"discover-1-plan-1"});
}

// Answers every request with one outcome; records the tag and prompt it was sent.
class FixedModel final : public StageClient {
 public:
  explicit FixedModel(StageOutcome answer) : answer_(std::move(answer)) {}
  StageOutcome complete_with_start_check(const std::string& tag, StagePrompt prompt, const TextCallback&,
                                         const StartCheck& check) override {
    if (auto refused = check()) return *refused;
    tags.push_back(tag);
    prompts.push_back(std::move(prompt));
    return answer_;
  }
  void cancel(const std::string&) override {}
  std::vector<std::string> tags;
  std::vector<StagePrompt> prompts;

 private:
  StageOutcome answer_;
};

TEST(RequestGate, AsAPlainModelAReplyCompletesAndEveryOtherEndFailsOrCancels) {
  using language_model::ModelOutcome;
  const struct {
    StageOutcome answer;
    ModelOutcome expected;
  } cases[] = {
      {StageOutcome::reply("{}"), ModelOutcome::completed("{}")},
      {StageOutcome::reply(""), ModelOutcome::completed("")},
      {StageOutcome::cancelled(), ModelOutcome::cancelled()},
      {StageOutcome::failed("bad reply"), ModelOutcome::failed("bad reply")},
      {StageOutcome::refused("over budget"), ModelOutcome::failed("over budget")},
      {StageOutcome::stopped(StageOutcome::Kind::refused, "no answer in time"),
       ModelOutcome::failed("no answer in time")},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<FixedModel>(c.answer);
    language_model::Model& plain = *model;
    StagePrompt prompt;
    prompt.user = "u";
    prompt.max_tokens = 7;
    prompt.interactive = false;
    EXPECT_EQ(plain.generate("workflow-kinds-0", prompt), c.expected);
    ASSERT_EQ(model->tags, std::vector<std::string>{"workflow-kinds-0"});
    // The prompt reaches the model as given: an analysis's background request stays background work.
    EXPECT_EQ(model->prompts[0].user, "u");
    EXPECT_EQ(model->prompts[0].max_tokens, 7u);
    EXPECT_FALSE(model->prompts[0].interactive);
  }

  // Through a cancelled run's gate, nothing is sent and the plain model answers cancelled.
  auto model = std::make_shared<FixedModel>(StageOutcome::reply("{}"));
  auto gate = make_request_gate(model, std::make_shared<std::atomic<bool>>(true));
  EXPECT_EQ(gate->generate("workflow-check-0", {}), ModelOutcome::cancelled());
  EXPECT_TRUE(model->tags.empty());
}

}  // namespace
}  // namespace corvalune::discover
