// Warm-up, download and repair, unload and the provider struct, against the scripted server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "language_model/ollama/generate.h"
#include "language_model/ollama/provider.h"
#include "language_model/ollama/pull.h"
#include "ollama/ollama_fixture.h"

namespace corvalune::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace ollama = language_model::ollama;
using language_model::PullJob;
using language_model::RuntimeState;
using nlohmann::json;

// Runs load_model, pull, unload_model and the provider struct over HTTP against the fixture's
// scripted server, then checks both ends: the requests that the server recorded and the marks,
// statuses and events that the sink recorded. A test installs models and scripts replies before it
// calls an operation, and by the time the call returns its records are complete. GoogleTest builds
// a new fixture for each test, but within one test the sink and the request log keep growing, so
// later checks look at the newest status or at a count taken since the start. stop_listening()
// changes the options for the rest of the test and therefore comes last.
class ModelJobsTest : public OllamaTest {
 protected:
  std::vector<std::string> mark_texts() const {
    std::vector<std::string> texts;
    for (const auto& mark : sink.marks()) texts.push_back(mark.text);
    return texts;
  }
  // Works on one snapshot of the sink, so the check and the read see the same vector. With nothing
  // stored, the EXPECT marks the test failed and a default status is returned, because back() on
  // an empty vector would be undefined behaviour.
  language_model::LanguageModelStatus last_stored() const {
    const auto stored = sink.stored();
    EXPECT_FALSE(stored.empty());
    return stored.empty() ? language_model::LanguageModelStatus() : stored.back().second;
  }

  RecordingSink sink;
};

TEST_F(ModelJobsTest, WarmUpLoadsAnInstalledModelAndStoresTheReadyStatus) {
  server.add_model("llama3:latest");
  ollama::load_model(sink, "llama3", false, options);

  // ElementsAre fixes the count as well as the text: a warm-up says one thing and no more.
  EXPECT_THAT(mark_texts(), ElementsAre("Loading the selected Ollama model…"));
  const auto warm_ups = server.requests("/api/generate");
  ASSERT_EQ(warm_ups.size(), 1u);
  // The model is installed as llama3:latest, but the request and the status keep the name the
  // caller gave. The body is compared as text, so key order counts: model comes first here,
  // whereas the unload body further down is in alphabetical order.
  EXPECT_EQ(warm_ups[0].body,
            R"({"model":"llama3","prompt":"","stream":false,"keep_alive":"30m","options":{"num_ctx":8192}})");
  ASSERT_EQ(sink.stored().size(), 1u);
  EXPECT_EQ(sink.stored()[0].first, "llama3");
  EXPECT_TRUE(last_stored().available);
  EXPECT_EQ(last_stored().text, "Ollama is ready with llama3.");
}

// The server answers but has no models, so the outcome is a stored status that asks for a
// download, not an error about the connection.
TEST_F(ModelJobsTest, WarmUpOfAModelThatIsNotInstalledSendsNoLoadRequest) {
  ollama::load_model(sink, "llama3", false, options);
  EXPECT_TRUE(last_stored().download_required);
  EXPECT_THAT(server.requests("/api/generate"), IsEmpty());
}

TEST_F(ModelJobsTest, WarmUpFailuresBecomeRepairOrErrorStatuses) {
  server.add_model("llama3");
  ScriptedOllama::Match load;
  load.path = "/api/generate";
  server.script(load, ScriptedOllama::error_reply(500, "digest mismatch in layer sha256:01"), 1);
  // The damage message together with the true argument gives the repair advice followed by the
  // server's own words. The installed list is still filled in, although the load failed.
  ollama::load_model(sink, "llama3", true, options);
  EXPECT_TRUE(last_stored().repair_required);
  EXPECT_THAT(last_stored().installed_models, ElementsAre("llama3"));
  EXPECT_EQ(
      last_stored().text,
      "Ollama could not repair llama3 automatically. Remove that model in Ollama, then set it up again. "
      "Load Ollama model llama3: digest mismatch in layer sha256:01");

  // Again a 500, but with a shortage of memory as its reason and false as the argument: the status
  // is a plain error that keeps the server's reason and does not ask for a repair.
  server.script(load, ScriptedOllama::error_reply(500, "model requires more system memory (9 GiB)"), 1);
  ollama::load_model(sink, "llama3", false, options);
  EXPECT_FALSE(last_stored().repair_required);
  EXPECT_EQ(last_stored().text, "Load Ollama model llama3: model requires more system memory (9 GiB)");
}

