// Inspection against the scripted server: every status row, reached through the real requests.

#include "language_model/ollama/inspect.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "language_model/bridge.h"
#include "language_model/ollama/provider.h"
#include "language_model/selection.h"
#include "ollama/ollama_fixture.h"
#include "support/store_fixture.h"

namespace corvalune::testing {
namespace {

using language_model::LanguageModelStatus;
using language_model::RuntimeState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace ollama = language_model::ollama;
using Match = ScriptedOllama::Match;

// The fields a row of the status table fixes beyond provider, model and progress.
struct Row {
  // Compared in order, so a row lists the names as inspect returns them, sorted by byte. Left
  // empty in the rows where no usable list comes back.
  std::vector<std::string> installed;
  bool available = false;
  bool download_required = false;
  bool local_only_required = false;
  bool repair_required = false;
  bool runtime_required = false;
  // Starts as running because a server that answers counts as running even when a later request
  // fails. The rows for a foreign service or an absent runtime name their own state.
  RuntimeState runtime_state = RuntimeState::running;
  bool runtime_can_open = false;
  std::string text;
};

// Compares the fields a row leaves at their defaults as well, so a row needs to state only what
// differs and a flag raised by mistake still fails. The fields checked against constants here,
// such as loading and progress, have the same value after any inspection in these tests.
void expect_row(const LanguageModelStatus& status, const std::string& model, const Row& row) {
  EXPECT_EQ(status.provider, "ollama");
  EXPECT_EQ(status.model, model);
  EXPECT_EQ(status.installed_models, row.installed);
  EXPECT_EQ(status.available, row.available);
  EXPECT_FALSE(status.loading);
  EXPECT_EQ(status.progress, 0);
  EXPECT_EQ(status.download_required, row.download_required);
  EXPECT_EQ(status.local_only_required, row.local_only_required);
  EXPECT_EQ(status.repair_required, row.repair_required);
  EXPECT_EQ(status.runtime_required, row.runtime_required);
  EXPECT_EQ(status.runtime_state, row.runtime_state);
  EXPECT_EQ(status.runtime_can_open, row.runtime_can_open);
  EXPECT_FALSE(status.built_in_supported);
  EXPECT_EQ(status.text, row.text);
}

// Shared by the two rows in which something answers /api/version without a usable version.
const std::string kConflict =
    "Another service is using Ollama's local address. Stop it before using local AI features.";

// setup runs on a server made for this row alone. It replaces single endpoints with scripts, and
// the others keep the server's normal answers.
struct StatusCase {
  std::string name;
  std::string model;
  std::function<void(ScriptedOllama&)> setup;
  Row row;
};

// A complete inspection asks /api/version, /api/tags, /api/show and /api/ps in that order, and an
// earlier answer can settle the status before the later ones are asked. The tests below disturb
// one of these steps at a time, or take the server away altogether.
class InspectTest : public OllamaTest {};

TEST_F(InspectTest, EachStatusRowFromTheServersAnswers) {
  // 500 characters beyond the cut. Declared ahead of the table because one setup captures it by
  // reference.
  const std::string long_error(1500, 'x');
  const std::vector<StatusCase> cases = {
      {"ready: the model is loaded",
       "llama3",
       [](ScriptedOllama& s) {
         // Listed and loaded with the tag but selected without it, so both lookups have to accept
         // "llama3:latest" for "llama3".
         s.add_model("llama3:latest");
         s.set_loaded({"llama3:latest"});
       },
       {.installed = {"llama3:latest"}, .available = true, .text = "Ollama is ready with llama3."}},
      {"installed, not loaded; names byte-sorted and each once",
       "llama3",
       [](ScriptedOllama& s) {
         // Five listings become three names: alpha:1b appears twice and is kept once, and the last
         // entry is dropped. "Zeta:2b" comes first because capital letters sort before small ones
         // by byte.
         s.add_model("llama3:latest");
         s.add_model("alpha:1b");
         s.add_model("Zeta:2b");
         s.add_model(nlohmann::json{{"model", "alpha:1b"}});  // named by `model` when it has no `name`
         // A name that is present but not a string is not replaced by model: the whole entry is
         // left out.
         s.add_model(nlohmann::json{{"name", 7}, {"model", "skipped"}});
       },
       {.installed = {"Zeta:2b", "alpha:1b", "llama3:latest"},
        .text = "llama3 is installed and will load when needed."}},
      {"not installed: a tagged name does not match an untagged listing",
       "llama3:latest",
       [](ScriptedOllama& s) { s.add_model("llama3"); },
       {.installed = {"llama3"},
        .download_required = true,
        .text = "llama3:latest is not installed. Pulling starts only when you choose it."}},
      {"cloud-backed in the tags entry's details (no /api/show asked)",
       "gpt-oss:120b-cloud",
       [](ScriptedOllama& s) {
         s.add_model(
             {{"name", "gpt-oss:120b-cloud"}, {"details", {{"remote_host", "https://ollama.example"}}}});
         // If /api/show were asked after all, its 500 would turn the row into an error and the
         // local-only flag would be missing.
         s.script({.path = "/api/show"}, ScriptedOllama::error_reply(500, "must not be asked"));
       },
       {.installed = {"gpt-oss:120b-cloud"},
        .local_only_required = true,
        .text = "Choose a model stored on this computer. Cloud-backed Ollama models are not allowed because "
                "Corvalune processes private transcript text."}},
      {"a blank remote_host is not cloud-backed",
       "blank",
       [](ScriptedOllama& s) {
         // Two spaces: the value is present and not empty, yet it must count as no remote host.
         s.add_model({{"name", "blank"}, {"remote_host", "  "}});
       },
       {.installed = {"blank"}, .text = "blank is installed and will load when needed."}},
      {"cloud-backed in the /api/show reply",
       "hosted",
       [](ScriptedOllama& s) {
         // The listing carries no sign of a remote model here, so only the /api/show reply below
         // can reveal it. There remote_model does what remote_host did in the tags entry.
         s.add_model("hosted");
         s.script({.path = "/api/show"},
                  ScriptedOllama::json_reply(200, {{"details", {{"remote_model", "hosted-large"}}}}));
       },
       {.installed = {"hosted"},
        .local_only_required = true,
        .text = "Choose a model stored on this computer. Cloud-backed Ollama models are not allowed because "
                "Corvalune processes private transcript text."}},
      {"damaged: /api/show reports a digest mismatch",
       "llama3",
       [](ScriptedOllama& s) {
         // The model stays in the installed list even though its files are bad, so the status asks
         // for a repair and not for a download.
         s.add_model("llama3");
         s.script({.path = "/api/show"},
                  ScriptedOllama::error_reply(500, "digest mismatch for blob sha256:ab"));
       },
       {.installed = {"llama3"},
        .repair_required = true,
        .text = "llama3 is incomplete or damaged. Choose Repair model to ask Ollama to restore its files. "
                "Inspect Ollama model llama3: digest mismatch for blob sha256:ab"}},
      {"out of memory wins over a missing blob: other error",
       "llama3",
       [](ScriptedOllama& s) {
         s.add_model("llama3");
         // The text holds words for two kinds of failure. Memory decides, so no repair is offered,
         // and the status ends as a plain error with an empty list.
         s.script({.path = "/api/show"}, ScriptedOllama::error_reply(500, "out of memory; missing blob"));
       },
       {.installed = {}, .text = "Inspect Ollama model llama3: out of memory; missing blob"}},
      {"/api/show 404: other error asking for a download, empty list",
       "llama3",
       [](ScriptedOllama& s) {
         // /api/tags lists the model while /api/show denies it. The later answer wins: the list is
         // emptied and a download is asked for.
         s.add_model("llama3");
         s.script({.path = "/api/show"}, ScriptedOllama::error_reply(404, "model 'llama3' not found"));
       },
       {.installed = {},
        .download_required = true,
        .text = "Inspect Ollama model llama3: model 'llama3' not found"}},
      {"an error body is cut to 1000 characters",
       "llama3",
       [&](ScriptedOllama& s) {
         s.add_model("llama3");
         // Sent as plain text and not as a JSON error object, so the raw body itself becomes the
         // detail: 1500 characters go in and 1000 come out.
         s.script({.path = "/api/show"}, ScriptedOllama::text_reply(500, "text/plain", long_error));
       },
       {.installed = {}, .text = "Inspect Ollama model llama3: " + long_error.substr(0, 1000)}},
      {"an error status without a body names the status",
       "llama3",
       [](ScriptedOllama& s) {
         s.add_model("llama3");
         // The body is one space. A blank body counts as none, so the text falls back to the
         // status and its reason.
         s.script({.path = "/api/show"}, ScriptedOllama::text_reply(503, "text/plain", " "));
       },
       {.installed = {},
        .text = "Inspect Ollama model llama3: Ollama returned HTTP 503 Service Unavailable"}},
      {"/api/ps failing still gives installed-not-loaded",
       "llama3",
       [](ScriptedOllama& s) {
         s.add_model("llama3");
         // /api/ps only tells whether the model is loaded. Its failure therefore costs the "ready"
         // answer but does not turn a good inspection into an error.
         s.script({.path = "/api/ps"}, ScriptedOllama::error_reply(500, "boom"));
       },
       {.installed = {"llama3"}, .text = "llama3 is installed and will load when needed."}},
      {"/api/tags failing with a status",
       "llama3",
       [](ScriptedOllama& s) { s.script({.path = "/api/tags"}, ScriptedOllama::error_reply(500, "boom")); },
       {.installed = {}, .text = "Check Ollama models: HTTP 500 Internal Server Error"}},
      {"/api/tags not JSON",
       "llama3",
       [](ScriptedOllama& s) {
         // A single opening brace ends too early for JSON, and the error position is the column
         // just after it, column 2.
         s.script({.path = "/api/tags"}, ScriptedOllama::text_reply(200, "text/plain", "{"));
       },
       {.installed = {},
        .text = "Read Ollama models: unexpected end of input at line 1 column 2"}},
      {"/api/version with a blank version: endpoint conflict",
       "llama3",
       [](ScriptedOllama& s) {
         // A 200 with a version field is not enough to count as Ollama; the field must hold
         // something.
         s.script({.path = "/api/version"}, ScriptedOllama::json_reply(200, {{"version", " "}}));
       },
       {.runtime_required = true, .runtime_state = RuntimeState::endpoint_conflict, .text = kConflict}},
      {"an HTML page on the port: endpoint conflict",
       "llama3",
       [](ScriptedOllama& s) {
         // A success status with a page instead of JSON also leads to the conflict, and not to a
         // parse error like the one /api/tags gives.
         s.script({.path = "/api/version"},
                  ScriptedOllama::text_reply(200, "text/html", "<!doctype html><title>Router</title>"));
       },
       {.runtime_required = true, .runtime_state = RuntimeState::endpoint_conflict, .text = kConflict}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOllama fresh;
    // Has to be set before inspect runs; the fixture's own server takes no part in this table.
    options.base_url = fresh.base_url();
    c.setup(fresh);
    expect_row(ollama::inspect(c.model, options), c.model, c.row);
  }
}

// The first start looks whether a ready Ollama is there to choose the provider. For somebody who never
// installed it nothing answers, which is no fault to print; once Ollama is the chosen provider, a server
// that does not answer is reported.
TEST_F(InspectTest, OnlyAChosenOllamaThatDoesNotAnswerIsReported) {
  stop_listening();
  // Declared before the store so that it is destroyed after it, and the directory outlives the
  // store that uses it.
  TempDir data;
  auto store = open_store(data.path());
  language_model::LanguageModelBridge bridge(ollama::make_provider(options));
  ::testing::internal::CaptureStderr();
  // Nothing answers, so the provider stays built_in and the failed look leaves no "not reachable"
  // line.
  language_model::restore_selection(*store, bridge);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("not reachable")));
  EXPECT_EQ(bridge.provider(), language_model::LocalProvider::built_in);

