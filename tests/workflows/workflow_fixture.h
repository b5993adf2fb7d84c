#pragma once
// A role-workflow installation for tests: the in-memory shell, a real store in a temporary folder, the
// workflow library's commands behind the command guard, the language model bridge answered by the
// scripted model, and the run queue with its manager. Recordings and their speech acts are seeded
// through the store's own connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/call_probe.h"
#include "follow_up_reminder/commands.h"
#include "follow_up_reminder/reminder.h"
#include "integrations/component.h"
#include "language_model/bridge.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "meeting_workflows/component.h"
#include "role_workflows/commands.h"
#include "role_workflows/component.h"
#include "role_workflows/manager.h"
#include "role_workflows/model_client.h"
#include "role_workflows/runs.h"
#include "store/sql.h"
#include "store/store_handle.h"
#include "support/fake_shell.h"
#include "support/scripted_model.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "workflow_analysis/analysis.h"
#include "workflow_analysis/speech_acts.h"
#include "workflows/commands.h"
#include "workflows/manager.h"

namespace corvalune::testing {

// One utterance of a seeded recording.
struct Said {
  std::string stable_id = {};
  std::optional<std::string> speaker = {};
  std::string text = {};
  std::int64_t start_ms = 0;
};

// One speech act of a seeded recording.
struct Act {
  Act(std::string stable_id_, std::string kind_, std::string state_, std::string quote_,
      std::string responds_to_ = "[]", std::string replaces_ = "[]", std::int64_t window_ = 0)
      : stable_id(std::move(stable_id_)),
        kind(std::move(kind_)),
        state(std::move(state_)),
        quote(std::move(quote_)),
        responds_to(std::move(responds_to_)),
        replaces(std::move(replaces_)),
        window(window_) {}