TEST_F(ModelJobsTest, PullReportsProgressThenLoadsTheModel) {
  // Progress is completed divided by total, held to at most 1: 50 of 200 gives 0.25, and 250 of
  // 200 gives 1. A total of 0 gives 0 instead of a division by zero. A line without a status, or
  // one that is not an object at all, is shown as "Downloading" and does not end the pull.
  server.script({.path = "/api/pull"},
                ScriptedOllama::stream_reply(
                    {json{{"status", "pulling manifest"}},
                     json{{"status", "pulling 8eeb52dfb3bb"}, {"completed", 50}, {"total", 200}},
                     json{{"status", "pulling 8eeb52dfb3bb"}, {"completed", 250}, {"total", 200}},
                     json{{"completed", 1}, {"total", 0}}, json("not json"), json{{"status", "success"}}}));
  server.add_model("llama3:latest");  // what the pull leaves installed

  ollama::pull(sink, PullJob{.model = "llama3", .repair = false}, options);

  const auto marks = sink.marks();
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& mark : marks) seen.emplace_back(mark.text, mark.progress);
  // The last mark belongs to the warm-up, which pull runs on the same sink once the stream has
  // succeeded. Comparing doubles exactly works because 0, 0.25 and 1 have exact binary forms.
  EXPECT_THAT(seen, ElementsAre(std::pair<std::string, double>{"Downloading llama3 with Ollama…", 0},
                                std::pair<std::string, double>{"pulling manifest — llama3", 0},
                                std::pair<std::string, double>{"pulling 8eeb52dfb3bb — llama3", 0.25},
                                std::pair<std::string, double>{"pulling 8eeb52dfb3bb — llama3", 1},
                                std::pair<std::string, double>{"Downloading — llama3", 0},
                                std::pair<std::string, double>{"Downloading — llama3", 0},
                                std::pair<std::string, double>{"success — llama3", 0},
                                std::pair<std::string, double>{"Loading the selected Ollama model…", 0}));
  EXPECT_EQ(server.requests("/api/pull")[0].body, R"({"model":"llama3","stream":true})");
  EXPECT_EQ(last_stored().text, "Ollama is ready with llama3.");
}

