// The budgeted stage call: budgets and tags, cancellation before and while a request is out, the run's
// one-request gate, and the client over the real language model bridge with a test clock.

#include "discover/run/model_call.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "discover/run/run_context.h"
#include "discover/words/texts.h"
#include "language_model/bridge.h"
#include "language_model/texts.h"
#include "support/discover_kit.h"
#include "support/scripted_model.h"
#include "support/wait.h"

namespace corvalune::discover {
namespace {

using testing::ScriptedStageModel;

// Stage calls run against a scripted model that records each request and cancel, so a test can
// compare the outcome, the passes counted and what was really sent. A call is first held against
// the run's own state (its pass budget, its cancel flag, a model already marked as stopped) and
// then goes through the one-request gate to the client. The RunContext carries that state from
// call to call, so the order of calls within a test matters. The last tests put the real bridge
// client behind the same gate and script the model at its far end, with a second thread where a
// call has to block.
struct ModelCallFixture {
  ModelCallFixture() {
    // The run id becomes part of each request tag, hence the "discover-17-" in the tests below.
    run.run_id = 17;
    testing::attach(run, model);
  }
  StageOutcome call(std::string_view label, std::optional<nlohmann::json> schema = std::nullopt) {
    // The limit of 256 tokens is fixed here; the overlong-reply test computes its byte limit from
    // the same number.
    return call_model(run, label, "instructions", "user text", 256, 0.1f, std::move(schema));
  }
  RunContext run;
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

TEST(StageCall, BudgetsByLabelClass) {
  struct Case {
    // Passes already counted before the call.
    std::uint32_t passes;
    std::string_view label;
    std::optional<std::string_view> refusal;  // none: the call is made as pass passes + 1
  };
  // Ordinary labels may take pass 36 but not 37; synthesis and answer labels go on to pass 44. So
  // "controller" is accepted at 35 and refused at 36, while "answered" is still accepted at 43.
  // The match is exact about names: "answered-check", "Synthesis" and "synthesi" all count as
  // ordinary.
  const Case cases[] = {
      {35, "controller", std::nullopt},
      {36, "controller", kOrdinaryBudgetText},
      {36, "synthesis", std::nullopt},
      {43, "answered", std::nullopt},
      {44, "answer-atomize", kExtendedBudgetText},
      {44, "controller", kOrdinaryBudgetText},
      {40, "synthesis-support-retry", std::nullopt},
      {40, "synthesis-language-equivalence", std::nullopt},
      {40, "answer-atom-verify", std::nullopt},
      {36, "answered-check", kOrdinaryBudgetText},
      {36, "Synthesis", kOrdinaryBudgetText},
      {36, "synthesi", kOrdinaryBudgetText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " at " + std::to_string(c.passes));
    ModelCallFixture f;
    // A reply is ready even where a refusal is expected, so the empty request list proves that the
    // budget stopped the call and not a missing script.
    f.model->reply(std::string(c.label), "{}");
    f.run.model_passes = c.passes;
    const auto outcome = f.call(c.label);
    if (c.refusal) {
      EXPECT_EQ(outcome, StageOutcome::refused(std::string(*c.refusal)));
      // A refusal for budget costs no pass.
      EXPECT_EQ(f.run.model_passes, c.passes);
      EXPECT_TRUE(f.model->requests().empty());
    } else {
      EXPECT_EQ(outcome, StageOutcome::reply("{}"));
      EXPECT_EQ(f.run.model_passes, c.passes + 1);
      ASSERT_EQ(f.model->requests().size(), 1u);
      EXPECT_EQ(f.model->requests()[0].tag, request_tag(17, c.label, c.passes + 1));
    }
  }
}

TEST(StageCall, TagsAndRequestFields) {
  ModelCallFixture f;
  f.model->reply("controller", "first").reply("verify-evidence-claim", "second");
  EXPECT_EQ(f.call("controller", nlohmann::json{{"type", "object"}}), StageOutcome::reply("first"));
  EXPECT_EQ(f.call("verify-evidence-claim"), StageOutcome::reply("second"));
  const auto requests = f.model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].tag, "discover-17-controller-1");
  // The number at the end counts passes over the whole run, not per label: this label is used for
  // the first time, yet it gets 2.
  EXPECT_EQ(requests[1].tag, "discover-17-verify-evidence-claim-2");
  EXPECT_EQ(requests[0].request.system, "instructions");
  EXPECT_EQ(requests[0].request.user, "user text");
  EXPECT_EQ(requests[0].request.output_schema, nlohmann::json({{"type", "object"}}));
  EXPECT_FALSE(requests[1].request.output_schema.has_value());
  EXPECT_EQ(requests[0].request.max_tokens, 256u);
  EXPECT_FALSE(requests[0].request.stream);
  EXPECT_TRUE(requests[0].request.interactive);
  // A negative id keeps its sign, which gives two hyphens in a row.
  EXPECT_EQ(request_tag(-4, "screen", 2), "discover--4-screen-2");
}

TEST(StageCall, AScriptedStageWithoutAReplyFails) {
  ModelCallFixture f;
  // The last argument lets this reply be used once, so the second call finds none.
  f.model->reply("controller", testing::golden_stage_reply("controller"), 1);
  EXPECT_EQ(f.call("controller").kind, StageOutcome::Kind::reply);
  EXPECT_EQ(f.call("controller"), StageOutcome::failed(std::string(testing::kNoStageReply)));
  EXPECT_EQ(f.model->labels(), (std::vector<std::string>{"controller", "controller"}));
  // The failed call was still sent and took pass 2.
  EXPECT_EQ(f.model->requests()[1].pass, 2u);
}

TEST(StageCall, ClientFailuresPassThroughUnchanged) {
  ModelCallFixture f;
  f.model->add({"qualify-passages", StageOutcome::failed("The model gave an error.")});
  f.model->add({"controller", StageOutcome::refused("The on-device model did not answer in time.")});
  EXPECT_EQ(f.call("qualify-passages"), StageOutcome::failed("The model gave an error."));
  EXPECT_EQ(f.call("controller"), StageOutcome::refused("The on-device model did not answer in time."));
  // Both requests went out, so both count, unlike a refusal for budget.
  EXPECT_EQ(f.run.model_passes, 2u);
}

// A model that stopped answering (no answer in time, its runtime gone), as the client marks the outcome,
// is not asked again: each further call would wait out its limit. Later calls fail at once with the same
// reason and count no pass. The mark decides, not the wording: the same text unmarked (the case above)
// leaves the model asked again.
TEST(StageCall, AModelThatStoppedAnsweringIsNotAskedAgain) {
  using Kind = StageOutcome::Kind;
  for (const auto& down : {StageOutcome::stopped(Kind::refused, "The on-device model did not answer in time."),
                           StageOutcome::stopped(Kind::failed, "The local AI runtime stopped before answering."),
                           StageOutcome::stopped(Kind::failed, "The model changed.")}) {
    ModelCallFixture f;
    f.model->add({"controller", down});
    // A good reply is waiting, so the failure below can only come from the model not being asked.
    f.model->reply("qualify", testing::golden_stage_reply("controller"));
    EXPECT_EQ(f.call("controller"), down);
    // The later outcome is a failure even where the first was a refusal; only the text is carried
    // over.
    EXPECT_EQ(f.call("qualify"), StageOutcome::failed(down.text));
    EXPECT_EQ(f.run.model_passes, 1u);
    EXPECT_EQ(f.model->labels(), std::vector<std::string>{"controller"});
  }
}

// A reply far longer than the stage's token limit allows fails the stage before it is read.
TEST(StageCall, AnOverlongReplyFailsItsStage) {
  ModelCallFixture f;
  f.model->reply("controller", std::string(reply_byte_limit(256) + 1, 'x'));  // the fixture asks for 256 tokens
  // Exactly at the limit is still accepted, one byte more is not. This second call also shows that
  // an overlong reply does not mark the model as stopped.
  f.model->reply("qualify", std::string(reply_byte_limit(256), 'x'));
  EXPECT_EQ(f.call("controller"), StageOutcome::failed(std::string(kOverlongReplyText)));
  EXPECT_EQ(f.call("qualify").kind, StageOutcome::Kind::reply);
}

TEST(StageCall, CancelledBeforeTheRequestCountsAPassAndSendsNothing) {
  ModelCallFixture f;
  f.model->reply("controller", "{}");
  f.run.cancel_flag->store(true);
  EXPECT_EQ(f.call("controller"), StageOutcome::cancelled());
  // The pass is taken although nothing is sent, whereas a refusal for budget or a stopped model
  // takes none.
  EXPECT_EQ(f.run.model_passes, 1u);
  EXPECT_TRUE(f.model->requests().empty());
  EXPECT_TRUE(f.model->cancels().empty());
}

TEST(StageCall, CancelledWhileOutDropsTheReplyAndCancelsTheTag) {
  ModelCallFixture f;
  // The callback runs while the request is out, so the flag rises after the check before sending.
  // The reply that then arrives is usable, yet it must be dropped.
  f.model->add({"controller", StageOutcome::reply("{\"action\":\"answer\"}"),
                [&] { f.run.cancel_flag->store(true); }});
  EXPECT_EQ(f.call("controller"), StageOutcome::cancelled());
  EXPECT_EQ(f.model->cancels(), std::vector<std::string>{"discover-17-controller-1"});
}

TEST(StageCall, TheGateRefusesASecondRequestWhileOneIsOut) {
  ModelCallFixture f;
  StageOutcome nested;
  f.model->add({"controller", StageOutcome::reply("outer"), [&] {
                  // Calls the run's client directly, past call_model and its budget, so the answer
                  // comes from the gate alone.
                  nested = f.run.model_client->complete("discover-17-screen-9", StagePrompt{}, {});
                }});
  EXPECT_EQ(f.call("controller"), StageOutcome::reply("outer"));
  EXPECT_EQ(nested, StageOutcome::refused(std::string(kTwoRequestsText)));
  // Once the first is back, the next may go.
  f.model->reply("screen", "next");
  // The gate has to open again after a reply, or every later stage of the run would be refused.
  EXPECT_EQ(f.call("screen"), StageOutcome::reply("next"));
}

// The client over the bridge, answered by the scripted built-in model.
struct BridgeFixture {
  BridgeFixture() {
    run.run_id = 5;
    // The gate shares the run's cancel flag, so setting the flag is seen there without a further
    // call.
    run.model_client = make_request_gate(make_bridge_client(bridge), run.cancel_flag);
  }
  // Declared before the model, which is built from it; members are initialised in the order they
  // are declared.
  std::shared_ptr<language_model::LanguageModelBridge> bridge =
      std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
  testing::ScriptedModel model{bridge};
  RunContext run;
};

TEST(StageCallBridge, SendsTheTaggedRequestAsConsumerDiscover) {
  BridgeFixture f;
  // The script is keyed by the full tag, pass number included, not by the label alone.
  f.model.add({.stage = "discover-5-controller-1", .text = "{\"ok\":1}"});
  const auto outcome = call_model(f.run, "controller", "system text", "user text", 512, 0.25f, std::nullopt);
  EXPECT_EQ(outcome, StageOutcome::reply("{\"ok\":1}"));
  const auto requests = f.model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id, "discover-5-controller-1");
  EXPECT_EQ(requests[0].consumer, "discover");
  EXPECT_EQ(requests[0].priority, "interactive");
  EXPECT_EQ(requests[0].system, "system text");
  EXPECT_EQ(requests[0].max_tokens, 512u);
  // A call without a schema arrives here as JSON null.
  EXPECT_TRUE(requests[0].output_schema.is_null());
  EXPECT_FALSE(requests[0].stream);
}