  // From here Ollama is the chosen provider, so the same unanswered address must now be reported
  // on stderr.
  ASSERT_TRUE(bridge.set_provider(language_model::LocalProvider::ollama));
  ::testing::internal::CaptureStderr();
  bridge.refresh_status();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[corvalune] Ollama is not reachable on fixed loopback: "));
}

TEST_F(InspectTest, AVersion404IsAConflictWithItsDiagnosticLine) {
  // Without a version the server answers /api/version with a 404. That is still an answer, so the
  // state is a conflict and not a missing runtime.
  server.set_version(std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto status = ollama::inspect("llama3", options);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.runtime_state, RuntimeState::endpoint_conflict);
  EXPECT_THAT(err, HasSubstr("[corvalune] Ollama address returned HTTP 404 Not Found for /api/version\n"));
  EXPECT_EQ(server.requests().size(), 1u);  // nothing else is asked of a stranger
}

TEST_F(InspectTest, NothingListeningGivesMissingOrInstalledNotRunning) {
  // With no server to ask, the status depends on whether one of the app candidates is an
  // executable file. The test changes only that file between its two inspections.
  stop_listening();
  ::testing::internal::CaptureStderr();
  expect_row(
      ollama::inspect("llama3", options), "llama3",
      {.runtime_required = true,
       .runtime_state = RuntimeState::missing,
       .text = "Ollama is not installed on this computer. Download and install it, then check again."});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith("[corvalune] Ollama is not reachable on fixed loopback: "));

