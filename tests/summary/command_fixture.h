#pragma once
// The summary commands reached through the command guard exactly as pages reach them, over a real store
// in a temporary folder and the language model bridge answered by the scripted model. Live assistance
// runs on its own manager, whose agenda lookup a test can fill in; the wall clock is a manual one.

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "commands/call_probe.h"
#include "language_model/bridge.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "summary/commands.h"
#include "summary/component.h"
#include "summary/live_assistance/live.h"
#include "summary/runs.h"
#include "support/fake_shell.h"
#include "support/module_view.h"
#include "support/scripted_model.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::testing {

class SummaryCommandFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNowMillis = 1'800'000'000'000;

  void SetUp() override {
    app_.shell.set(&shell_);
    store_ = std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
    ASSERT_TRUE(store_ && store_->is_open());
    ASSERT_TRUE(app_.store.set(store_));
    bridge_ = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
    ASSERT_TRUE(app_.language_model.set(bridge_));
    model_ = std::make_unique<ScriptedModel>(bridge_);
    auto ready = language_model::LanguageModelStatus::built_in("ready");
    ready.available = true;  // the built-in model answering
    bridge_->store_status(ready);
    // The template stays the default, so passes ask the model nothing about which template fits.
    ASSERT_TRUE(store::save_setting(*store_, "summary.template.automatic", "off"));
    live_ = std::make_unique<summary::SummaryManager>(summary::LiveServices{
        app_.shell, &app_.store, &app_.language_model, {}, [this](const std::optional<std::string>&) {
          return agenda_;
        }});
    commands_ = std::make_unique<summary::CommandServices>(
        summary::CommandServices{app_.store, view_of<summary::kSharedModule>(app_).summaries, *live_, {}});
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(summary::install_summary_commands(*dispatcher, *commands_));
    app_.dispatcher = dispatcher;
  }

  void TearDown() override {
    live_->stop();
    view_of<summary::kSharedModule>(app_).summaries.stop();
    runtime_->shutdown();
    model_.reset();
    bridge_->stop();
  }

  // Calls a command from the main window and waits for its one answer.
  lib::testing::Answer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return lib::testing::one_answer(handler_, name, "main", args.dump());
  }
  nlohmann::json ok_json(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
  }

  // One live utterance of the recording in progress (which the first one creates).
  void speak(const std::string& id, const std::string& text, std::int64_t start_ms, std::int64_t end_ms,
             std::optional<std::string> speaker = "Ann") {
    auto gate = store_->write_gate();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(
        store_->append_live_utterance(*gate, {id, "system", text, speaker, index_++, start_ms, end_ms}));
  }

  std::int64_t int_of(const std::string& sql) { return query_int(*store_, sql); }
  std::optional<std::string> text_of(const std::string& sql) { return query_text(*store_, sql); }
  void run_sql(const std::string& sql) { execute_sql(*store_, sql); }

  // The payloads of "corvalune://summary" sent to the main window so far.
  std::vector<nlohmann::json> summary_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : shell_.emitted())
      if (e.event == "corvalune://summary" && e.label == "main")
        out.push_back(nlohmann::json::parse(e.payload));
    return out;
  }
  std::size_t requests_of(const std::string& stage) const {
    std::size_t count = 0;
    for (const auto& r : model_->requests()) count += r.id.starts_with(stage + "-");
    return count;
  }

  base::ManualClock clock_{kNowMillis};
  base::ScopedClockOverride clock_override_{clock_};
  TempDir temp_;
  FakeShell shell_;
  lib::Services app_;
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  std::shared_ptr<store::StoreHandle> store_;
  std::shared_ptr<language_model::LanguageModelBridge> bridge_;
  std::unique_ptr<ScriptedModel> model_;
  std::optional<std::string> agenda_;
  std::unique_ptr<summary::SummaryManager> live_;
  std::unique_ptr<summary::CommandServices> commands_;
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
  std::int64_t index_ = 0;
};

}  // namespace corvalune::testing