TEST(StageCallBridge, AModelErrorIsAFailure) {
  BridgeFixture f;
  f.model.add({.stage = "discover-5-screen", .error = "model crashed"});
  const auto outcome = call_model(f.run, "screen", "s", "u", 64, 0.1f, std::nullopt);
  EXPECT_EQ(outcome.kind, StageOutcome::Kind::failed);
  // A model that answered with an error is still there: the run may ask it again.
  EXPECT_FALSE(outcome.model_stopped);
  EXPECT_FALSE(f.run.model_down);
}

TEST(StageCallBridge, NoAnswerWithinTheLimitIsRefusedAndCancelled) {
  base::ManualClock clock(1'700'000'000'000);
  // Installed before the fixture is built and removed after it is destroyed, so the bridge sees
  // the test clock for its whole life.
  base::ScopedClockOverride override_clock(clock);
  BridgeFixture f;
  f.model.add({.stage = "discover-5-controller", .hang = true});
  // Written by the second thread and read only after join(); until then the atomic flag is the
  // only thing both threads touch to learn that the call has ended.
  StageOutcome outcome;
  std::atomic<bool> done{false};
  std::jthread caller([&] {
    outcome = call_model(f.run, "controller", "s", "u", 64, 0.1f, std::nullopt);
    done = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return f.model.requests().size() == 1; }));
  // The waiter may take its deadline just after the request is seen: move past the limit until it wakes.
  for (int tries = 0; tries < 20 && !done; ++tries) {
    // Each step goes one second past the limit, so one step after the waiter has taken its
    // deadline is enough. Twenty tries of up to 500 ms bound the real wait to about ten seconds.
    clock.advance(f.bridge->timings().generate_limit + std::chrono::seconds(1));
    (void)testing::eventually([&] { return done.load(); }, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(done.load());
  caller.join();
  EXPECT_EQ(outcome, StageOutcome::stopped(StageOutcome::Kind::refused, std::string(language_model::kNoAnswerInTimeText)));
  // The stored reason is what makes later calls of this run fail without asking the model.
  EXPECT_EQ(f.run.model_down, std::optional<std::string>(language_model::kNoAnswerInTimeText));
  bool cancel_sent = false;
  for (const auto& command : f.model.commands()) {
    // The defaults let commands without these members pass as non-matching, and |= keeps a match
    // found earlier.
    cancel_sent |=
        command.value("command", "") == "llm_cancel" && command.value("id", "") == "discover-5-controller-1";
  }
  EXPECT_TRUE(cancel_sent);
}

TEST(StageCallBridge, CancellingTheRunWhileWaitingEndsTheCall) {
  BridgeFixture f;
  f.model.add({.stage = "discover-5-controller", .hang = true});
  // Starts as a reply, so a cancelled outcome can only have come from the call.
  StageOutcome outcome = StageOutcome::reply("not yet");
  std::jthread caller([&] { outcome = call_model(f.run, "controller", "s", "u", 64, 0.1f, std::nullopt); });
  ASSERT_TRUE(testing::eventually([&] { return f.model.requests().size() == 1; }));
  // The cancel command sets the flag and cancels the outstanding tag.
  f.run.cancel_flag->store(true);
  // Both steps are needed: the model never answers, so this cancel ends the wait, and the flag,
  // set first, is already up when the waiter wakes.
  f.run.model_client->cancel("discover-5-controller-1");
  caller.join();
  EXPECT_EQ(outcome, StageOutcome::cancelled());
}

}  // namespace
}  // namespace corvalune::discover