  std::string stable_id = {};
  std::string kind = {};
  std::string state = {};
  std::string quote = {};
  std::string responds_to = "[]";
  std::string replaces = "[]";
  std::int64_t window = 0;
};

class WorkflowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    workflow_analysis::clear_kinds_cache();
    app_.shell.set(&shell_);
    // After the integrations' view, whose workflow hooks the run queue and the meeting workflows fill.
    ASSERT_TRUE(lib::ModuleLine<integrations::kModule>::view(app_));
    auto runs = lib::ModuleLine<role_workflows::kRunsModule>::view(app_);
    ASSERT_TRUE(runs) << runs.error();
    runs_view_ = *runs;
    auto meeting = lib::ModuleLine<meeting_workflows::kModule>::view(app_);
    ASSERT_TRUE(meeting) << meeting.error();
    meeting_view_ = *meeting;
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(role_workflows::install_definition_commands(*dispatcher, runs_view_->commands));
    app_.dispatcher = dispatcher;
    store_ = std::shared_ptr<store::StoreHandle>(open_store(temp_.path()));
    ASSERT_TRUE(store_);
    app_.store.set(store_);
    shell::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(shell_.create_window(main));
    handler_ = lib::make_command_handler(app_);
    bridge_ = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
    model_ = std::make_unique<ScriptedModel>(bridge_);
    manager_ = std::make_unique<role_workflows::WorkflowRuns>(
        role_workflows::RunnerServices{.store = app_.store,
                                       .model =
                                           [this](std::shared_ptr<role_workflows::RunHandle> handle) {
                                             return role_workflows::bridge_model(bridge_, std::move(handle));
                                           },
                                       .speech_acts = {},
                                       .discover_active = [this] { return discover_active_.load(); },
                                       .count_failure = [this] { ++failures_counted_; }});
  }

  // Runs the queue with the speech-acts pass, as the application does: recordings without speech acts
  // are classified first (the fixture's own manager uses the stored acts as they are).
  void use_speech_act_pass() {
    manager_.reset();
    manager_ = std::make_unique<role_workflows::WorkflowRuns>(
        role_workflows::RunnerServices{.store = app_.store,
                                       .model =
                                           [this](std::shared_ptr<role_workflows::RunHandle> handle) {
                                             return role_workflows::bridge_model(bridge_, std::move(handle));
                                           },
                                       .speech_acts = workflow_analysis::speech_act_pass(),
                                       .discover_active = [this] { return discover_active_.load(); },
                                       .count_failure = [this] { ++failures_counted_; }});
  }

  void TearDown() override {
    manager_.reset();
    model_.reset();
    bridge_.reset();
    runtime_->shutdown();
  }

  lib::testing::Answer call(const std::string& name, const std::string& args = "{}") {
    return lib::testing::one_answer(handler_, name, "main", args);
  }

  // A finished recording (unless `finished` is false) with its utterances, every speech-act window
  // complete unless `complete_windows` says how many are.
  std::int64_t add_recording(const std::string& title, const std::vector<Said>& lines, bool finished = true) {
    auto db = store_->connection();
    EXPECT_TRUE(db);
    auto insert =
        (*db)->prepare("INSERT INTO sessions(started_at, ended_at, title) VALUES(1700000000, ?1, ?2)");
    EXPECT_TRUE(insert);
    EXPECT_TRUE(insert->bind_all(finished ? std::optional<std::int64_t>(1700003600) : std::nullopt, title));
    EXPECT_TRUE(insert->execute());
    const std::int64_t id = (*db)->last_insert_rowid();
    std::int64_t index = 0;
    for (const auto& line : lines) {
      auto row = (*db)->prepare(
          "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
          "VALUES(?1, ?2, ?3, 'system', ?4, ?5, 100, ?6, ?7)");
      EXPECT_TRUE(row);
      EXPECT_TRUE(row->bind_all(id, index++, line.stable_id, line.start_ms, line.start_ms + 500, line.speaker,
                                line.text));
      EXPECT_TRUE(row->execute());
    }
    return id;
  }

  void add_acts(std::int64_t recording, const std::vector<Act>& acts) {
    auto db = store_->connection();
    ASSERT_TRUE(db);
    for (const auto& act : acts) {
      auto row = (*db)->prepare(
          "INSERT INTO memory_acts(session_id, stable_id, kind, state, quote, responds_to, replaces, "
          "window_index, "
          "source_revision, protocol) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 'test')");
      ASSERT_TRUE(row);
      ASSERT_TRUE(row->bind_all(recording, act.stable_id, act.kind, act.state, act.quote, act.responds_to,
                                act.replaces, act.window));
      ASSERT_TRUE(row->execute()) << act.quote;
    }
  }

  // Marks `count` speech-act windows of the recording complete.
  void complete_windows(std::int64_t recording, int count) {
    auto db = store_->connection();
    ASSERT_TRUE(db);
    for (int window = 0; window < count; ++window) {
      auto row = (*db)->prepare(
          "INSERT INTO memory_enrichment_windows(session_id, pass, window_index, first_row, last_row, "
          "source_revision, protocol, outcome, attempts, facts) VALUES(?1, 'acts', ?2, 0, 0, 1, 'test', "
          "'complete', 1, 0)");
      ASSERT_TRUE(row);
      ASSERT_TRUE(row->bind_all(recording, window));
      ASSERT_TRUE(row->execute());
    }
  }

  // Queues a run in its own transaction, as the start command and the scheduler do.
  Result<std::int64_t> queue(const std::string& graph_text, std::vector<std::int64_t> meetings,
                             std::optional<std::string> event_key = std::nullopt, std::string input = "{}",
                             std::int64_t workflow_id = 1) {
    auto db = store_->connection();
    if (!db) return fail(db.error());
    std::int64_t id = 0;
    TRY(store::in_immediate_transaction(**db, [&]() -> Result<void> {
      id = TRY(base::as_text(role_workflows::queue_run(**db, role_workflows::QueuedRun{.workflow_id = workflow_id,
                                                                         .graph_text = graph_text,
                                                                         .meetings = std::move(meetings),
                                                                         .origin = "manual",
                                                                         .event_key = std::move(event_key),
                                                                         .input = std::move(input)})));
      return ok();
    }));
    return id;
  }

  // Starts the next queued run and waits for its thread to end.
  void run_queue() {
    manager_->start_next_queued_run();
    manager_->join_runs();
  }

  role_workflows::WorkflowRun run(std::int64_t id) {
    auto loaded = role_workflows::load_run(*store_, id);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? std::move(*loaded) : role_workflows::WorkflowRun{};
  }

  std::int64_t int_of(const std::string& sql) { return query_int(*store_, sql); }
  void exec(const std::string& sql) { execute_sql(*store_, sql); }

  TempDir temp_;
  FakeShell shell_;
  lib::Services app_;
  std::shared_ptr<store::StoreHandle> store_ = {};
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  lib::CommandHandler handler_;
  std::shared_ptr<language_model::LanguageModelBridge> bridge_ = {};
  std::unique_ptr<ScriptedModel> model_ = {};
  std::atomic<bool> discover_active_{false};
  std::atomic<int> failures_counted_{0};
  std::unique_ptr<role_workflows::WorkflowRuns> manager_ = {};
  // The views of the run queue and of the meeting workflows as the application builds them, with the
  // hooks they fill in each other: the commands' views, and the slots a test fills with what it drives
  // (the run queue's stays empty, so the commands start nothing).
  role_workflows::Runs* runs_view_ = nullptr;
  meeting_workflows::MeetingWorkflowsLifecycle* meeting_view_ = nullptr;
};

}  // namespace corvalune::testing