  // A file that is not executable does not count; an executable does.
  std::filesystem::create_directories(temp / "bin");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // looked at. It is created without execute permission.
  std::ofstream(temp / "bin/ollama") << "#!/bin/sh\n";
  // Asks for the status directly, without a connection attempt, to show that the file's existence
  // alone leaves the runtime missing.
  EXPECT_EQ(ollama::runtime_missing_status("llama3", options).runtime_state, RuntimeState::missing);
  // owner_all adds the execute bit, the single change that turns missing into stopped.
  std::filesystem::permissions(temp / "bin/ollama", std::filesystem::perms::owner_all);
  ::testing::internal::CaptureStderr();
  // Still nothing listens. Finding the executable changes the text and sets runtime_can_open,
  // while runtime_required stays true.
  expect_row(ollama::inspect("llama3", options), "llama3",
             {.runtime_required = true,
              .runtime_state = RuntimeState::stopped,
              .runtime_can_open = true,
              .text = "Ollama is installed but not running. Open Ollama, then check again."});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ollama::find_app(options.app_candidates), temp / "bin/ollama");
}

// A server that holds Ollama's address but answers too slowly, or trickles its reply, is given one short
// deadline for the whole inspection (with the usual limits of each request): the status then says it did
// not answer in time, where it used to wait out each request and then call Ollama not installed.
TEST_F(InspectTest, AServerThatDoesNotAnswerInTimeIsSaidSoWithinTheProbesDeadline) {
  // The version reply goes out one byte at a time: 20 bytes at 700 ms each take about 14 s. Data
  // keeps arriving, so a limit on silence alone would not end it; a deadline over the whole
  // inspection does.
  std::vector<ScriptedOllama::Step> trickle;
  for (const char c : std::string(R"({"version":"0.12.6"})"))
    trickle.push_back({.line = std::string(1, c), .delay = std::chrono::milliseconds(700), .ends_line = false});
  // The rows stall at different requests, yet they expect the same status: the deadline covers the
  // inspection as a whole and does not depend on which answer is late.
  const struct {
    std::string name;
    std::string path;
    ScriptedOllama::Reply reply;
  } cases[] = {
      {"the version trickled", "/api/version", {.streamed = true, .steps = trickle}},
      {"no version reply head", "/api/version", {.hold_head = true}},
      {"the model list trickled", "/api/tags", {.streamed = true, .steps = trickle}},
      {"no model description", "/api/show", {.hold_head = true}},
  };
  const std::string text =
      "Ollama is running but did not answer in time. Wait until it is less busy or restart it, then check "
      "again.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOllama slow;
    slow.add_model("llama3");
    slow.script({.path = c.path}, c.reply);
    // A copy, so the shortened deadline and the slow server's address stay within this row.
    auto limited = options;
    limited.base_url = slow.base_url();
    // Taken from a default Limits, so the test runs against the real default deadline and not a
    // value of the fixture.
    limited.limits.probe = ollama::Limits{}.probe;
    // What the provider commands and Discover's state read: the bridge's refreshed status.
    language_model::LanguageModelBridge bridge(ollama::make_provider(limited));
    ASSERT_TRUE(bridge.set_provider(language_model::LocalProvider::ollama));
    ASSERT_TRUE(bridge.set_ollama_model("llama3"));
    ::testing::internal::CaptureStderr();
    const auto status = bridge.refresh_status();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.text, text);
    // Required and running together set this status apart from a missing or stopped runtime, where
    // the state differs as well as the text.
    EXPECT_TRUE(status.runtime_required);
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.runtime_state, RuntimeState::running);
    slow.release();
  }
}

