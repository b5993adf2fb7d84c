// An Ollama server that answers without end or with too much: each request stops reading at its cap with
// an error that names the cap, and answers as large as a real server's still work.

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "language_model/ollama/generate.h"
#include "language_model/ollama/inspect.h"
#include "language_model/ollama/pull.h"
#include "ollama/ollama_fixture.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using ::testing::SizeIs;
using ::testing::StartsWith;
namespace ollama = language_model::ollama;
using language_model::PullJob;
using language_model::RuntimeState;
using nlohmann::json;
using namespace std::chrono_literals;

// What the sockets between the two ends may still hold when the client stops reading.
constexpr std::size_t kSocketSlack = 32 * 1024 * 1024;

// Runs inspection, warm-up, unload, pull and generation against replies that never end or are too
// large, and checks both ends: the text that the client reports, and that the server saw it leave
// soon after the cap. The helpers here build the replies, either one unending body or a stream of
// lines, and expect_cut() reads the server's record of the newest request to a path, so it has to
// follow the operation it judges. Table cases start a server of their own and point the shared
// options at it. Other tests hold the opposite side: a long model list, a reply of exactly the cap
// and a download of endless short lines must not be cut.
ScriptedOllama::Reply endless(std::string start, std::string repeated, int status = 200) {
  ScriptedOllama::Reply reply;
  reply.status = status;
  reply.body = std::move(start);
  reply.endless = std::move(repeated);
  return reply;
}

// Sends the steps first and then `repeated` for as long as the client reads. Without a newline in
// `repeated` the stream becomes one line that never ends, and with one it becomes a flood of
// complete lines. An error status turns either into a refusal.
ScriptedOllama::Reply endless_stream(std::vector<ScriptedOllama::Step> steps, std::string repeated,
                                     int status = 200) {
  ScriptedOllama::Reply reply;
  reply.status = status;
  reply.content_type = "application/x-ndjson";
  reply.streamed = true;
  reply.steps = std::move(steps);
  reply.endless = std::move(repeated);
  return reply;
}

// One fragment of a chat answer. Since done is false, the client has to go on reading, and empty
// content gives a valid line that carries no reply text.
std::string chat_line(const std::string& content) {
  return json{{"message", {{"role", "assistant"}, {"content", content}}}, {"done", false}}.dump() + "\n";
}

// The base constructor has already set the address and the executable path, so only the limits
// change here. The table tests record into a sink of their own and leave the shared one to tests
// that run a single server.
class ReplyCapsTest : public OllamaTest {
 protected:
  ReplyCapsTest() {
    options.limits.stream_slice = 20ms;
    // Only so that a client without caps gives up at last; a capped one stops long before.
    options.limits.inspection = 60s;
    options.limits.warm_up = 120s;
    options.limits.pull = 120s;
    options.limits.generation = 120s;
  }

  // The client left the last request to `path` soon after it had read `cap` bytes.
  static void expect_cut(const ScriptedOllama& server, const std::string& path, std::size_t cap) {
    // The server notices the lost connection on its own side, after the client has returned, so
    // its record is waited for. A failed ASSERT leaves only this function, which keeps back()
    // below from running on an empty list, and the calling test carries on.
    ASSERT_TRUE(eventually(
        [&] {
          const auto requests = server.requests(path);
          return !requests.empty() && requests.back().finished;
        },
        60s));
    const auto request = server.requests(path).back();
    // client_left tells a cut from a reply that ended by itself. body_bytes is what the server
    // sent, not what the client read, so the bound allows for bytes still held in socket buffers.
    EXPECT_TRUE(request.client_left) << path;
    EXPECT_LT(request.body_bytes, cap + kSocketSlack) << path;
  }

  RecordingSink sink;
};

