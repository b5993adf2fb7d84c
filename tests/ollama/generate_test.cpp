// Streamed generation against the scripted server: the chat body, the events, cancellation, the budget and
// every way a reply can fail.

#include "language_model/ollama/generate.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/ollama_fixture.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace ollama = language_model::ollama;
using language_model::GenerateJob;
using nlohmann::json;

// Runs ollama::generate against a scripted loopback server and checks what reaches a
// RecordingSink: fragments as llm_delta events, then a result, an error or a cancellation. A test
// scripts the reply for /api/chat, or leaves the server's own answer in place, passes a job from
// job_for with the fixture's options, and reads back the sink's events and the requests the server
// recorded. Held replies park the server at a chosen point so that a cancel or the time budget
// strikes exactly there. Tests that generate more than once use a separate sink per run, since the
// event counts would otherwise mix. The job's texts and numbers reappear literally in the expected
// request body, so they change together.
GenerateJob job_for(std::string model = "llama3") {
  GenerateJob job;
  job.consumer = "summary";
  job.id = "summary-final-1";
  job.system = "You write meeting summaries.";
  job.user = "Summarise: we agreed to ship on Friday.";
  job.model = std::move(model);
  job.max_tokens = 512;
  // A float on purpose of the field's type: widened to double for JSON, 0.1F prints as
  // 0.10000000149011612, which is the number the body check expects.
  job.temperature = 0.1F;
  return job;
}

// gtest builds a new fixture object for each test, so scripts, changed options and recorded events
// do not carry over from one test to the next.
class GenerateTest : public OllamaTest {
 protected:
  GenerateTest() {
    // Registered with its tag while job_for asks for plain llama3. A name that is not registered,
    // such as mistral further down, gets a 404 from the server.
    server.add_model("llama3:latest");
    // Short beside the 300 ms budget that a later test sets: 15 slices of 20 ms fit into it.
    options.limits.stream_slice = std::chrono::milliseconds(20);
  }

  // The one error event of a generation that ended with an error.
  json only_error() const {
    const auto errors = sink.events("llm_error");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns json.
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_THAT(sink.events("llm_result"), IsEmpty());
    // With no event, the null json keeps the caller going: looking up a key in it gives null, so
    // the caller's comparisons fail instead of an empty vector being indexed.
    return errors.empty() ? json() : errors[0];
  }

  RecordingSink sink;
};

TEST_F(GenerateTest, StreamsFragmentsThenTheWholeReply) {
  ScriptedOllama::Match match;
  match.path = "/api/chat";
  match.system = "You write meeting summaries.";
  match.prompt_prefix = "Summarise:";
  server.script(match, ScriptedOllama::chat_reply({"Ship ", "on ", "Friday."}));

  ollama::generate(sink, job_for(), options);

  const auto events = sink.events();
  // Three fragments give three deltas, and the joined text is the fourth event. This has to be
  // fatal because the indexes below reach up to 3.
  ASSERT_EQ(events.size(), 4u);
  // Comparing the dumped event also catches an extra or renamed key, which a check of single
  // fields would let through.
  EXPECT_EQ(events[0].dump(), R"({"event":"llm_delta","id":"summary-final-1","text":"Ship "})");
  EXPECT_EQ(events[2]["text"], "Friday.");
  EXPECT_EQ(events[3].dump(), R"({"event":"llm_result","id":"summary-final-1","text":"Ship on Friday."})");

  const auto chats = server.requests("/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  // The body is compared as raw text, so the order of the keys and the way numbers are written are
  // pinned too, not just the values.
  EXPECT_EQ(
      chats[0].body,
      R"({"model":"llama3","messages":[{"role":"system","content":"You write meeting summaries."},)"
      R"({"role":"user","content":"Summarise: we agreed to ship on Friday."}],"stream":true,"think":false,)"
      R"("keep_alive":"30m","options":{"num_ctx":8192,"num_predict":512,"seed":0,)"
      R"("temperature":0.10000000149011612}})");
}

TEST_F(GenerateTest, AnOutputSchemaMustBeAnObjectOrABoolean) {
  auto job = job_for();
  job.output_schema = json(true);
  ollama::generate(sink, job, options);
  // The allowed half of the rule: a boolean schema goes out unchanged as "format". The count of 1
  // taken here is the baseline for the refusal below.
  ASSERT_EQ(server.requests("/api/chat").size(), 1u);
  EXPECT_EQ(server.requests("/api/chat")[0].json["format"], json(true));
  EXPECT_EQ(sink.events("llm_result").size(), 1u);

  // A second sink, because the first already holds a result and this run must show nothing but its
  // error.
  RecordingSink refused;
  job.output_schema = json("a schema");
  ollama::generate(refused, job, options);
  const auto errors = refused.events("llm_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"],
            "The local structured-output schema is invalid: invalid type: string, expected a JSON object or "
            "a boolean");
  EXPECT_EQ(errors[0]["retryable"], false);
  EXPECT_EQ(server.requests("/api/chat").size(), 1u);  // nothing more sent
}