TEST_F(InspectTest, ShowIsAskedWithTheSelectedNameUnchanged) {
  // Listed with the tag but selected without it below, so the body shows which of the two names is
  // sent: the selected one.
  server.add_model("library/llama3:latest");
  ollama::inspect("library/llama3", options);
  const auto shows = server.requests("/api/show");
  ASSERT_EQ(shows.size(), 1u);
  EXPECT_EQ(shows[0].body, R"({"model":"library/llama3"})");
  std::vector<std::string> asked;
  for (const auto& request : server.requests()) asked.push_back(request.method + " " + request.path);
  // ElementsAre fixes the order and the number of requests, so an extra or repeated request fails
  // here too.
  EXPECT_THAT(asked, ElementsAre("GET /api/version", "GET /api/tags", "POST /api/show", "GET /api/ps"));
}

// The first argument is the wanted name and the second the listed one. Only a wanted name without
// a tag may gain ":latest".
TEST(OllamaNames, SameModelIsOneDirectional) {
  EXPECT_TRUE(ollama::same_model("llama3", "llama3"));
  EXPECT_TRUE(ollama::same_model("llama3", "llama3:latest"));
  EXPECT_FALSE(ollama::same_model("llama3:latest", "llama3"));
  // "llama3:8b" already has a tag, so no further ":latest" is accepted after it.
  EXPECT_FALSE(ollama::same_model("llama3:8b", "llama3:8b:latest"));
  // The colon before 5000 belongs to the registry's port and stands ahead of the last slash, so it
  // must not be read as a tag.
  EXPECT_TRUE(ollama::same_model("registry:5000/team/model", "registry:5000/team/model:latest"));
  // What follows the name has to be exactly ":latest"; a longer ending that starts the same way
  // does not match.
  EXPECT_FALSE(ollama::same_model("llama3", "llama3:latestx"));
}

