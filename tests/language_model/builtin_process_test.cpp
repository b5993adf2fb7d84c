// The built-in model through the real capture-service stand-in: generations answered from its reply book,
// status events reaching the main window, the download timer, the end of the service's output, and a
// provider switch while a request runs.

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "language_model/bridge.h"
#include "language_model/bridge_fixture.h"
#include "language_model/client.h"
#include "language_model/texts.h"
#include "sidecar/sidecar_fixture.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
using language_model::ModelOutcome;
using namespace std::chrono_literals;

class BuiltInModelProcess : public SidecarFixture {
 protected:
  void SetUp() override {
    language_model::ModelContext context;
    context.count_diagnostic = [this](int kind, int detail, std::optional<int> bucket) {
      diagnostics_.with_locked([&](auto& all) { all.push_back({kind, detail, bucket.value_or(-1)}); });
    };
    bridge_ = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{}, context);
    app_.language_model.set(bridge_);
    SidecarFixture::SetUp();
  }
  void TearDown() override {
    SidecarFixture::TearDown();
    bridge_->stop();
  }

  void use_book(const Json& book) {
    const auto path = temp_ / "replies.json";
    std::ofstream(path) << book.dump();
    app_.environment.set("CORVALUNE_CAPTURE_REPLIES", path.c_str());
  }

  language_model::ModelClient client() { return {bridge_, language_model::kConsumerSummary, false}; }
  static language_model::ModelPrompt prompt(std::string user, bool stream = false) {
    language_model::ModelPrompt prompt;
    prompt.system = "Summarise.";
    prompt.user = std::move(user);
    prompt.max_tokens = 100;
    prompt.stream = stream;
    return prompt;
  }

  std::vector<Json> model_events() const {
    std::vector<Json> out;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == "corvalune://language-model") out.push_back(Json::parse(emitted.payload));
    }
    return out;
  }

  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
  base::Guarded<std::vector<std::array<int, 3>>> diagnostics_;
};

TEST_F(BuiltInModelProcess, GenerationsAreAnsweredFromTheReplyBook) {
  use_book({{"llm",
             {{"replies",
               Json::array({Json{{"user_contains", "stream"}, {"text", "Two words."}, {"deltas", {"Two", " words."}}},
                            Json{{"user_contains", "retry"}, {"error", "Busy."}, {"retryable", true}},
                            Json{{"consumer", "summary"}, {"text", "A summary."}}})}}}});
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());

  std::vector<std::string> pieces;
  EXPECT_EQ(language_model::generate(client(), "p1", prompt("please stream", true),
                                     [&](const std::string& piece) { pieces.push_back(piece); }),
            ModelOutcome::completed("Two words."));
  EXPECT_EQ(pieces, (std::vector<std::string>{"Two", " words."}));
  EXPECT_EQ(language_model::generate(client(), "p2", prompt("please retry")), ModelOutcome::unavailable("Busy."));
  EXPECT_EQ(language_model::generate(client(), "p3", prompt("anything")), ModelOutcome::completed("A summary."));

  // The service's status reaches the bridge and the main window.
  // The launch may already have reported; the new check first says "Checking…", then the answer.
  const std::size_t before = model_events().size();
  ASSERT_TRUE(bridge_->set_provider(language_model::LocalProvider::built_in));  // asks for llm_status
  ASSERT_TRUE(eventually([&] {
    const auto events = model_events();
    return events.size() > before && events.back()["available"] == true;
  }));
  EXPECT_EQ(bridge_->status().text, "Built-in model ready (capture stand-in reply book).");
}

// Start-up selects the built-in model before the service runs; the launch asks the new process, so the
// status does not stay at the check that start-up began.
TEST_F(BuiltInModelProcess, ALaunchAsksTheServiceForTheBuiltInStatus) {
  use_book({{"llm", {{"replies", Json::array()}}}});
  ASSERT_EQ(bridge_->provider(), language_model::LocalProvider::built_in);
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(eventually([&] { return !model_events().empty(); }));
  EXPECT_TRUE(bridge_->status().available);
  EXPECT_EQ(bridge_->status().text, "Built-in model ready (capture stand-in reply book).");
}

TEST_F(BuiltInModelProcess, DownloadIsTimedFromTheStatusEvents) {
  use_book({{"llm", {{"download_required", true}}}});
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(bridge_->set_provider(language_model::LocalProvider::built_in));
  ASSERT_TRUE(eventually([&] { return bridge_->status().download_required; }));
  ASSERT_TRUE(bridge_->prepare());
  ASSERT_TRUE(eventually([&] { return bridge_->status().available; }));
  EXPECT_FALSE(bridge_->status().loading);
  EXPECT_EQ(diagnostics_.with_locked([](auto& all) { return all; }),
            (std::vector<std::array<int, 3>>{{11, 6, 0}}));
}

TEST_F(BuiltInModelProcess, OutputEndFailsTheWaitingGenerations) {
  use_book({{"llm", {{"replies", Json::array({Json{{"hang", true}}})}}}});
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  // The request is registered and written here, as generate does, so the service dies with it under way
  // (a request it dies before is refused at its write instead).
  auto registration = language_model::register_pending(*bridge_, "h1", false);
  ASSERT_TRUE(registration);
  ASSERT_TRUE(bridge_->request(Json{{"command", "generate"},
                                    {"id", "h1"},
                                    {"system", "You answer."},
                                    {"user", "wait"},
                                    {"max_tokens", 64},
                                    {"consumer", language_model::kConsumerSummary}}));
  const pid_t pid = sidecar_->child.with_locked([](auto& child) { return child->pid(); });
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto waited = registration->receiver.wait(std::chrono::seconds(30));
  ASSERT_EQ(waited.state, language_model::OutcomeReceiver::Wait::received);
  EXPECT_EQ(waited.outcome, ModelOutcome::unavailable(std::string(language_model::kCaptureServiceStoppedText)));
  ASSERT_TRUE(eventually([&] { return bridge_->status().runtime_state == language_model::RuntimeState::stopped; }));
  const auto status = bridge_->status();
  EXPECT_EQ(status.text, language_model::kCaptureServiceNotRunningText);
  EXPECT_TRUE(status.runtime_required);
  EXPECT_EQ(status.runtime_state, language_model::RuntimeState::stopped);
}

TEST_F(BuiltInModelProcess, SwitchingProvidersWhileARequestRunsIsSafe) {
  use_book({{"llm", {{"replies", Json::array({Json{{"text", "Late but whole."}, {"after_ms", 2000}}})}}}});
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  // The switch comes once the request has been written to the service.
  std::atomic<int> written{0};
  bridge_->install_capture_service_link([&](const Json& command) {
    auto sent = sidecar::send_command(*sidecar_, command);
    ++written;
    return sent;
  });
  std::optional<ModelOutcome> outcome;
  std::thread waiter([&] { outcome = language_model::generate(client(), "s1", prompt("x")); });
  ASSERT_TRUE(eventually([&] { return written.load() == 1; }));
  ASSERT_TRUE(bridge_->set_provider(language_model::LocalProvider::ollama));
  const auto ollama_status = bridge_->status();
  waiter.join();
  // The answer still reaches its caller; the built-in model's status no longer changes the record.
  EXPECT_EQ(outcome, ModelOutcome::completed("Late but whole."));
  const auto seen = model_events().size();
  ASSERT_TRUE(bridge_->send_command(Json{{"command", "llm_status"}}));
  ASSERT_TRUE(eventually([&] { return model_events().size() > seen; }));
  EXPECT_EQ(bridge_->status(), ollama_status);
}

}  // namespace
}  // namespace corvalune::testing