// An error inside the stream is shown in the server's words alone, while a refusal by HTTP status
// gets the model and the status in front, and the 404 also asks for a download. Neither may go on
// to load the model.
TEST_F(ModelJobsTest, PullFailuresEndAsStatuses) {
  struct Case {
    std::string name;
    ScriptedOllama::Reply reply;
    std::string text;
    bool download_required;
  };
  const std::vector<Case> cases = {
      {"an error line",
       ScriptedOllama::stream_reply({json{{"status", "pulling manifest"}},
                                     json{{"error", "pull model manifest: file does not exist"}}}),
       "pull model manifest: file does not exist", false},
      {"an error status", ScriptedOllama::error_reply(404, "model not found"),
       "Download Ollama model llama3: HTTP 404 Not Found: model not found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink and server for each case keep the counts below to that case alone. The fixture's
    // options are shared, so their address has to be moved each time.
    RecordingSink one;
    ScriptedOllama fresh;
    options.base_url = fresh.base_url();
    fresh.script({.path = "/api/pull"}, c.reply);
    ollama::pull(one, PullJob{.model = "llama3", .repair = false}, options);
    ASSERT_EQ(one.stored().size(), 1u);
    EXPECT_EQ(one.stored()[0].second.text, c.text);
    EXPECT_EQ(one.stored()[0].second.download_required, c.download_required);
    EXPECT_THAT(fresh.requests("/api/generate"), IsEmpty());
  }

  // The loop left options pointing at a server that has since been destroyed. The fixture's own
  // sink was not used in the loop, so it holds only what this last pull stores.
  stop_listening();
  ollama::pull(sink, PullJob{.model = "llama3", .repair = false}, options);
  EXPECT_EQ(last_stored().runtime_state, RuntimeState::missing);
}

TEST_F(ModelJobsTest, ARepairThatLeavesTheModelDamagedSaysSoInsteadOfLoading) {
  server.add_model("llama3");
  // The pull itself is left unscripted; the damage shows when the model is described afterwards.
  // The stored text is the advice alone, without the blob message, unlike a failed warm-up, which
  // appends the server's reason.
  server.script({.path = "/api/show"}, ScriptedOllama::error_reply(500, "missing blob sha256:77"));
  ollama::pull(sink, PullJob{.model = "llama3", .repair = true}, options);
  EXPECT_EQ(sink.marks()[0].text, "Repairing llama3 with Ollama…");
  EXPECT_TRUE(last_stored().repair_required);
  EXPECT_EQ(
      last_stored().text,
      "Ollama could not repair llama3 automatically. Remove that model in Ollama, then set it up again.");
  EXPECT_THAT(server.requests("/api/generate"), IsEmpty());
}

TEST_F(ModelJobsTest, UnloadAsksTheServerToDropTheModel) {
  server.add_model("llama3:latest");
  server.set_loaded({"llama3:latest"});
  // The spaces around the name are trimmed before it goes into the request. Unloading uses the
  // same endpoint as the warm-up, with keep_alive 0 in place of 30m.
  EXPECT_TRUE(ollama::unload_model(" llama3 ", options));
  const auto unloads = server.requests("/api/generate");
  ASSERT_EQ(unloads.size(), 1u);
  EXPECT_EQ(unloads[0].body, R"({"keep_alive":0,"model":"llama3","stream":false})");
  EXPECT_THAT(server.loaded(), IsEmpty());

  // Dots and slashes are allowed characters, as the message itself says, so it is the ".." path
  // segment that is refused here.
  EXPECT_EQ(ollama::unload_model("a/../b", options).error().text(),
            "Use an Ollama model name containing letters, numbers, '.', '_', '-', '/', ':', or '+'.");
  // Still one request in total: the bad name was refused before anything was sent, and the good
  // unload made no inspection first.
  EXPECT_EQ(server.requests().size(), 1u);

  server.script({.path = "/api/generate"}, ScriptedOllama::error_reply(500, "busy"));
  // The server's reason, "busy", is left out, whereas a failed load repeats the reason it was
  // given.
  EXPECT_EQ(ollama::unload_model("llama3", options).error().text(),
            "Unload Ollama model llama3: HTTP 500 Internal Server Error");
  stop_listening();
  // Only the prefix is checked, since the rest is the transport's wording for a failed connection.
  EXPECT_THAT(ollama::unload_model("llama3", options).error().text(),
              StartsWith("Unload Ollama model llama3: "));
}

// Goes through the struct's callables to show that they reach the same server with the options
// given to make_provider. Nothing is marked as loaded, so inspect reports an installed model that
// will load later, and find_app comes back empty because the fixture's only candidate path holds
// no executable.
TEST_F(ModelJobsTest, TheProviderRunsTheseOperations) {
  server.add_model("llama3:latest");
  const auto provider = ollama::make_provider(options);
  EXPECT_EQ(provider.inspect("llama3").text, "llama3 is installed and will load when needed.");
  language_model::GenerateJob job;
  job.id = "chat-1";
  job.model = "llama3";
  provider.generate(sink, job);
  EXPECT_EQ(sink.events("llm_result").at(0)["text"], "Scripted reply.");
  EXPECT_FALSE(provider.find_app());
}

}  // namespace
}  // namespace corvalune::testing