TEST_F(GenerateTest, ACancelledRequestSendsNothing) {
  auto job = job_for();
  // Set before the call, so the job is already cancelled when generate first sees it. requests()
  // is read without a path below, so a request to another endpoint would fail the test as well.
  job.cancelled->store(true);
  ollama::generate(sink, job, options);
  // A cancellation has its own list in the sink and is not an event, which is why events() stays
  // empty.
  EXPECT_THAT(sink.cancelled(), ElementsAre("summary-final-1"));
  EXPECT_THAT(sink.events(), IsEmpty());
  EXPECT_THAT(server.requests(), IsEmpty());
}

// Cancels from another thread once `ready` holds; the generation must end as cancelled, with no result or
// error, and the server must see the connection close.
void cancel_while_running(ScriptedOllama& server, RecordingSink& sink, const ollama::Options& options,
                          const std::function<bool()>& ready) {
  auto job = job_for();
  // The thread uses job, sink and options by reference, so it must be joined before this function
  // returns.
  std::thread running([&] { ollama::generate(sink, job, options); });
  // Not an ASSERT: returning early here would destroy a std::thread that is still joinable, which
  // ends the whole process through std::terminate.
  EXPECT_TRUE(eventually(ready));
  job.cancelled->store(true);
  running.join();
  // Read only after the join, when the generation can add nothing more.
  EXPECT_THAT(sink.cancelled(), ElementsAre("summary-final-1"));
  EXPECT_THAT(sink.events("llm_result"), IsEmpty());
  EXPECT_THAT(sink.events("llm_error"), IsEmpty());
  // Polled, since the server may notice the closed connection only after generate has returned.
  EXPECT_TRUE(eventually([&] {
    const auto chats = server.requests("/api/chat");
    return chats.size() == 1 && chats[0].client_left;
  }));
}

TEST_F(GenerateTest, CancellingWhileFragmentsStreamClosesTheConnection) {
  auto reply = ScriptedOllama::chat_reply({"First ", "never sent"});
  // Inserted at index 1, so the steps run "First ", then a hold that sends no line, then "never
  // sent".
  reply.steps.insert(reply.steps.begin() + 1, ScriptedOllama::Step{.hold = true, .has_line = false});
  server.script({.path = "/api/chat"}, reply);
  // One delta shows that the first fragment has arrived and that the server stands at the hold, so
  // the cancel falls in the middle of the stream.
  cancel_while_running(server, sink, options, [&] { return sink.events("llm_delta").size() == 1; });
  EXPECT_EQ(sink.events("llm_delta")[0]["text"], "First ");
}

TEST_F(GenerateTest, CancellingBeforeTheReplyBeginsClosesTheConnection) {
  server.script({.path = "/api/chat"}, {.hold_head = true});
  // No head is sent, so no delta can serve as the signal. The recorded request shows instead that
  // generate is waiting for its reply.
  cancel_while_running(server, sink, options, [&] { return server.requests("/api/chat").size() == 1; });
}

