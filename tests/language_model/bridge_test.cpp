// Model requests through the bridge: what each command does with each provider, the llm_ lines the
// built-in model receives, the waiting side of a generation, and the model events with their records.

#include <gtest/gtest.h>

#include <variant>

#include "base/clock.h"
#include "language_model/events.h"
#include "language_model/bridge_fixture.h"
#include "support/scripted_model.h"

namespace corvalune::language_model::testing {
namespace {

using Kind = ModelOutcome::Kind;

// One row of the validation table: a provider, a request and the exact result expected, including
// the text of a refusal.
struct RequestCase {
  const char* name;
  LocalProvider provider;
  Json request;
  bool register_id;  // a pending request "r1" exists
  Result<void> expected;
};

TEST_F(BridgeFixture, RequestValidationAndRefusals) {
  // The valid base request. The rows change one field of it, so a refusal can only come from that
  // field, the provider or the missing registration.
  const Json generate{{"command", "generate"}, {"id", "r1"}, {"system", "s"}, {"user", "u"}, {"max_tokens", 8}};
  // Takes the base by value, so changing a row's copy leaves `generate` intact for the rows after
  // it.
  const auto with = [&](Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  const auto without = [&](Json base, const char* key) {
    base.erase(key);
    return base;
  };
  const auto off = fail(std::string(kOffText));
  // The rows also fix the order of the checks. An unknown command is named as such even when local
  // AI is off, so the name is checked before the provider. The limit of 4294967296 is one more
  // than an unsigned 32-bit number holds: the built-in model's path accepts it and Ollama's
  // refuses it.
  const std::vector<RequestCase> cases = {
      {"not an object", LocalProvider::built_in, Json::array({"generate"}), false,
       fail(std::string(kMissingCommandNameText))},
      {"command not a string", LocalProvider::built_in, Json{{"command", 3}}, false,
       fail(std::string(kMissingCommandNameText))},
      {"status reads nothing else, even when off", LocalProvider::off, Json{{"command", "status"}, {"id", 4}}, false,
       ok()},
      {"unknown command", LocalProvider::built_in, Json{{"command", "summon"}}, false,
       fail("Unknown local model command: summon")},
      {"unknown command when off", LocalProvider::off, Json{{"command", "summon"}}, false,
       fail("Unknown local model command: summon")},
      {"generate without id", LocalProvider::built_in, without(generate, "id"), false,
       fail("A local model request is missing id.")},
      {"generate not pending", LocalProvider::built_in, generate, false,
       fail(std::string(kCancelledBeforeQueueText))},
      {"generate with a numeric user", LocalProvider::built_in, with(generate, "user", 5), true,
       fail("A local model request is missing user.")},
      {"negative token limit", LocalProvider::built_in, with(generate, "max_tokens", -1), true,
       fail(std::string(kNoTokenLimitText))},
      {"fractional token limit", LocalProvider::built_in, with(generate, "max_tokens", 8.5), true,
       fail(std::string(kNoTokenLimitText))},
      {"2^32 tokens for the built-in model", LocalProvider::built_in,
       with(generate, "max_tokens", 4294967296ull), true, ok()},
      {"2^32 tokens for Ollama", LocalProvider::ollama, with(generate, "max_tokens", 4294967296ull), true,
       fail(std::string(kNoTokenLimitText))},
      {"generate when off", LocalProvider::off, generate, true, off},
      {"preload when off", LocalProvider::off, Json{{"command", "preload"}}, false, off},
      {"pull when off", LocalProvider::off, Json{{"command", "pull"}}, false, off},
      {"release when off", LocalProvider::off, Json{{"command", "release"}}, false, ok()},
      {"workload with Ollama", LocalProvider::ollama, Json{{"command", "workload"}, {"pending", 3}}, false, ok()},
      {"cancel of an unknown id", LocalProvider::ollama, Json{{"command", "cancel"}, {"id", "zz"}}, false, ok()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new bridge, so no provider choice or pending id carries over. The previous
    // one is stopped before `make_bridge` replaces the pointer.
    if (bridge_) bridge_->stop();
    make_bridge();
    connect();
    ASSERT_TRUE(bridge_->set_provider(c.provider));
    // Declared outside the `if` so that the registration still exists when the request is made.
    // Rows without one show the refusal of an id that nobody waits for.
    std::optional<Registration> registration;
    if (c.register_id) registration = *register_pending(*bridge_, "r1", false);
    EXPECT_EQ(bridge_->request(c.request), c.expected);
    bridge_->stop();
  }
}

// No provider is chosen here, so the lines also show that a new bridge starts with the built-in
// model. The whole list is compared, so one extra line, or two in another order, would fail.
TEST_F(BridgeFixture, BuiltInCommandLines) {
  make_bridge();
  connect();
  ASSERT_TRUE(bridge_->request(Json{{"command", "preload"}}));
  ASSERT_TRUE(bridge_->request(Json{{"command", "release"}, {"consumer", "translation"}}));
  // A negative count is sent as 0, so the service never gets the -2.
  ASSERT_TRUE(bridge_->request(Json{{"command", "workload"}, {"consumer", "translation"}, {"pending", -2}}));
  ASSERT_TRUE(bridge_->request(Json{{"command", "pull"}}));
  // Nothing is registered under this id, yet the cancel is still passed on to the service.
  ASSERT_TRUE(bridge_->request(Json{{"command", "cancel"}, {"id", "gone"}}));
  // A generate is refused unless its id is pending, so the registration comes first.
  auto r = register_pending(*bridge_, "g1", false);
  ASSERT_TRUE(r);
  // Covers the lenient fields. "Background" with a capital letter is not the known priority and
  // becomes "interactive", and "yes" is not a boolean and becomes false. The missing consumer
  // becomes "discover" and the missing temperature 0.0, while an explicit null schema is kept.
  ASSERT_TRUE(bridge_->request(Json{{"command", "generate"},
                                    {"id", "g1"},
                                    {"system", "s"},
                                    {"user", "u"},
                                    {"max_tokens", 8},
                                    {"priority", "Background"},
                                    {"output_schema", nullptr},
                                    {"stream", "yes"}}));
  const std::vector<Json> expected = {
      {{"command", "llm_retain"}, {"consumer", "discover"}},
      {{"command", "llm_release"}, {"consumer", "translation"}},
      {{"command", "llm_workload"}, {"consumer", "translation"}, {"pending", 0}},
      {{"command", "llm_download"}},
      {{"command", "llm_cancel"}, {"id", "gone"}},
      {{"command", "llm_generate"},
       {"consumer", "discover"},
       {"id", "g1"},
       {"max_tokens", 8},
       {"output_schema", nullptr},
       {"priority", "interactive"},
       {"stream", false},
       {"system", "s"},
       {"temperature", 0.0},
       {"user", "u"}},
  };
  EXPECT_EQ(sent(), expected);
  // Lines go out with their keys in ascending byte order.
  EXPECT_EQ(sent()[2].dump(), R"({"command":"llm_workload","consumer":"translation","pending":0})");
}

TEST_F(BridgeFixture, GenerationOutcomesThroughTheScriptedModel) {
  // The limit of 300 ms lies well below the 2 s delay of the slow reply, so that request times out
  // while the others answer at once.
  make_bridge(BridgeTimings{.generate_limit = 300ms, .poll_slice = 10ms});
  // `client()` uses the summary consumer for every request in this test, so the last rule would
  // fit them all. The narrower rules are added before it.
  corvalune::testing::ScriptedModel model(bridge_);
  model.add({.stage = "slow-", .text = "late", .delay = 2s})
      .add({.user_prefix = "stream", .text = "one two", .deltas = {"one", " two"}})
      .add({.user_prefix = "busy", .error = "Model busy.", .retryable = true})
      .add({.user_prefix = "broken", .error = "Model broken."})
      .add({.user_prefix = "cancel", .error = "stopped", .retryable = true, .cancelled = true})
      .add({.consumer = std::string(kConsumerSummary), .text = "a summary"});

  std::vector<std::string> pieces;
  const auto collect = [&](const std::string& piece) { pieces.push_back(piece); };
  auto streamed = prompt("stream it", true);
  streamed.temperature = 0.1f;
  EXPECT_EQ(generate(client(), "s1", streamed, collect), ModelOutcome::completed("one two"));
  EXPECT_EQ(pieces, (std::vector<std::string>{"one", " two"}));
  // Without streaming the pieces never reach the callback; the result still carries the whole text.
  pieces.clear();
  EXPECT_EQ(generate(client(), "s2", prompt("stream it"), collect), ModelOutcome::completed("one two"));
  EXPECT_TRUE(pieces.empty());
  // 0.1f has no exact binary form; widened to a double it reads 0.10000000149011612. The exact
  // comparison shows that the value is passed on without rounding.
  EXPECT_EQ(model.requests()[0].temperature.get<double>(), 0.10000000149011612);
  EXPECT_EQ(model.requests()[0].priority, "interactive");

  // The three errors separate the outcomes: a retryable one becomes unavailable, one that is not
  // becomes failed, and the cancelled mark wins even though that error is retryable too.
  EXPECT_EQ(generate(client(), "e1", prompt("busy")), ModelOutcome::unavailable("Model busy."));
  EXPECT_EQ(generate(client(), "e2", prompt("broken")), ModelOutcome::failed("Model broken."));
  EXPECT_EQ(generate(client(), "e3", prompt("cancel")), ModelOutcome::cancelled());
  // The client's background flag is what sets the priority of the request, as the next check
  // shows.
  EXPECT_EQ(generate(client(kConsumerSummary, true), "b1", prompt("x")), ModelOutcome::completed("a summary"));
  EXPECT_EQ(model.requests().back().priority, "background");

  // The time limit: the caller gets a failure, the request is cancelled on the model, and the late reply
  // is dropped.
  EXPECT_EQ(generate(client(), "slow-1", prompt("x")), ModelOutcome::failed(std::string(kNoAnswerInTimeText)));
  EXPECT_EQ(model.commands().back(), (Json{{"command", "llm_cancel"}, {"id", "slow-1"}}));
  // With the entry gone, the reply that is due after 2 s finds no one to deliver to.
  EXPECT_FALSE(bridge_->pending().lookup("slow-1"));
}

// A caller that hands its request id to cancellers inside the claim loses no cancel: one sent right then
// ends a request the model would never answer; a refused claim submits nothing.
TEST_F(BridgeFixture, ACancelFromTheClaimOnEndsTheRequest) {
  make_bridge();
  corvalune::testing::ScriptedModel model(bridge_);
  model.add({.user_prefix = "wait", .hang = true});
  // Builds the claim callback. The id is captured by value because the returned closure outlives
  // this call's parameter.
  const auto cancel_on_claim = [&](const std::string& id) {
    return [this, id] {
      (void)bridge_->request(Json{{"command", "cancel"}, {"id", id}});
      return true;
    };
  };
  // The claim runs once the id is pending, so its cancel finds the request. The generate that
  // would follow is then no longer pending and is not sent, which is why the model's request list
  // stays empty below.
  EXPECT_EQ(generate(client(), "c1", prompt("wait"), {}, cancel_on_claim("c1")), ModelOutcome::cancelled());
  // The claim returns false here, and the caller gets the same outcome as for a cancel.
  EXPECT_EQ(generate(client(), "c2", prompt("wait"), {}, [] { return false; }), ModelOutcome::cancelled());
  EXPECT_TRUE(model.requests().empty());
  EXPECT_FALSE(bridge_->pending().lookup("c1"));
  EXPECT_FALSE(bridge_->pending().lookup("c2"));
}

TEST_F(BridgeFixture, SameIdTwiceAndLocalAiOff) {
  make_bridge();
  corvalune::testing::ScriptedModel model(bridge_);
  model.add({.user_prefix = "wait", .hang = true});
  Running first(client(), "dup", prompt("wait"));
  // Waits until the first request has reached the model; otherwise the second could register the
  // id first and the roles would be swapped.
  ASSERT_TRUE(eventually([&] { return model.requests().size() == 1; }));
  EXPECT_EQ(generate(client(), "dup", prompt("wait")),
            ModelOutcome::failed("A local model request with id dup is already active."));
  // The refused duplicate must not touch the entry of the first request. It is still waiting, and
  // the cancel that follows still reaches it under the shared id.
  EXPECT_FALSE(first.done());
  bridge_->cancel_request("dup");
  EXPECT_EQ(first.outcome(), ModelOutcome::cancelled());

  // Off: the waiting caller gets the refusal at once instead of waiting out the limit.
  ASSERT_TRUE(bridge_->set_provider(LocalProvider::off));
  EXPECT_EQ(generate(client(), "o1", prompt()), ModelOutcome::unavailable(std::string(kOffText)));
  EXPECT_FALSE(bridge_->pending().lookup("o1"));
}

TEST_F(BridgeFixture, CapturServiceMissingOrFailing) {
  // No link is installed for the first request, which is the state before the capture service
  // runs. The caller gets unavailable, not failed.
  make_bridge();
  EXPECT_EQ(generate(client(), "n1", prompt()),
            ModelOutcome::unavailable(std::string(kCaptureServiceNotRunningText)));
  connect("The capture service exited with status 3.");
  // The link's error text reaches the caller unchanged, and the entry is removed although no reply
  // will ever come.
  EXPECT_EQ(generate(client(), "n2", prompt()), ModelOutcome::unavailable("The capture service exited with status 3."));
  EXPECT_FALSE(bridge_->pending().lookup("n2"));
}

TEST_F(BridgeFixture, FailAllPendingEndsEveryWaiterAndMarksTheStatus) {
  make_bridge();
  corvalune::testing::ScriptedModel model(bridge_);
  // A rule without any selector, so both requests hang and only `fail_all_pending` can end them
  // within the test.
  model.add({.hang = true});
  Running a(client(), "a", prompt());
  Running b(client(), "b", prompt());
  // Both must be pending before the call, since a request registered later would not be ended by
  // it.
  ASSERT_TRUE(eventually([&] { return model.requests().size() == 2; }));
  // Sets availability and progress first, so the checks below can tell what the failure changes:
  // the text and availability do, the progress of 1.0 stays.
  bridge_->handle_event(Json{{"event", "llm_status"}, {"available", true}, {"progress", 1.0}, {"text", "Ready."}});
  bridge_->fail_all_pending("Gone.");
  EXPECT_EQ(a.outcome(), ModelOutcome::unavailable("Gone."));
  EXPECT_EQ(b.outcome(), ModelOutcome::unavailable("Gone."));
  ASSERT_TRUE(eventually([&] { return bridge_->status().text == "Gone."; }));
  const auto status = bridge_->status();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.progress, 1.0);
  EXPECT_EQ(status.provider, "built_in");
}

// Whether a model can still come is decided only by the status that answers a request to hold it.
TEST_F(BridgeFixture, AModelThatCannotComeIsKnownFromTheAnswerToHoldingIt) {
  const Json nothing{{"event", "llm_status"}, {"available", false}, {"loading", false}, {"text", "No model here."}};
  const Json loading{{"event", "llm_status"}, {"loading", true}};
  const Json download{{"event", "llm_status"}, {"download_required", true}};
  struct Case {
    const char* name;
    // Steps run in order, so a row can put a status before, after or without a preload.
    std::vector<std::variant<bool, Json>> steps;  // true: a preload is asked; a Json: a status arrives
    bool cannot_come;
  };
  // The same status gives both answers: alone it proves nothing, after a preload it means that no
  // model can come. A later status with `loading` takes that back, while a repeat of the same
  // status does not.
  const std::vector<Case> cases{
      {"a status nobody asked for", {nothing}, false},
      {"the answer to holding it", {true, nothing}, true},
      {"a load begins", {true, loading}, false},
      {"a download is needed", {true, download}, false},
      {"a later status that loads it", {true, nothing, loading}, false},
      {"a later unasked status keeps it", {true, nothing, nothing}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (bridge_) bridge_->stop();
    make_bridge();
    connect();
    for (const auto& step : c.steps) {
      if (std::holds_alternative<bool>(step)) {
        ASSERT_TRUE(bridge_->request(Json{{"command", "preload"}, {"consumer", "discover"}}));
      } else {
        bridge_->handle_event(std::get<Json>(step));
      }
    }
    EXPECT_EQ(bridge_->status().cannot_come, c.cannot_come);
  }
  // Choosing the provider again starts from a fresh record.
  ASSERT_TRUE(bridge_->set_provider(LocalProvider::built_in));
  EXPECT_FALSE(bridge_->status().cannot_come);
}

TEST_F(BridgeFixture, BuiltInStatusEvents) {
  make_bridge();
  EXPECT_TRUE(bridge_->handle_event(
      Json{{"event", "llm_status"}, {"available", true}, {"progress", 0.5}, {"text", "Ready."}, {"extra", 1}}));
  // Leaves out the progress and sends an empty text, so the values of the first event must survive
  // while `loading` is taken over.
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_status"}, {"loading", true}, {"text", ""}}));
  auto status = bridge_->status();
  EXPECT_EQ(status.text, "Ready.");  // an empty text keeps the previous one
  EXPECT_EQ(status.progress, 0.5);   // so does a missing progress
  EXPECT_TRUE(status.loading);
  EXPECT_TRUE(status.built_in_supported);
  EXPECT_EQ(status.model, kBuiltInModelId);

  // With Ollama selected the event is still a model event, but changes nothing.
  ASSERT_TRUE(bridge_->set_provider(LocalProvider::ollama));
  // The whole status is kept for comparison, so a change to any compared field by the built-in
  // event would show.
  const auto before = bridge_->status();
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_status"}, {"available", true}, {"text", "Built-in."}}));
  EXPECT_EQ(bridge_->status(), before);

  // The return value tells whether the event was a model event. Another event name, a name that is
  // not a string and a message that is not an object all give false, without throwing.
  EXPECT_FALSE(bridge_->handle_event(Json{{"event", "state"}, {"text", "x"}}));
  EXPECT_FALSE(bridge_->handle_event(Json{{"event", 7}}));
  EXPECT_FALSE(bridge_->handle_event(Json::array()));
}

TEST_F(BridgeFixture, ResultWithoutTextAndLateEvents) {
  make_bridge();
  connect();
  Running r(client(), "q1", prompt());
  // The written line shows that the request is registered; a result sent earlier might find nobody
  // waiting and be dropped.
  ASSERT_TRUE(eventually([&] { return sent().size() == 1; }));
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_result"}, {"id", "q1"}}));
  // A result without text is a completed generation with an empty answer, not a failure.
  EXPECT_EQ(r.outcome(), ModelOutcome::completed(""));
  // Late events for a request nobody waits for change nothing; only an error still leaves its record.
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_delta"}, {"id", "q1"}, {"text", "x"}}));
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_error"}, {"id", "q1"}, {"text", "late"}}));
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(BridgeFixture, FailureAndCancellationRecords) {
  make_bridge();
  // The two-byte "é" sits at character 4096, so a limit of 4096 characters keeps it whole, while a
  // cut at 4096 bytes would split it. The 904 letters after it are dropped.
  const std::string long_error = std::string(4095, 'e') + "é" + std::string(904, 'x');  // 5000 characters
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_error"}, {"id", "f1"}, {"text", long_error}, {"retryable", true}}));
  // The event's "cancelled" field makes a cancellation, whatever its text; the sentence alone is a failure.
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_error"}, {"id", "c1"}, {"text", "stopped"}, {"cancelled", true}}));
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_error"}, {"id", "s1"}, {"text", kCancelledEventText}}));
  ASSERT_TRUE(bridge_->set_provider(LocalProvider::ollama));
  // The model is named when the event arrives: the same bridge labels the first error with the
  // built-in id and the next one with "ollama:llama3".
  ASSERT_TRUE(bridge_->set_ollama_model("llama3"));
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_error"}, {"id", "f2"}, {"text", "x"}}));
  // Muting drops both the record and the diagnostic, so "f3" appears in neither list below.
  bridge_->set_diagnostics_muted(true);
  EXPECT_TRUE(bridge_->handle_event(Json{{"event", "llm_error"}, {"id", "f3"}, {"text", "y"}}));

  const auto all = records();
  // Five errors arrived and one was muted. None of the ids was registered, so records do not
  // depend on somebody waiting.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["kind"], "model_generation_failed");
  EXPECT_EQ(all[0]["requestId"], "f1");
  EXPECT_EQ(all[0]["model"], "builtin:gemma-4-e4b-it-mlx-4bit");
  EXPECT_EQ(all[0]["retryable"], true);
  EXPECT_EQ(all[0]["error"], std::string(4095, 'e') + "é");
  // The ordered type keeps keys as inserted, so the dump fixes their order too. A cancellation
  // carries no model, error or retryable field.
  EXPECT_EQ(all[1].dump(), R"({"kind":"model_generation_cancelled","requestId":"c1"})");
  EXPECT_EQ(all[2]["kind"], "model_generation_failed");
  EXPECT_EQ(all[2]["requestId"], "s1");
  EXPECT_EQ(all[3]["model"], "ollama:llama3");
  EXPECT_EQ(all[3]["retryable"], false);
  // Three, not four: the failures "f1", "s1" and "f2" are counted, while the cancellation "c1"
  // leaves only its record.
  EXPECT_EQ(diagnostics(),
            (std::vector<Diagnostic>{{1, 7, std::nullopt}, {1, 7, std::nullopt}, {1, 7, std::nullopt}}));
}

TEST_F(BridgeFixture, DownloadTimerCountsOneDurationFromTheFirstDownloadStatus) {
  // Replaces the clock before the bridge is made, so the durations depend only on `advance` and no
  // real time passes.
  base::ManualClock clock(0);
  base::ScopedClockOverride use(clock);
  make_bridge();
  const Json downloading{{"event", "llm_status"}, {"loading", true}, {"download_required", true}};
  bridge_->handle_event(downloading);
  clock.advance(40s);
  // A repeated status must not restart the timer: the duration is 40 s + 30 s = 70 s, not the 30 s
  // since this event.
  bridge_->handle_event(downloading);
  clock.advance(30s);
  bridge_->handle_event(Json{{"event", "llm_status"}, {"available", true}, {"download_required", false}});
  // A download given up (still required, no longer loading) is not counted.
  bridge_->handle_event(downloading);
  bridge_->handle_event(Json{{"event", "llm_status"}, {"loading", false}, {"download_required", true}});
  clock.advance(1000s);
  bridge_->handle_event(Json{{"event", "llm_status"}, {"available", true}});
  // One entry for the 70 s download. The second download was given up, so the 1000 s before the
  // model became available add nothing.
  EXPECT_EQ(diagnostics(), (std::vector<Diagnostic>{{11, 6, 2}}));
}

}  // namespace
}  // namespace corvalune::language_model::testing