TEST_F(ReplyCapsTest, EachInspectionRequestStopsAtItsCap) {
  const std::string too_large =
      fmt::format("the reply is larger than {} bytes", ollama::kInspectionReplyBytes);
  // The trailing comma lets the entry repeat as a list that stays valid JSON so far and is never
  // closed, so size alone has to stop it.
  const std::string installed_entry = R"({"name":"llama3:latest"},)";
  struct Case {
    std::string name;
    std::string path;
    ScriptedOllama::Reply reply;
    RuntimeState state;
    std::string text;
  };
  // The same overflow means different things by endpoint. At /api/version it shows that another
  // service holds the address, at /api/tags and /api/show it is an error that names the cap, and
  // at /api/ps it is ignored and the model merely counts as not loaded. The list of cap + 1 spaces
  // is the smallest reply that is too large.
  const std::vector<Case> cases = {
      {"a version without end is not Ollama", "/api/version", endless(R"({"version":")", "0."),
       RuntimeState::endpoint_conflict,
       "Another service is using Ollama's local address. Stop it before using local AI features."},
      {"a model list without end", "/api/tags", endless(R"({"models":[)", installed_entry),
       RuntimeState::running, "Read Ollama models: " + too_large},
      {"a model list one byte over the cap, with its length", "/api/tags",
       ScriptedOllama::text_reply(200, "application/json",
                                  std::string(ollama::kInspectionReplyBytes + 1, ' ')),
       RuntimeState::running, "Read Ollama models: " + too_large},
      {"a model description without end", "/api/show", endless(R"({"license":")", "words "),
       RuntimeState::running, "Inspect Ollama model llama3: read Ollama response: " + too_large},
      {"a loaded-model list without end only means not loaded", "/api/ps",
       endless(R"({"models":[)", installed_entry), RuntimeState::running,
       "llama3 is installed and will load when needed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOllama fresh;
    options.base_url = fresh.base_url();
    fresh.add_model("llama3:latest");
    fresh.script({.path = c.path}, c.reply);
    ::testing::internal::CaptureStderr();
    const auto status = ollama::inspect("llama3", options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.runtime_state, c.state);
    EXPECT_EQ(status.text, c.text);
    // A conflict ends the inspection at its first request. The size is written to stderr only,
    // because the status text tells the user about the other service.
    if (c.path == "/api/version") {
      EXPECT_EQ(err, "[corvalune] Ollama address answered /api/version with too much: " + too_large + "\n");
      EXPECT_THAT(fresh.requests(), SizeIs(1));
    }
    // The reply one byte over the cap is finite, so the server may have sent all of it before the
    // client left, and there is no cut to look for.
    if (!c.reply.endless.empty()) expect_cut(fresh, c.path, ollama::kInspectionReplyBytes);
  }
}

// Guards against a cap set too low for real use. The index is part of each name, as in
// family-23/model-123:q4_K_M for 123, so no two are equal, and with llama3 the list must come back
// as 5001 entries.
TEST_F(ReplyCapsTest, TheModelListOfAUserWithManyModelsIsRead) {
  for (int i = 0; i < 5000; ++i) server.add_model(fmt::format("family-{}/model-{}:q4_K_M", i % 50, i));
  server.add_model("llama3:latest");
  const auto status = ollama::inspect("llama3", options);
  EXPECT_EQ(status.text, "llama3 is installed and will load when needed.");
  EXPECT_THAT(status.installed_models, SizeIs(5001));
}

TEST_F(ReplyCapsTest, WarmUpAndUnloadStopAtTheirCap) {
  server.add_model("llama3:latest");
  // Opens a JSON string that is never closed, so the body cannot be parsed at any length. The
  // warm-up needs the body and fails, while the unload further down gets the same reply and
  // succeeds.
  const auto warm_up = endless(R"({"model":"llama3","response":")", "x");
  server.script({.path = "/api/generate"}, warm_up, 1);
  ollama::load_model(sink, "llama3", false, options);
  ASSERT_THAT(sink.stored(), SizeIs(1));
  EXPECT_EQ(sink.stored()[0].second.text,
            fmt::format("Load Ollama model llama3: read Ollama response: the reply is larger than {} bytes",
                        ollama::kLoadReplyBytes));
  expect_cut(server, "/api/generate", ollama::kLoadReplyBytes);

  // Only the unload's status counts.
  server.script({.path = "/api/generate"}, warm_up, 1);
  EXPECT_TRUE(ollama::unload_model("llama3", options));
  // Both operations use this path. expect_cut() takes the newest request, which is now the
  // unload's.
  expect_cut(server, "/api/generate", ollama::kLoadReplyBytes);
}

TEST_F(ReplyCapsTest, APullStopsAtALineWithoutEndOrARefusalWithoutEnd) {
  const std::string too_long = fmt::format("a reply line is longer than {} bytes", ollama::kStreamLineBytes);
  struct Case {
    std::string name;
    ScriptedOllama::Reply reply;
    std::string text;
    std::size_t cap;
  };
  // The first two replies run into the line cap, one after a good progress line and one as a
  // refusal. In the third each line is only 10 bytes, so the line cap never applies and the
  // reading for a reason stops at its own 64 KiB. Its text goes on with more repeats, hence
  // StartsWith below.
  const std::vector<Case> cases = {
      {"a progress line without end",
       endless_stream(ScriptedOllama::stream_reply({json{{"status", "pulling manifest"}}}).steps, "x"),
       "Read Ollama download: " + too_long, ollama::kStreamLineBytes},
      {"a refusal whose one line has no end", endless_stream({}, "x", 500),
       "Download Ollama model llama3: HTTP 500 Internal Server Error: " + too_long, ollama::kStreamLineBytes},
      {"a refusal of endless lines is read only for its reason", endless_stream({}, "disk full\n", 500),
       "Download Ollama model llama3: HTTP 500 Internal Server Error: disk full\ndisk full", 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink one;
    ScriptedOllama fresh;
    options.base_url = fresh.base_url();
    fresh.script({.path = "/api/pull"}, c.reply);
    ollama::pull(one, PullJob{.model = "llama3", .repair = false}, options);
    ASSERT_THAT(one.stored(), SizeIs(1));
    EXPECT_THAT(one.stored()[0].second.text, StartsWith(c.text));
    expect_cut(fresh, "/api/pull", c.cap);
  }
}

TEST_F(ReplyCapsTest, ADownloadOfEndlessProgressLinesIsNotCutButGivesWayAtExit) {
  // With its newline the line is 61 bytes, so the line cap, which counts one line at a time, is
  // never reached. A long download must be free to send any number of these.
  const std::string progress =
      json{{"status", "pulling 8eeb52dfb3bb"}, {"completed", 50}, {"total", 200}}.dump() + "\n";
  server.script({.path = "/api/pull"}, endless_stream({}, progress));
  // pull does not return while lines keep coming, so it runs on a second thread. The sink locks
  // its records, which lets this thread count marks meanwhile.
  std::thread pulling([&] { ollama::pull(sink, PullJob{.model = "llama3", .repair = false}, options); });
  // Well past every cap, then the application quits. Counted by the lines the client has read (one mark
  // each): what the server has sent may still wait in the socket's buffers.
  EXPECT_TRUE(eventually([&] { return sink.marks().size() * progress.size() > 2 * ollama::kStreamLineBytes; },
                         60s));
  sink.stopping = true;
  pulling.join();
  ASSERT_THAT(sink.stored(), SizeIs(1));
  EXPECT_EQ(sink.stored()[0].second.text, "The download stopped because Corvalune is quitting.");
  // The last mark is still a progress line, so no warm-up followed the interrupted download.
  EXPECT_EQ(sink.marks().back().text, "pulling 8eeb52dfb3bb — llama3");
}

TEST_F(ReplyCapsTest, AGenerationStopsAtALineWithoutEndOrAReplyOverItsCap) {
  // Long enough to reach the cap on the whole reply in few lines. Each line must stay below the
  // line cap, or the second case would end with the first one's error.
  const std::string fragment(60'000, 'a');
  struct Case {
    std::string name;
    ScriptedOllama::Reply reply;
    std::string text;
    std::size_t cap;
  };
  const std::vector<Case> cases = {
      {"a line without end", endless_stream(ScriptedOllama::chat_lines({"Ship "}, false), "x"),
       fmt::format("The Ollama response failed: a reply line is longer than {} bytes",
                   ollama::kStreamLineBytes),
       ollama::kStreamLineBytes},
      {"fragments without end", endless_stream({}, chat_line(fragment)),
       fmt::format("The Ollama response failed: the generated reply is longer than {} bytes",
                   ollama::kGeneratedReplyBytes),
       ollama::kGeneratedReplyBytes},
      {"a refusal whose one line has no end", endless_stream({}, "x", 500),
       fmt::format(
           "Ollama could not start generation: HTTP 500 Internal Server Error: a reply line is longer "
           "than {} bytes",
           ollama::kStreamLineBytes),
       ollama::kStreamLineBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink one;
    ScriptedOllama fresh;
    fresh.add_model("llama3");
    options.base_url = fresh.base_url();
    fresh.script({.path = "/api/chat"}, c.reply);
    language_model::GenerateJob job;
    job.id = "summary-final-1";
    job.model = "llama3";
    ollama::generate(one, job, options);
    const auto errors = one.events("llm_error");
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_EQ(errors[0]["text"], c.text);
    EXPECT_EQ(errors[0]["retryable"], false);
    EXPECT_THAT(one.events("llm_result"), SizeIs(0));
    // Adds up the text passed on as deltas. Even when the reply overruns, the listener must not
    // have received more than the cap. The first case can deliver no more than "Ship ", and the
    // refusal has no text to give.
    std::size_t delivered = 0;
    for (const auto& delta : one.events("llm_delta")) delivered += delta["text"].get<std::string>().size();
    EXPECT_LE(delivered, ollama::kGeneratedReplyBytes);
    // For the fragments the cap counts reply text, while the server counts whole lines. The JSON
    // around each 60,000 characters is only some tens of bytes, which the slack in expect_cut()
    // absorbs.
    expect_cut(fresh, "/api/chat", c.cap);
  }
}

// A server that floods lines carrying no reply text, or trickles one line a byte at a time, is read only
// until the generation's budget: it ends there with the client gone, and a cancel ends it at once.
TEST_F(ReplyCapsTest, AFloodOfEmptyLinesOrATrickledLineEndsAtTheBudgetOrACancel) {
  // 2000 steps of 5 ms make about 10 seconds, far more than the 500 ms budget used below. The
  // first step opens the content string and no step ends the line, so the client never has a
  // complete line to parse.
  std::vector<ScriptedOllama::Step> trickle;
  for (int i = 0; i < 2000; ++i)
    trickle.push_back({.line = i == 0 ? R"({"message":{"content":")" : "x", .delay = 5ms, .ends_line = false});
  const struct {
    std::string name;
    ScriptedOllama::Reply reply;
  } cases[] = {
      {"a flood of lines without text", endless_stream({}, chat_line("") + "\n")},
      {"a line trickled a byte at a time", endless_stream(trickle, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each reply is ended in two ways. The short budget ends the first run, and in the second the
    // budget is 120 seconds so that only the cancel can be what ended it.
    for (const bool cancel : {false, true}) {
      ScriptedOllama fresh;
      fresh.add_model("llama3");
      // A copy, so that one run's address and budget do not carry over to the next.
      auto limited = options;
      limited.base_url = fresh.base_url();
      limited.limits.generation = cancel ? 120s : 500ms;
      fresh.script({.path = "/api/chat"}, c.reply);
      RecordingSink one;
      language_model::GenerateJob job;
      job.id = "summary-final-1";
      job.model = "llama3";
      std::thread canceller;
      std::atomic<bool> answering{false};
      if (cancel) {
        canceller = std::thread([&] {
          // Waits until the server has sent part of the answer, so the cancel lands in the middle
          // of a reply. If that wait fails, the flag is set all the same, which still ends
          // generate(), and `answering` reports the failure.
          answering = eventually([&] {
            const auto requests = fresh.requests("/api/chat");
            return !requests.empty() && requests.back().body_bytes > 0;
          });
          job.cancelled->store(true);
        });
      }
      ollama::generate(one, job, limited);
      // The thread refers to fresh, job and answering, so it has to finish before they go out of
      // scope and before its result is read.
      if (canceller.joinable()) canceller.join();
      if (cancel) {
        EXPECT_TRUE(answering.load()) << "cancelled before the reply had begun";
        EXPECT_THAT(one.cancelled(), ::testing::ElementsAre("summary-final-1"));
      } else {
        const auto errors = one.events("llm_error");
        ASSERT_THAT(errors, SizeIs(1));
        EXPECT_EQ(errors[0]["text"], "The on-device model did not answer in time.");
      }
      EXPECT_THAT(one.events("llm_result"), SizeIs(0));
      EXPECT_TRUE(eventually([&] { return fresh.requests("/api/chat").back().client_left; }));
    }
  }
}

TEST_F(ReplyCapsTest, AReplyOfExactlyTheCapIsWhole) {
  server.add_model("llama3");
  const std::size_t pieces = 64;
  // Without this, integer division would round the fragment down, the total would fall short of
  // the cap, and the test would pass without touching the boundary.
  ASSERT_EQ(ollama::kGeneratedReplyBytes % pieces, 0u);
  const std::string fragment(ollama::kGeneratedReplyBytes / pieces, 'b');
  server.script({.path = "/api/chat"},
                ScriptedOllama::chat_reply(std::vector<std::string>(pieces, fragment)));
  language_model::GenerateJob job;
  job.id = "summary-final-1";
  job.model = "llama3";
  ollama::generate(sink, job, options);
  const auto results = sink.events("llm_result");
  ASSERT_THAT(results, SizeIs(1));
  // Together with the unending fragments above, this makes the cap inclusive: exactly that many
  // bytes are a whole reply, and more is an error.
  EXPECT_EQ(results[0]["text"].get<std::string>().size(), ollama::kGeneratedReplyBytes);
}

}  // namespace
}  // namespace corvalune::testing