TEST_F(GenerateTest, TheBudgetEndsAReplyThatDoesNotBeginOrDoesNotFinish) {
  // One budget serves both halves, but the error text depends on how far the reply got: "did not
  // start" without a head, "did not answer" once a fragment has streamed.
  options.limits.generation = std::chrono::milliseconds(300);
  server.script({.path = "/api/chat"}, {.hold_head = true}, 1);
  ollama::generate(sink, job_for(), options);
  auto error = only_error();
  EXPECT_EQ(error["text"], "The on-device model did not start in time.");
  EXPECT_EQ(error["retryable"], false);

  RecordingSink streaming;
  auto reply = ScriptedOllama::chat_reply({"Partial "});
  reply.steps.insert(reply.steps.begin() + 1, ScriptedOllama::Step{.hold = true, .has_line = false});
  server.script({.path = "/api/chat"}, reply, 1);
  ollama::generate(streaming, job_for(), options);
  // The fragment that came before the budget ran out stays delivered; the error follows it.
  EXPECT_EQ(streaming.events("llm_delta").size(), 1u);
  const auto errors = streaming.events("llm_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "The on-device model did not answer in time.");
  EXPECT_EQ(errors[0]["retryable"], false);
  EXPECT_TRUE(eventually([&] { return server.requests("/api/chat").back().client_left; }));
  server.release();
}

TEST_F(GenerateTest, RepliesThatFailMidwayEndWithTheirError) {
  struct Case {
    std::string name;
    ScriptedOllama::Reply reply;
    std::string text;  // a prefix of the error text
    // Fragments passed on before the failure. They are not taken back, so a failed reply can leave
    // deltas without a result.
    std::size_t deltas;
  };
  // The false leaves out the final record, and truncate also cuts the connection, so this row must
  // give the transport's error and not "ended before it completed".
  auto truncated = ScriptedOllama::chat_reply({"Half "}, false);
  truncated.truncate = true;
  const std::vector<Case> cases = {
      {"no final record", ScriptedOllama::chat_reply({"Half ", "a reply"}, false),
       "The Ollama response ended before it completed.", 2},
      {"connection dropped inside the chunked body", truncated, "The Ollama response failed: ", 1},
      {"an error line", ScriptedOllama::stream_reply({json{{"error", "the runner crashed"}}}),
       "The Ollama response failed: the runner crashed", 0},
      {"a line that is not JSON", ScriptedOllama::stream_reply({json("<html>")}),
       "The Ollama response failed: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per row, so that a script from an earlier row cannot answer. The options then have
    // to be pointed at its address before generating.
    ScriptedOllama fresh;
    fresh.add_model("llama3");
    options.base_url = fresh.base_url();
    fresh.script({.path = "/api/chat"}, c.reply);
    RecordingSink one;
    ollama::generate(one, job_for(), options);
    EXPECT_EQ(one.events("llm_delta").size(), c.deltas);
    const auto errors = one.events("llm_error");
    ASSERT_EQ(errors.size(), 1u);
    // Only a prefix is compared because the rest of some texts is the wording of the JSON parser
    // or of the transport.
    EXPECT_THAT(errors[0]["text"].get<std::string>(), StartsWith(c.text));
    EXPECT_EQ(errors[0]["retryable"], false);
    EXPECT_THAT(one.events("llm_result"), IsEmpty());
  }
}

TEST_F(GenerateTest, FailuresToStartAreRetryableWhenOllamaOrTheConnectionIsAtFault) {
  // The server does not know the model: its error names it.
  ollama::generate(sink, job_for("mistral"), options);
  auto error = only_error();
  EXPECT_EQ(error["text"],
            "Ollama could not start generation: HTTP 404 Not Found: model 'mistral' not found, try pulling "
            "it first");
  EXPECT_EQ(error["retryable"], true);

  RecordingSink refused;
  // Comes after the first half, which needs the server to answer with its 404.
  stop_listening();
  ollama::generate(refused, job_for(), options);
  const auto errors = refused.events("llm_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0]["text"].get<std::string>(), StartsWith("Ollama could not start generation: "));
  // Without its first letter the word matches both "Connect" and "connect", so the check does not
  // hang on the transport's capitals.
  EXPECT_THAT(errors[0]["text"].get<std::string>(), HasSubstr("onnect"));
  EXPECT_EQ(errors[0]["retryable"], true);
}

TEST_F(GenerateTest, AServerErrorIsNotRetryableWhateverItsWordsSay) {
  server.script({.path = "/api/chat"},
                ScriptedOllama::error_reply(500, "could not connect: model file missing"));
  ollama::generate(sink, job_for(), options);
  auto error = only_error();
  EXPECT_EQ(
      error["text"],
      "Ollama could not start generation: HTTP 500 Internal Server Error: could not connect: model file "
      "missing");
  EXPECT_EQ(error["retryable"], false);
}

}  // namespace
}  // namespace corvalune::testing
