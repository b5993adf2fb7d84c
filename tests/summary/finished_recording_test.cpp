// A whole recording through the commands a page calls, with the real capture-service stand-in answering
// the built-in model from a reply book: once the stop has saved the recording, its summary and title are
// stored, and the page reads the summary through saved_session_summary.

#include <fstream>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "language_model/bridge.h"
#include "recording_completion/lifecycle_fixture.h"
#include "sidecar/component.h"
#include "summary/component.h"
#include "summary/runs.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;

// Plays a scripted recording through the capture service and checks what is stored and served
// afterwards. The fixture adds a language model bridge and links the capture observers to the
// summaries, so a stopped recording leads to summary work without a further command. The test
// prepares scenario and replies before the service starts, then polls the database, because
// results arrive in the background.
class FinishedRecording : public LifecycleFixture {
 protected:
  void SetUp() override {
    bridge_ = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
    // Goes in before the base set-up, so that anything built there from app_ already finds the
    // bridge.
    app_.language_model.set(bridge_);
    LifecycleFixture::SetUp();
    // As the summaries' component does: a saved recording reaches them.
    summary::follow_recordings(view_of<sidecar::kServicesModule>(app_).capture.observers,
                               view_of<summary::kSharedModule>(app_).summaries);
  }
  void TearDown() override {
    // The summaries stop first, while the bridge they ask is still running; the bridge stops last.
    view_of<summary::kSharedModule>(app_).summaries.stop();
    LifecycleFixture::TearDown();
    bridge_->stop();
  }
  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
};

// Builds one scenario step as a JSON string. Utterances start 4000 ms apart and last 3500 ms, so
// index 1 runs from 4000 to 7500; the citations expected below depend on these start times.
std::string utterance(int index, const std::string& words, const std::string& speaker) {
  return json{{"after_ms", 0},
              {"when", "listen"},
              {"event",
               {{"event", "utterance"},
                {"id", "u" + std::to_string(index)},
                {"index", index},
                {"text", words},
                {"source", "system"},
                {"speaker", speaker},
                {"start_ms", index * 4000},
                {"end_ms", index * 4000 + 3500}}}}
      .dump();
}

TEST_F(FinishedRecording, GetsItsSummaryAndTitle) {
  std::vector<std::string> scenario;
  for (int i = 0; i < 8; ++i)
    scenario.push_back(utterance(i, "we should move the launch to May because the budget review is late",
                                 i % 2 ? "Bo" : "Ann"));
  use_scenario(scenario);
  const auto book = temp_ / "replies.json";
  // The temporary stream closes at the end of this statement, so the book is completely written
  // before the service starts. Each reply is tied to the opening words of a system prompt, which
  // keeps the summary and title requests apart.
  std::ofstream(book)
      << json{{"llm",
               {{"replies",
                 json::array({json{{"system_prefix", "Summarize a meeting transcript."},
                                   {"text", "## Decisions\n- Ann and Bo moved the launch to May [T1, T2]"}},
                              json{{"system_prefix", "You name a meeting recording."},
                                   {"text", "Launch moved to May"}}})}}}}
             .dump();
  app_.environment.set("CORVALUNE_CAPTURE_REPLIES", book.c_str());
  start_service();

  EXPECT_EQ(call("start_listen"), lib::testing::resolved("null"));
  // Stopping before all eight utterances are stored could leave the summary with a shorter
  // transcript.
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") == 8; }));
  // The id is taken while the recording is still open, because the queries after the stop need it.
  const auto recording = store_->recording_in_progress();
  ASSERT_TRUE(recording);
  EXPECT_EQ(call("stop_listen"), lib::testing::resolved("null"));

  // The title is written after the summary, in a step of its own.
  ASSERT_TRUE(eventually(
      [&] {
        return int_of("SELECT COUNT(*) FROM sessions WHERE summary_version = 4 AND title IS NOT NULL") == 1;
      },
      std::chrono::seconds(30)));
  // The reply's T1 and T2 are stored as the start times of the first two utterances: 0 * 4000 = 0
  // and 1 * 4000 = 4000.
  EXPECT_EQ(texts_of(fmt::format("SELECT summary FROM sessions WHERE id = {}", *recording)),
            std::vector<std::string>{"## Decisions\n- Ann and Bo moved the launch to May [#0, #4000]"});
  EXPECT_EQ(texts_of(fmt::format("SELECT title FROM sessions WHERE id = {}", *recording)),
            std::vector<std::string>{"Launch moved to May"});

  const auto answer = call("saved_session_summary", json{{"sessionId", *recording}}.dump());
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto view = json::parse(answer.text);
  EXPECT_EQ(view["text"], "## Decisions\n- Ann and Bo moved the launch to May [#0, #4000]");
  EXPECT_EQ(view["template"], "general");
  EXPECT_EQ(view["stale"], false);
  // An id without a session resolves to null instead of being rejected.
  EXPECT_EQ(call("saved_session_summary", R"({"sessionId": 987654})"), lib::testing::resolved("null"));
}

}  // namespace
}  // namespace corvalune::testing