TEST(OllamaErrors, AnErrorReplyTakesItsKindFromItsStatusAndTheServersWords) {
  using ollama::OllamaFailure;
  // Words about damaged files go before the status: a 404 with "missing blob" is damaged, not
  // missing, and so is a 200 that cannot open a blob. Memory words outrank file words, which makes
  // "more system memory; file not found" other. "Digest Mismatch" shows that capitals do not
  // matter. Without such words, a 404 alone is enough for model_missing, even with an empty
  // detail.
  const struct {
    int status;
    const char* detail;
    OllamaFailure kind;
  } cases[] = {
      {404, "model 'x' not found, try pulling it first", OllamaFailure::model_missing},
      {404, "", OllamaFailure::model_missing},
      {500, "Load: Digest Mismatch", OllamaFailure::damaged},
      {200, "unable to open blob sha256:1", OllamaFailure::damaged},
      {404, "missing blob sha256:77", OllamaFailure::damaged},
      {500, "model requires more system memory; file not found", OllamaFailure::other},
      {500, "the runner crashed", OllamaFailure::other},
      // Words alone never make a missing model or an unreachable server.
      {500, "model 'x' not found", OllamaFailure::other},
      {502, "could not connect to the runner", OllamaFailure::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(ollama::reply_failure(c.status, c.detail), c.kind);
  }
  // A transport failure has no reply to judge, so the flag alone chooses between unreachable and
  // other.
  EXPECT_EQ(ollama::transport_failure(false), OllamaFailure::unreachable);
  EXPECT_EQ(ollama::transport_failure(true), OllamaFailure::other);
}

TEST(OllamaStatus, FromErrorActsOnTheKindAndKeepsTheText) {
  using ollama::OllamaFailure;
  // With no candidates no application can be found, so the unreachable case ends as missing
  // whatever is installed on the machine running the test.
  ollama::Options none{.app_candidates = {}};
  // The kind decides, whatever the words say.
  const auto unreachable =
      ollama::status_from_error("m", {OllamaFailure::unreachable, "Pull: timed out"}, none);
  // The text says "timed out", but the kind is unreachable, so the status is worked out from the
  // absent runtime.
  EXPECT_EQ(unreachable.runtime_state, RuntimeState::missing);
  EXPECT_TRUE(unreachable.runtime_required);
  const auto words =
      ollama::status_from_error("m", {OllamaFailure::other, "Connect to Ollama: not found"}, none);
  // The reverse case: the words speak of connecting and of "not found", yet the kind other raises
  // neither flag and the text passes through unchanged.
  EXPECT_FALSE(words.runtime_required);
  EXPECT_FALSE(words.download_required);
  EXPECT_EQ(words.text, "Connect to Ollama: not found");
  const auto missing =
      ollama::status_from_error("m", {OllamaFailure::model_missing, "Pull: manifest gone"}, none);
  // model_missing asks for a download even though the message does not name a missing model.
  EXPECT_TRUE(missing.download_required);
  EXPECT_FALSE(missing.runtime_required);
  EXPECT_EQ(missing.text, "Pull: manifest gone");
  EXPECT_THAT(missing.installed_models, IsEmpty());
  // With true the text says that the repair did not work and asks for the model to be removed. The
  // damaged row of the status table shows the other wording, which offers Repair model. The detail
  // "D" is appended at the end.
  EXPECT_EQ(ollama::repair_required_status("m", "D", true, {"m"}).text,
            "Ollama could not repair m automatically. Remove that model in Ollama, then set it up again. D");
}

TEST(OllamaAddress, OnlyALoopbackOverrideIsAccepted) {
  struct Override {
    const char* value;
    // The address expected in use: the override itself without a trailing slash, or the default
    // when the override is refused.
    const char* used;
    bool refused;
  };
  const Override overrides[] = {
      {"http://127.0.0.1:40123", "http://127.0.0.1:40123", false},
      {"http://127.0.0.1:40123/", "http://127.0.0.1:40123", false},
      {"http://localhost:8080", "http://localhost:8080", false},
      {"http://[::1]:8080", "http://[::1]:8080", false},
      {"http://127.8.9.10:1", "http://127.8.9.10:1", false},
      {"http://192.168.1.20:11434", "http://127.0.0.1:11434", true},
      {"https://127.0.0.1:11434", "http://127.0.0.1:11434", true},
      {"http://127.0.0.1.example.com:80", "http://127.0.0.1:11434", true},
      {"http://user@127.0.0.1:80", "http://127.0.0.1:11434", true},
      {"http://127.0.0.1:80/api", "http://127.0.0.1:11434", true},
      {"http://127.0.0.1", "http://127.0.0.1:11434", true},
  };
  for (const auto& entry : overrides) {
    SCOPED_TRACE(entry.value);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ollama::base_url(std::string(entry.value)), entry.used);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Compares presence with the expected refusal, so the row fails both when a refused override
    // goes unreported and when an accepted one is reported.
    EXPECT_EQ(err.find("CORVALUNE_OLLAMA_URL ignored") != std::string::npos, entry.refused);
  }
  // An unset and an empty override are treated alike: both give the default address.
  EXPECT_EQ(ollama::base_url(std::nullopt), "http://127.0.0.1:11434");
  EXPECT_EQ(ollama::base_url(""), "http://127.0.0.1:11434");
}

}  // namespace
}  // namespace corvalune::testing
