// Research runs from start to end through the functions the Discover commands call, over the kit's
// history in a store file: one active run at a time, cancellation, the worker's failures, telemetry and
// the failure log, continuation from saved evidence (also after the process working on a run was
// killed), the model readiness wait, and what the run body puts into the run's context.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/environment.h"
#include "discover/run/model_call.h"
#include "discover/model/model_client.h"
#include "discover/model_readiness.h"
#include "discover/research_pipeline.h"
#include "discover/run_body.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "discover/run/run_texts.h"
#include "discover/runs.h"
#include "discover/run/summary_request.h"
#include "language_model/bridge.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"
#include "support/fake_maker_service.h"
#include "support/test_child.h"
#include "support/fake_shell.h"
#include "support/scripted_model.h"
#include "support/wait.h"
#include "telemetry/manager.h"
#include "discover/run_fixture.h"

namespace corvalune::testing {
namespace {

using discover::RunState;
using discover::RunView;

// A model client whose status, preload and completions the test sets.
class StatusModel final : public discover::StageClient {
 public:
  language_model::LanguageModelStatus status() const override {
    auto status =
        status_.with_locked_const([](const language_model::LanguageModelStatus& s) { return s; });
    // The count rises after the copy is taken. A test that sees reads > 0 therefore knows the
    // caller already holds the old status, and a set_status from then on can only affect a later
    // read.
    ++reads;
    return status;
  }
  Result<void> preload() override {
    // Counted before the error check, so a preload that fails counts as an attempt too.
    ++preloads;
    if (preload_error) return fail(uncoded, *preload_error);
    return {};
  }
  void release() override { ++releases; }
  discover::StageOutcome complete_with_start_check(const std::string&, discover::StagePrompt,
                                                   const discover::TextCallback&,
                                                   const discover::StartCheck& check) override {
    // The check runs before any reply is made, and what it returns ends the request in place of
    // the reply. Without a refusal the stage gets an empty JSON object as the model's text.
    if (auto refused = check()) return *refused;
    return discover::StageOutcome::reply("{}");
  }
  void cancel(const std::string& tag) override { cancelled_tag = tag; }

  // Takes the same lock as status(), because tests change the status while a run on another thread
  // is reading it.
  void set_status(language_model::LanguageModelStatus status) {
    status_.with_locked([&](language_model::LanguageModelStatus& s) { s = std::move(status); });
  }

  // A plain field without a lock: set it before the run starts, as the run's worker reads it in
  // preload().
  std::optional<std::string> preload_error;
  // Atomic because the run's worker raises them while the test thread may read them.
  std::atomic<int> preloads{0}, releases{0};
  // The status reads answered so far.
  mutable std::atomic<int> reads{0};
  std::string cancelled_tag;

 private:
  // Starts as available, so a test that never calls set_status gets past the readiness wait at
  // once. It is mutable because status() is const and still has to take the lock.
  mutable base::Guarded<language_model::LanguageModelStatus> status_{[] {
    language_model::LanguageModelStatus ready;
    ready.available = true;
    return ready;
  }()};
};

// Adds the repair of interrupted runs to what the store does when it opens. The test that kills a
// process relies on it: reopening the history is what turns the row left behind into an
// interrupted run.
store::StoreOpenOptions with_run_repair() {
  store::StoreOpenOptions options;
  options.startup_repairs.push_back(discover::recover_interrupted_runs_at_open);
  return options;
}

// A run's view as the discover_run command reads it: a working run that no worker carries reads
// interrupted.
RunView read_view(discover::RunServices& services, std::int64_t run) {
  auto store = services.store.get();
  EXPECT_TRUE(store);
  // The callback decides how a row in a working state reads. A row stored as 'controlling' stays
  // so while worker_alive(id) is true and reads failed, with the interrupted detail, when it is
  // false. Tests that call load_run_view without a callback look at the row as stored.
  return discover::load_run_view(*store, run, [&services](std::int64_t id) {
           return services.manager.worker_alive(id);
         }).value();
}

// The kit's history with everything a run needs around it; stages are set per test.
class RunHarness {
 public:
  RunHarness() {
    environment.set("CORVALUNE_DATA_DIR", history.data_dir().string());
    attach_store();
    // Reads the member when a run asks for its client, so the run and the test share one
    // StatusModel and the test can look at its counters afterwards.
    services.make_model_client = [this] { return model; };
    // Reports the search index as caught up, because start_run refuses a question with the
    // still-indexing text when this answers false.
    services.search_caught_up = [](store::StoreHandle&) -> Result<bool> { return true; };
    shell_ref.set(&shell);
  }
  // A destructor's body runs before the members are destroyed, so the manager is stopped while the
  // store, the slots and the model that a worker may be using still exist.
  ~RunHarness() { manager.stop(); }

  void attach_store() {
    // The deleter does nothing because history owns the store. The slot only borrows it and must
    // not be used once history is gone.
    store_slot.set(std::shared_ptr<store::StoreHandle>(&history.store(), [](store::StoreHandle*) {}));
  }

  // Reads column 0 of the first row as an integer, so the query has to yield a row even over an
  // empty table, as COUNT(*) and MAX(id) do.
  std::int64_t count(std::string_view sql) {
    auto db = history.store().connection();
    auto statement = (*db)->prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    EXPECT_TRUE(*statement->step());
    return statement->column_int64(0);
  }

  RunView view(std::int64_t run) { return read_view(services, run); }
  RunView wait_for_end(std::int64_t run) {
    // An empty active_run() also compares unequal to the id, so a freed slot ends the wait as well
    // as another run taking it. The slot is all this looks at: the outcome is read from the store
    // below.
    EXPECT_TRUE(eventually([&] { return manager.active_run() != run; }, std::chrono::seconds(20)));
    // The join comes before the view and before the caller's checks. Once it returns, locals that
    // the stage lambdas wrote through references can be read without a lock.
    manager.join_workers();
    return view(run);
  }
  std::vector<RunView> discover_events() {
    std::vector<RunView> views;
    for (const auto& emitted : shell.emitted()) {
      // Other events sent through the shell are skipped, so back() on the result is the last view
      // the run published and not some unrelated event.
      if (emitted.event != "corvalune://discover") continue;
      EXPECT_EQ(emitted.label, std::optional<std::string>("main"));
      views.push_back(RunView::parse(emitted.payload).value());
    }
    return views;
  }
  discover::StartRequest question(std::string text) {
    discover::StartRequest request;
    request.question = std::move(text);
    request.scope = "all";
    return request;
  }

  // Members are initialised in the order they are declared: history comes first because
  // data_folder takes its folder, and services comes last because it is built from the slots, the
  // manager and the environment above it.
  DiscoverHistory history{with_run_repair()};
  base::Environment environment;
  base::DataFolder data_folder{history.data_dir()};
  base::Slot<store::StoreHandle> store_slot;
  base::Slot<language_model::LanguageModelBridge> bridge_slot;
  base::Slot<telemetry::TelemetryManager> telemetry_slot;
  discover::DiscoverManager manager;
  FakeShell shell;
  shell::ShellRef shell_ref;
  std::shared_ptr<StatusModel> model = std::make_shared<StatusModel>();
  discover::RunServices services{.store = store_slot,
                                 .language_model = bridge_slot,
                                 .manager = manager,
                                 .environment = environment,
                                 .data_folder = data_folder,
                                 .shell = &shell_ref,
                                 .telemetry = &telemetry_slot};
};

using Stage = std::function<Result<void>(discover::RunContext&, discover::RunMemory&, const discover::ProgressSink&)>;

// The shortest stage that succeeds: it moves the run straight to answered with no detail. Tests
// use it where only what happens around the stage matters.
Stage answering() {
  return [](discover::RunContext& ctx, discover::RunMemory&, const discover::ProgressSink& sink) -> Result<void> {
    return discover::advance_run_state(ctx, sink, RunState::answered, std::nullopt);
  };
}

// Waits, in a working state, until the run is cancelled.
Stage waiting_for_cancel(std::atomic<bool>* started = nullptr) {
  // The lambda keeps the bare pointer, so the flag has to outlive the run. A null pointer means
  // that nobody wants to know when the stage began.
  return [started](discover::RunContext& ctx, discover::RunMemory&,
                   const discover::ProgressSink& sink) -> Result<void> {
    TRY(discover::advance_run_state(ctx, sink, RunState::retrieving, "Searching the transcripts"));
    // Raised only after the state change has succeeded, so a test that sees the flag can expect
    // the stored run to read retrieving.
    if (started) started->store(true);
    // The limit keeps a cancel that never arrives from hanging the whole test program: after 20
    // seconds the expectation fails and the stage still returns.
    EXPECT_TRUE(eventually([&] { return ctx.cancel_flag->load(); }, std::chrono::seconds(20)));
    // A stage reports a cancel as a failure with this text. The run is nevertheless expected to
    // end cancelled, not failed.
    return fail(uncoded, std::string(discover::kPipelineCancelledText));
  };
}

// A file that cannot be opened gives an empty string, not an error. A caller that needs the file
// notices by its content, as the failure log's test does by counting records.
std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DiscoverRunStart, RefusesWhatCannotBeResearchedAndWritesNothing) {
  RunHarness h;
  h.services.stages.pipeline = answering();
  const auto kickoff = h.history.recording("kickoff").id;
  struct Case {
    std::string question, scope;
    std::optional<std::vector<std::int64_t>> sessions;
    std::optional<std::int64_t> parent, meeting;
    std::string_view error;
  };
  // The blank question has nothing left after trimming, and 501 characters are one more than the
  // 500 accepted. "All" fails because scope names are matched with their case. An empty list of
  // sessions is refused as no choice, and an id without a run is refused as a parent. The last row
  // names a meeting but no recording selected for it.
  const std::vector<Case> cases = {
      {" \t ", "all", {}, {}, {}, discover::kNoQuestionText},
      {std::string(501, 'q'), "all", {}, {}, {}, discover::kQuestionTooLongText},
      {"When?", "sessions", std::vector<std::int64_t>{}, {}, {}, "Choose at least one recording to search."},
      {"When?", "about", {}, {}, {}, "There is no recording to ask about."},
      {"When?", "selected", {}, {}, {}, "There is no selected recording to research."},
      {"When?", "current", {}, {}, {}, "There is no current recording to ask about."},
      {"When?", "All", {}, {}, {}, "Unknown Discover scope: All"},
      {"When?", "all", {}, 999999, {}, discover::kParentGoneText},
      {"When?", "all", {}, {}, kickoff, discover::kMeetingFilesText},
  };
  for (const auto& c : cases) {
    // Filled by position: sessions, parent and meeting are the third, fourth and sixth members,
    // and the fifth stays empty in these cases.
    discover::StartRequest request{c.question, c.scope, c.sessions, c.parent, std::nullopt, c.meeting};
    auto started = discover::start_run(h.services, request);
    ASSERT_FALSE(started) << c.question.substr(0, 10) << " " << c.scope;
    EXPECT_EQ(started.error().text(), c.error);
  }
  // The question itself is acceptable now, so the refusal can come only from the index not having
  // caught up.
  h.services.search_caught_up = [](store::StoreHandle&) -> Result<bool> { return false; };
  EXPECT_EQ(discover::start_run(h.services, h.question("When?")).error().text(),
            discover::kStillIndexingText);
  // Checked after all the refusals together: a single row written before its check would show
  // here. The manager must not have kept its slot either, or the next question would be refused.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM research_runs"), 0);
  EXPECT_FALSE(h.manager.busy());
}

// Cancelling while the run's model request is in flight: the manager hands the request's id to the
// bridge, the request ends at once as cancelled (the model itself never answers) and the run ends
// cancelled, without waiting for the model's time limit.
TEST(DiscoverRunStart, CancelEndsARequestInFlight) {
  RunHarness h;
  auto bridge = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
  h.bridge_slot.set(bridge);
  ScriptedModel scripted{bridge};
  // The one scripted answer hangs, so the request can end only from the application's side.
  scripted.add({.hang = true});
  // The real bridge client answers; only loading is left out.
  class Loaded final : public discover::StageClient {
   public:
    explicit Loaded(std::shared_ptr<discover::StageClient> inner) : inner_(std::move(inner)) {}
    language_model::LanguageModelStatus status() const override { return inner_->status(); }
    // Succeeds without asking the bridge, so the first request the scripted model sees is the
    // stage's own.
    Result<void> preload() override { return {}; }
    void release() override {}
    // Passed on, so that a cancel given to this wrapper reaches the client that holds the request.
    // An empty override would leave the hanging request waiting.
    void cancel(const std::string& tag) override { inner_->cancel(tag); }
    discover::StageOutcome complete_with_start_check(const std::string& tag, discover::StagePrompt request,
                                                     const discover::TextCallback& on_text,
                                                     const discover::StartCheck& check) override {
      return inner_->complete_with_start_check(tag, std::move(request), on_text, check);
    }

   private:
    std::shared_ptr<discover::StageClient> inner_;
  };
  // The bridge is captured by value, which keeps it alive for as long as the factory or a client
  // made from it exists.
  h.services.make_model_client = [bridge] { return std::make_shared<Loaded>(discover::make_bridge_client(bridge)); };
  // Written by the run's worker through a reference and read only after wait_for_end has joined
  // that worker.
  std::optional<discover::StageOutcome> outcome;
  h.services.stages.pipeline = [&outcome](discover::RunContext& ctx, discover::RunMemory&,
                                          const discover::ProgressSink& sink) -> Result<void> {
    outcome = discover::call_model(ctx, "plan", "Plan the question.", "When?", 64, 0.1f, std::nullopt);
    // Without a cancel the stage would go on to answered, so the cancelled state checked below
    // depends on the flag having been set by the time the request returned.
    if (ctx.cancel_flag->load()) return fail(uncoded, std::string(discover::kPipelineCancelledText));
    return discover::advance_run_state(ctx, sink, RunState::answered, std::nullopt);
  };

  auto started = discover::start_run(h.services, h.question("When is the launch?"));
  ASSERT_TRUE(started) << started.error();
  // Waits until the model has received the request. A cancel sent earlier could stop the run
  // before the request began and would not test one in flight.
  ASSERT_TRUE(eventually([&] { return scripted.requests().size() == 1; }));
  ASSERT_TRUE(h.manager.cancel(started->id));
  EXPECT_EQ(h.wait_for_end(started->id).state, RunState::cancelled);
  ASSERT_TRUE(outcome);
  // The request's own outcome is checked apart from the run's state, since the run would end
  // cancelled through the flag whatever kind of outcome call_model returned.
  EXPECT_EQ(outcome->kind, discover::StageOutcome::Kind::cancelled);
  // The model was told to stop the very request that was in flight.
  const std::string id = scripted.requests()[0].id;
  const auto commands = scripted.commands();
  // Looks through the commands for the one cancel with this id, since others may have been sent.
  // value() with a default lets a command without an id count as no match instead of throwing.
  EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [&](const nlohmann::json& command) {
    return command.value("command", "") == "llm_cancel" && command.value("id", "") == id;
  }));
}

TEST(DiscoverRunStart, StoresTheTrimmedQuestionAndItsScope) {
  RunHarness h;
  h.services.stages.pipeline = answering();
  const auto kickoff = h.history.recording("kickoff").id;
  // 500 characters (here two-byte ones) are accepted; one meeting's own recording is its selection.
  const std::string long_question = "  " + [] {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "é";
    return text;
  }() + "\n";
  // The scope asked for is "sessions", with the meeting's own recording as its one entry. The same
  // meeting without that entry is refused in the test of refusals above.
  discover::StartRequest request{long_question, "sessions", std::vector<std::int64_t>{kickoff}, std::nullopt,
                                 std::nullopt, kickoff};
  auto started = discover::start_run(h.services, request);
  ASSERT_TRUE(started) << started.error();
  // The view returned is the run as it was started. Later states have to be read again from the
  // store or taken from the events.
  EXPECT_EQ(started->state, RunState::planning);
  // 500 two-byte characters are 1000 bytes, so the two leading spaces and the line break were
  // trimmed. It also shows that the limit counts characters: counted in bytes, this question would
  // be twice the 500 allowed.
  EXPECT_EQ(started->question.size(), 1000u);
  EXPECT_EQ(started->scope_kind, "selected");
  EXPECT_EQ(started->scope_session_ids, std::vector<std::int64_t>{kickoff});
  EXPECT_EQ(h.wait_for_end(started->id).state, RunState::answered);
  // A follow-up stores its parent.
  auto follow = discover::start_run(
      h.services, {"And then?", "all", std::nullopt, started->id, std::nullopt, std::nullopt});
  ASSERT_TRUE(follow) << follow.error();
  EXPECT_EQ(follow->parent_run_id, started->id);
  EXPECT_EQ(h.wait_for_end(follow->id).state, RunState::answered);
}

TEST(DiscoverRunStart, OneActiveRunAndCancellation) {
  RunHarness h;
  std::atomic<bool> working{false};
  h.services.stages.pipeline = waiting_for_cancel(&working);
  auto first = discover::start_run(h.services, h.question("Who takes the screenshots?"));
  ASSERT_TRUE(first) << first.error();
  // From here the worker is known to be inside the stage, which makes the refusal, the row count
  // and the retrieving state below independent of thread timing.
  ASSERT_TRUE(eventually([&] { return working.load(); }));
  EXPECT_EQ(h.manager.active_run(), first->id);

  // A second question is refused before it writes a row that no worker would ever finish.
  auto second = discover::start_run(h.services, h.question("And the budget?"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), discover::kRunActiveText);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM research_runs"), 1);
  // While it works, the run reads as it is (not as an abandoned one).
  EXPECT_EQ(h.view(first->id).state, RunState::retrieving);

  // Cancelling another id changes nothing; cancelling the run ends it cancelled.
  ASSERT_TRUE(h.manager.cancel(first->id + 1));
  EXPECT_EQ(h.manager.active_run(), first->id);
  ASSERT_TRUE(h.manager.cancel(first->id));
  const RunView ended = h.wait_for_end(first->id);
  EXPECT_EQ(ended.state, RunState::cancelled);
  EXPECT_EQ(ended.detail, std::optional<std::string>(discover::kCancelledDetail));
  // The last event carries the final view.
  const auto events = h.discover_events();
  // Has to stop the test when it fails, because back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().id, first->id);
  EXPECT_EQ(events.back().state, RunState::cancelled);
  // One preload and one release for the run, a cancelled one included: the refused second question
  // must not have touched the model.
  EXPECT_EQ(h.model->preloads.load(), 1);
  EXPECT_EQ(h.model->releases.load(), 1);
  // Cancelling a finished run is no error and changes nothing.
  EXPECT_TRUE(h.manager.cancel(first->id));
  EXPECT_EQ(h.view(first->id).state, RunState::cancelled);

  // The slot is free again.
  h.services.stages.pipeline = answering();
  auto next = discover::start_run(h.services, h.question("And the budget?"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(h.wait_for_end(next->id).state, RunState::answered);
}

TEST(DiscoverManagerSlot, CancelStopsTheRequestInFlight) {
  discover::DiscoverManager manager;
  discover::RunShares shares;
  std::vector<std::string> cancelled;
  // Stands in for the model client and records each request id the manager asks to stop, so the
  // test needs neither a model nor a worker.
  shares.canceller = std::make_shared<const discover::RequestCanceller>(
      [&](const std::string& id) { cancelled.push_back(id); });
  // The manager and the test keep hold of the same flag and request slot through pointers. That is
  // why a slot filled after the registration is still seen by cancel().
  ASSERT_TRUE(manager.begin_run(7, shares));
  // A gate over the run's shares fills the slot the registration reads.
  shares.in_flight->with_locked([](std::optional<std::string>& held) { held = "discover-7-plan-1"; });
  EXPECT_EQ(manager.begin_run(8, discover::RunShares{}).error().text(), discover::kRunActiveText);
  // Ending a run that does not hold the slot changes nothing. Otherwise the refused run 8 could
  // free the slot under run 7.
  manager.end_run(8);
  EXPECT_EQ(manager.active_run(), 7);
  // Cancelling an id that is not active succeeds without effect, so the flag of run 7 stays down.
  ASSERT_TRUE(manager.cancel(8));
  EXPECT_FALSE(shares.cancel_flag->load());
  // No id means whichever run is active. The flag stops the run between requests, and the
  // canceller stops the request it is waiting for.
  ASSERT_TRUE(manager.cancel(std::nullopt));
  EXPECT_TRUE(shares.cancel_flag->load());
  // Exactly one entry: the cancel for run 8 did not reach the canceller, and the cancel of run 7
  // passed on the id found in the slot.
  EXPECT_EQ(cancelled, std::vector<std::string>{"discover-7-plan-1"});
  EXPECT_EQ(manager.active_run(), 7);  // until the worker ends it
  manager.end_run(7);
  EXPECT_FALSE(manager.busy());
}

TEST(DiscoverRunWorker, FailuresEndTheRunFailedAndFreeTheSlot) {
  struct Case {
    std::string name;
    std::optional<std::string> preload_error;
    Stage pipeline;
    std::string detail;
    bool body_runs;
  };
  // The two failures fall on either side of the run body. When loading fails the stage is never
  // entered and the load error becomes the detail. When the stage fails its own error text becomes
  // the detail unchanged.
  const std::vector<Case> cases = {
      {"preload", "Local AI is off.", answering(), "Local AI is off.", false},
      {"stage",
       std::nullopt,
       [](discover::RunContext&, discover::RunMemory&, const discover::ProgressSink&) -> Result<void> {
         return fail(uncoded, std::string("planning failed: no JSON object in reply"));
       },
       "planning failed: no JSON object in reply", true},
  };
  for (const auto& c : cases) {
    // A new harness for each case, so the release count and the list of events start from nothing.
    RunHarness h;
    h.model->preload_error = c.preload_error;
    bool ran = false;
    // Wraps the case's stage to note that it was entered, which the final state alone would not
    // tell: both cases end failed.
    h.services.stages.pipeline = [&](discover::RunContext& ctx, discover::RunMemory& memory,
                                     const discover::ProgressSink& sink) {
      ran = true;
      return c.pipeline(ctx, memory, sink);
    };
    auto started = discover::start_run(h.services, h.question("When is the launch?"));
    ASSERT_TRUE(started) << started.error();
    const RunView ended = h.wait_for_end(started->id);
    EXPECT_EQ(ended.state, RunState::failed) << c.name;
    EXPECT_EQ(ended.detail, std::optional<std::string>(c.detail)) << c.name;
    EXPECT_EQ(ran, c.body_runs) << c.name;
    // The model is released once even where preload() reported an error, so the release does not
    // depend on a successful load.
    EXPECT_EQ(h.model->releases.load(), 1) << c.name;
    EXPECT_FALSE(h.manager.busy()) << c.name;
    ASSERT_FALSE(h.discover_events().empty());
    EXPECT_EQ(h.discover_events().back().state, RunState::failed) << c.name;
  }
}

TEST(DiscoverRunWorker, ReportsTheAskAndNotesAnExhaustedRunWithoutItsContent) {
  FakeMakerService telemetry_service;
  RunHarness h;
  // Set before the telemetry manager is created from this environment, so it finds the local test
  // service whenever it looks the address up.
  h.environment.set("CORVALUNE_TELEMETRY_BASE_URL", telemetry_service.base_url());
  auto telemetry = std::make_shared<telemetry::TelemetryManager>(h.environment);
  telemetry->enable();
  h.telemetry_slot.set(telemetry);
  // Stored below as both the query and the need of a controller step, which places it in the very
  // rows that the log's step count is taken from.
  const std::string secret = "Priya said the launch moves to the 17th";
  h.services.stages.pipeline = [&](discover::RunContext& ctx, discover::RunMemory&,
                                   const discover::ProgressSink& sink) -> Result<void> {
    {
      // The block lets go of the connection before the state change, which works on the same
      // store.
      auto db = ctx.store->connection();
      discover::fixture::exec(**db,
                              "INSERT INTO research_controller_steps(run_id, step, action, branch_index, query, need) "
                              "VALUES(?1, 1, 'exhausted', 0, ?2, ?2)",
                              ctx.run_id, secret);
    }
    return discover::advance_run_state(ctx, sink, RunState::exhausted, "Reasoning limit reached.");
  };
  auto started = discover::start_run(h.services, h.question("When does the launch move?"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(h.wait_for_end(started->id).state, RunState::exhausted);

  // Waits for both events, the ask's start and its end, because delivery can go on after the run
  // itself has ended.
  const auto sent = telemetry_service.wait_for("/v1/corvalune/telemetry", 2);
  ASSERT_EQ(sent.size(), 2u);
  // Each event leaves on its own delivery thread: they may arrive in either order.
  auto asked = nlohmann::json::parse(sent[0].body);
  auto finished = nlohmann::json::parse(sent[1].body);
  if (asked["kind"] != "ask_started") std::swap(asked, finished);
  EXPECT_EQ(asked["kind"], "ask_started");
  EXPECT_EQ(asked["properties"]["askModel"], "builtin_gemma4_e4b_it_mlx_4bit");
  EXPECT_EQ(asked["properties"]["retrieval"], "iresearch_embeddinggemma_v1");
  EXPECT_EQ(finished["kind"], "ask_finished");
  EXPECT_EQ(finished["properties"]["outcome"], "exhausted");
  EXPECT_EQ(finished["properties"]["durationBucket"], "under_10s");

  const std::string log = whole_file(h.history.data_dir() / "diagnostics" / "failures-latest.ndjson");
  std::istringstream lines(log);
  std::vector<nlohmann::json> records;
  // The log holds one JSON object on each line, so every line is parsed by itself.
  for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(records.size(), 1u) << log;
  const auto& record = records[0]["event"];
  EXPECT_EQ(record["kind"], "discover_exhausted");
  EXPECT_EQ(record["runId"], started->id);
  // Matches the single step row the stage inserted.
  EXPECT_EQ(record["controllerSteps"], 1);
  // Searched in the raw text and not in chosen fields, so the content would be found wherever in
  // the record it had been put.
  EXPECT_EQ(log.find("Priya"), std::string::npos) << log;
  telemetry->stop();
}

TEST(DiscoverRunWorker, DurationBuckets) {
  // Each bucket includes its lower bound and excludes its upper one: 9 seconds is still under_10s
  // and 10 is already 10_to_30s, 179 is 1_to_3m and 180 is 3_to_10m.
  const std::vector<std::pair<std::int64_t, std::string_view>> cases = {
      {0, "under_10s"}, {9, "under_10s"},  {10, "10_to_30s"}, {30, "30_to_60s"},
      {60, "1_to_3m"},  {179, "1_to_3m"}, {180, "3_to_10m"}, {600, "over_10m"}};
  for (const auto& [seconds, bucket] : cases) EXPECT_EQ(discover::ask_duration_bucket(seconds), bucket) << seconds;
}

TEST(DiscoverContinuation, ReopensOnlyAReasoningLimitedRun) {
  RunHarness h;
  std::int64_t exhausted = 0, answered = 0;
  {
    auto db = h.history.store().connection();
    exhausted = discover::fixture::insert_run(**db, "When is the launch?", "all", "[]", "exhausted");
    answered = discover::fixture::insert_run(**db, "What is the budget?", "all", "[]", "answered");
    // Gives the row values that differ from a fresh run's, so the checks for 0 passes and no
    // action after the continuation prove that reopening cleared them.
    discover::fixture::exec(**db,
                            "UPDATE research_runs SET model_passes = 9, controller_action = 'clarify' WHERE id = ?1",
                            exhausted);
  }

  // A run left working with no worker behind it reads interrupted, and can be continued.
  std::int64_t abandoned = 0;
  {
    auto db = h.history.store().connection();
    // 'controlling' is a working state, but the row was inserted directly and no worker was
    // registered for it. That combination is what makes a run read interrupted.
    abandoned = discover::fixture::insert_run(**db, "Who books the venue?", "all", "[]", "controlling");
  }
  EXPECT_EQ(h.view(abandoned).detail, std::optional<std::string>(discover::kInterruptedDetail));
  EXPECT_EQ(h.view(abandoned).state, RunState::failed);
  EXPECT_EQ(h.view(abandoned).failure, discover::RunFailure::interrupted);

  EXPECT_EQ(discover::continue_run(h.services, answered).error().text(), discover::kOnlyExhaustedText);
  EXPECT_EQ(discover::continue_run(h.services, 424242).error().text(), discover::kRunGoneText);
  // Another active run: refused, the exhausted run stays as it was.
  ASSERT_TRUE(h.manager.begin_run(answered, discover::RunShares{}));
  EXPECT_EQ(discover::continue_run(h.services, exhausted).error().text(), discover::kRunActiveText);
  // The refusal has to come before the row is changed. A row already moved to controlling would
  // have no worker and would read interrupted from then on.
  EXPECT_EQ(h.view(exhausted).state, RunState::exhausted);
  h.manager.end_run(answered);

  bool resumed = false;
  // A continuation enters through the resume stage. The pipeline stage is left unset here, so
  // nothing starts the question from the beginning.
  h.services.stages.resume = [&](discover::RunContext& ctx, discover::RunMemory& memory,
                                 const discover::ProgressSink& sink) {
    resumed = true;
    return answering()(ctx, memory, sink);
  };
  auto reopened = discover::continue_run(h.services, exhausted);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->state, RunState::controlling);
  EXPECT_EQ(reopened->detail, std::optional<std::string>(discover::kContinuingDetail));
  EXPECT_EQ(reopened->model_passes, 0u);
  EXPECT_EQ(reopened->controller_action, std::nullopt);
  EXPECT_EQ(h.wait_for_end(exhausted).state, RunState::answered);
  EXPECT_TRUE(resumed);
}

TEST(DiscoverContinuation, ModelAndCancelEndsBeforeTheResume) {
  RunHarness h;
  h.services.readiness = {.deadline = std::chrono::milliseconds(200), .poll = std::chrono::milliseconds(5)};
  bool resumed = false;
  h.services.stages.resume = [&](discover::RunContext&, discover::RunMemory&, const discover::ProgressSink&) {
    resumed = true;
    return Result<void>();
  };
  std::int64_t run = 0;
  {
    auto db = h.history.store().connection();
    run = discover::fixture::insert_run(**db, "When is the launch?", "all", "[]", "exhausted");
  }
  language_model::LanguageModelStatus missing;
  missing.download_required = true;
  h.model->set_status(missing);
  // Continuing succeeds although the model is missing: the wait for it belongs to the worker, so
  // its failure shows in the run's final state and not in this result.
  ASSERT_TRUE(discover::continue_run(h.services, run));
  RunView ended = h.wait_for_end(run);
  EXPECT_EQ(ended.state, RunState::failed);
  EXPECT_EQ(ended.detail, std::optional<std::string>(discover::kNeedsDownloadText));
  EXPECT_FALSE(resumed);
}

// A run waiting for its model to load sleeps until the next look at the model's status; a cancel wakes it
// at once, whatever its rest.
TEST(DiscoverContinuation, ACancelWakesARunWaitingForItsModel) {
  RunHarness h;
  // The poll of 40 seconds is longer than the 20 seconds wait_for_end allows, so a run that
  // noticed the cancel only after a full poll would fail the test. The deadline of two hours keeps
  // the wait from ending by itself.
  h.services.readiness = {.deadline = std::chrono::hours(2), .poll = std::chrono::seconds(40)};
  h.services.stages.resume = [&](discover::RunContext&, discover::RunMemory&, const discover::ProgressSink&) {
    ADD_FAILURE() << "resumed without a model";
    return Result<void>();
  };
  std::int64_t run = 0;
  {
    auto db = h.history.store().connection();
    run = discover::fixture::insert_run(**db, "When is the launch?", "all", "[]", "exhausted");
  }
  language_model::LanguageModelStatus loading;
  loading.loading = true;
  h.model->set_status(loading);
  ASSERT_TRUE(discover::continue_run(h.services, run));
  // Once this detail is stored, the worker has seen the loading status and is in its wait, so the
  // cancel below meets a waiting run and not one still starting.
  ASSERT_TRUE(eventually([&] {
    return discover::load_run_view(h.history.store(), run)->detail ==
           std::optional<std::string>(discover::kLoadingModelDetail);
  }));
  ASSERT_TRUE(h.manager.cancel(run));
  EXPECT_EQ(h.wait_for_end(run).state, RunState::cancelled);
}

// The second process of the test below: its own store connection and run machinery over the folder the
// test made, saving evidence for the recording and row it is given, then waiting to be killed.
void run_worker_until_killed(const std::string& argument) {
  // The argument is the folder, the recording's id and the row's stable id, separated by tabs in
  // that order. The parent test builds it the same way, so the two have to change together.
  std::istringstream fields(argument);
  std::string folder, recording, row;
  if (!std::getline(fields, folder, '\t') || !std::getline(fields, recording, '\t') || !std::getline(fields, row))
    _exit(5);
  const std::int64_t recording_id = std::stoll(recording);
  // Opened without the startup repairs, unlike the history's store: the repair is left to the
  // parent's reopening after the kill.
  auto store = store::StoreHandle::open(folder, {});
  if (!store) _exit(2);
  base::Slot<store::StoreHandle> slot;
  // Here the slot owns the store, while the harness only lends its own.
  slot.set(std::shared_ptr<store::StoreHandle>(std::move(*store)));
  base::Slot<language_model::LanguageModelBridge> no_bridge;
  base::Environment environment;
  environment.set("CORVALUNE_DATA_DIR", folder);
  base::DataFolder data_folder{folder};
  discover::DiscoverManager manager;
  discover::RunServices services{.store = slot,
                                 .language_model = no_bridge,
                                 .manager = manager,
                                 .environment = environment,
                                 .data_folder = data_folder};
  services.make_model_client = [] { return std::make_shared<StatusModel>(); };
  services.search_caught_up = [](store::StoreHandle&) -> Result<bool> { return true; };
  // Capturing by reference is sound because this function never returns: its locals live until the
  // process is killed.
  services.stages.pipeline = [&](discover::RunContext& ctx, discover::RunMemory&,
                                 const discover::ProgressSink& sink) -> Result<void> {
    {
      auto db = ctx.store->connection();
      discover::fixture::exec(**db,
                              "INSERT INTO research_branches(run_id, branch_index, label, queries, status) "
                              "VALUES(?1, 0, 'Launch date', '[\"launch\"]', 'pending')",
                              ctx.run_id);
      // The evidence and its link to branch 0 are both saved. The link is what the resumed run
      // reads back, by the key E1.
      discover::fixture::add_evidence(**db, ctx.run_id, "E1", "chunk-k", 0, recording_id, row);
      discover::fixture::exec(**db,
                              "INSERT INTO research_branch_evidence(run_id, branch_index, evidence_key) VALUES(?1, 0, 'E1')",
                              ctx.run_id);
    }
    // The evidence and the working state are stored before the parent is told, so whatever moment
    // the kill arrives, the row is already one that reads interrupted.
    TRY(discover::advance_run_state(ctx, sink, RunState::controlling, "Deciding whether more evidence is needed"));
    tell_parent_ready();
    // pause() returns after a handled signal, hence the loop. The stage must not return, or the
    // run would end in an orderly way.
    for (;;) pause();
  };
  if (!discover::start_run(services, {"When is the launch?", "all", {}, {}, {}, {}})) _exit(4);
  // Keeps the main thread, and with it the manager and the services the worker uses, in place
  // until the kill.
  for (;;) pause();
}

// The process working on a run is killed: after a restart the run reads interrupted, and a
// continuation reopens it and resumes from the evidence the first process saved.
CORVALUNE_TEST_CHILD("discover-run-worker", run_worker_until_killed);

TEST(DiscoverContinuation, ResumesARunWhoseProcessWasKilled) {
  RunHarness h;
  const auto kickoff = h.history.recording("kickoff");
  TestChild child = start_test_child("discover-run-worker", h.history.data_dir().string() + "\t" + std::to_string(kickoff.id) +
                                                     "\t" + kickoff.rows.front().stable_id);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child.wait_ready(60));
  // The child is killed and also reaped before the store is reopened, so by then no other process
  // is working on it.
  ASSERT_TRUE(child.kill_and_reap());

  // A restart repairs the abandoned run; the restarted application has its own services over the store.
  h.history.reopen();
  base::Slot<store::StoreHandle> restarted;
  restarted.set(std::shared_ptr<store::StoreHandle>(&h.history.store(), [](store::StoreHandle*) {}));
  discover::RunServices after{.store = restarted,
                              .language_model = h.bridge_slot,
                              .manager = h.manager,
                              .environment = h.environment,
                              .data_folder = h.data_folder,
                              .shell = &h.shell_ref,
                              .telemetry = &h.telemetry_slot};
  after.make_model_client = [&h] { return h.model; };
  after.search_caught_up = [](store::StoreHandle&) -> Result<bool> { return true; };
  // The id was given out in the other process. The history starts without runs, so the highest id
  // is the child's run.
  const auto run = h.count("SELECT MAX(id) FROM research_runs");
  const RunView interrupted = read_view(after, run);
  EXPECT_EQ(interrupted.state, RunState::failed);
  EXPECT_EQ(interrupted.detail, std::optional<std::string>(discover::kInterruptedDetail));
  EXPECT_EQ(interrupted.failure, discover::RunFailure::interrupted);

  std::vector<std::string> saved_keys;
  after.stages.resume = [&](discover::RunContext& ctx, discover::RunMemory& memory,
                            const discover::ProgressSink& sink) -> Result<void> {
    {
      auto db = ctx.store->connection();
      // Reads the keys from the store and not from the context, which shows that the first
      // process's evidence survived the kill on disk.
      auto keys = (*db)->prepare("SELECT evidence_key FROM research_branch_evidence WHERE run_id = ?1");
      EXPECT_TRUE(keys && keys->bind(1, ctx.run_id));
      while (*keys->step()) saved_keys.push_back(keys->column_text(0));
    }
    return answering()(ctx, memory, sink);
  };
  auto reopened = discover::continue_run(after, run);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->state, RunState::controlling);
  // Waits on the manager instead of using wait_for_end, because that helper reads through the
  // harness's own services and this test goes on with the restarted ones.
  ASSERT_TRUE(eventually([&] { return !h.manager.busy(); }, std::chrono::seconds(20)));
  h.manager.join_workers();
  EXPECT_EQ(read_view(after, run).state, RunState::answered);
  EXPECT_EQ(saved_keys, std::vector<std::string>{"E1"});
}

TEST(DiscoverReadiness, WaitEndsWithTheModelsOwnReason) {
  struct Case {
    std::string name;
    std::function<void(language_model::LanguageModelStatus&)> status;
    std::optional<std::string> error;  // none: ready
  };
  // The status's own text wins where it says something: "Start Ollama." comes back as it is, while
  // a runtime text of one space counts as missing and gives the standard text. Loading is the
  // exception: "Loading 40%" is shown as progress, and when the deadline passes the error is the
  // did-not-load text.
  const std::vector<Case> cases = {
      {"available", [](auto& s) { s.available = true; }, std::nullopt},
      {"download", [](auto& s) { s.download_required = true; }, std::string(discover::kNeedsDownloadText)},
      {"local only",
       [](auto& s) {
         s.local_only_required = true;
         s.text = "Use a local model.";
       },
       "Use a local model."},
      {"repair", [](auto& s) { s.repair_required = true; }, ""},
      {"runtime blank",
       [](auto& s) {
         s.runtime_required = true;
         s.text = " ";
       },
       std::string(discover::kNeedsOllamaText)},
      {"runtime text",
       [](auto& s) {
         s.runtime_required = true;
         s.text = "Start Ollama.";
       },
       "Start Ollama."},
      {"loading for ever",
       [](auto& s) {
         s.loading = true;
         s.text = "Loading 40%";
       },
       std::string(discover::kModelDidNotLoadText)},
      // No model can come: nothing to wait for, however long the deadline.
      {"cannot come",
       [](auto& s) {
         s.cannot_come = true;
         s.text = "No built-in model here.";
       },
       "No built-in model here."},
      {"cannot come, no text", [](auto& s) { s.cannot_come = true; }, std::string(discover::kNoBuiltInModelText)},
  };
  for (const auto& c : cases) {
    DiscoverHistory history;
    // The readiness check is called directly on a run context, with no manager and no worker, so
    // its result, its progress calls and model_down can be read on this thread.
    auto run = history.new_run("When?");
    auto model = std::make_shared<StatusModel>();
    language_model::LanguageModelStatus status;
    c.status(status);
    model->set_status(status);
    run.model_client = model;
    std::vector<std::string> shown;
    run.progress = [&](RunState state, std::string_view detail) {
      EXPECT_EQ(state, RunState::planning) << detail;  // the state the wait was asked for
      shown.emplace_back(detail);
    };
    // 30 milliseconds with a look every 5 leaves room for several reads of an unchanged loading
    // status, which is what makes the check that its text is shown just once meaningful.
    auto ready = discover::check_model_ready(run, RunState::planning,
                                             {.deadline = std::chrono::milliseconds(30), .poll = std::chrono::milliseconds(5)});
    if (!c.error) {
      EXPECT_TRUE(ready) << c.name;
      continue;
    }
    ASSERT_FALSE(ready) << c.name;
    EXPECT_EQ(ready.error().text(), *c.error) << c.name;
    // The run then fails as its model's failure, so the page leads to the model's settings.
    EXPECT_EQ(run.model_down, std::optional<std::string>(*c.error)) << c.name;
    if (c.name == "loading for ever") {
      // The loading text is shown once and stays the run's detail.
      EXPECT_EQ(shown, std::vector<std::string>{"Loading 40%"});
      auto view = discover::load_run_view(history.store(), run.run_id).value();
      EXPECT_EQ(view.detail, std::optional<std::string>("Loading 40%"));
    }
  }
}

TEST(DiscoverReadiness, WaitFollowsTheModelAndTheCancelFlag) {
  DiscoverHistory history;
  auto run = history.new_run("When?");
  auto model = std::make_shared<StatusModel>();
  language_model::LanguageModelStatus loading;
  loading.loading = true;
  model->set_status(loading);
  run.model_client = model;
  // Changes the status from a second thread because check_model_ready blocks this one until the
  // model is ready.
  std::thread later([&] {
    // Ready once the run has read the loading status, which it then shows.
    EXPECT_TRUE(eventually([&] { return model->reads > 0; }));
    language_model::LanguageModelStatus ready;
    ready.available = true;
    model->set_status(ready);
  });
  EXPECT_TRUE(discover::check_model_ready(run, RunState::planning, {.poll = std::chrono::milliseconds(2)}));
  later.join();
  // The loading text is still the stored detail after the wait succeeded: becoming ready does not
  // clear it.
  EXPECT_EQ(discover::load_run_view(history.store(), run.run_id)->detail,
            std::optional<std::string>(discover::kLoadingModelDetail));

  model->set_status(loading);
  // Set before the call while the status is loading again, so the wait has to end because of the
  // flag: the model never becomes ready this time.
  run.cancel_flag->store(true);
  EXPECT_EQ(
      (discover::check_model_ready(run, RunState::planning, {.poll = std::chrono::milliseconds(2)}).error())
          .text(),
      discover::kPipelineCancelledText);
}

// A cancel reaches a run that waits a long pause for its model at once: the pause is no fixed slice.
TEST(DiscoverReadiness, ACancelEndsALongPauseAtOnce) {
  DiscoverHistory history;
  auto run = history.new_run("When?");
  auto model = std::make_shared<StatusModel>();
  language_model::LanguageModelStatus loading;
  loading.loading = true;
  model->set_status(loading);
  run.model_client = model;
  std::thread cancel([&] {
    EXPECT_TRUE(eventually([&] { return model->reads > 0; }));
    // The flag goes up before the sleepers are woken. In the other order the run could wake, find
    // no cancel and go back to sleep for the hour.
    run.cancel_flag->store(true);
    base::wake_sleepers();
  });
  // Both the poll and its upper limit are an hour, so no shorter pause can end the wait and make
  // the cancel look prompt.
  const auto ended = discover::check_model_ready(
      run, RunState::planning, {.poll = std::chrono::hours(1), .longest_poll = std::chrono::hours(1)});
  // Joined before the assertion, because ASSERT leaves the function on failure and destroying a
  // thread that is still joinable ends the program.
  cancel.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), discover::kPipelineCancelledText);
}

TEST(DiscoverReadiness, StateSaysWhatIsMissing) {
  RunHarness h;
  h.bridge_slot.set(std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{}));
  ASSERT_TRUE(h.bridge_slot.get()->set_provider(language_model::LocalProvider::off));
  // With no model chosen, preparing says what to do; it waits for a provider change in progress.
  std::atomic<bool> prepared = false;
  // Declared outside the block that holds the gate, so it can be joined after the gate is let go.
  // A join inside the block would wait for a thread that itself waits for the gate.
  std::thread preparing;
  {
    auto change = h.bridge_slot.get()->change_gate().hold();
    ASSERT_TRUE(change);
    preparing = std::thread([&] {
      EXPECT_EQ(
          discover::prepare_model(h.services).error().text(),
          "Local AI is off. Choose Built-in or Ollama in Settings to use Discover, summaries, translation, "
          "and Live Assistance.");
      prepared = true;
    });
    // Gives the thread time to reach the gate. Had prepare_model not waited for the provider
    // change, it would normally have returned its error within these 50 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(prepared);
  }
  preparing.join();
  EXPECT_TRUE(prepared);
  auto state = discover::discover_state(h.services).value();
  EXPECT_EQ(state["search_ready"], true);
  EXPECT_TRUE(state["search_detail"].is_null());
  EXPECT_EQ(state["model"]["provider"], "off");
  EXPECT_EQ(state["busy"], false);
  // A closed store is reported, not an error; a registered run makes it busy.
  base::Slot<store::StoreHandle> closed;
  // A handle that carries only the reason it could not open. That reason, "disk gone", reappears
  // at the end of search_detail.
  closed.set(std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed("disk gone")));
  discover::RunServices services{.store = closed,
                                 .language_model = h.bridge_slot,
                                 .manager = h.manager,
                                 .environment = h.environment,
                                 .data_folder = h.data_folder};
  ASSERT_TRUE(h.manager.begin_run(5, discover::RunShares{}));
  state = discover::discover_state(services).value();
  EXPECT_EQ(state["search_ready"], false);
  EXPECT_EQ(state["search_detail"], "Transcript storage is unavailable: disk gone");
  EXPECT_EQ(state["busy"], true);
  // Run 5 has no worker to end it, so the slot is freed by hand. The start below would otherwise
  // be refused as a second active run.
  h.manager.end_run(5);
  // A run with no model chosen fails with the same instruction.
  h.services.make_model_client = {};
  h.services.stages.pipeline = answering();
  auto started = discover::start_run(h.services, h.question("When?"));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(h.wait_for_end(started->id).detail,
            std::optional<std::string>("Local AI is off. Choose Built-in or Ollama in Settings to use Discover, "
                                       "summaries, translation, and Live Assistance."));
}

TEST(DiscoverRunBody, ContextCarriesTheThreadAndTheAskerButStderrDoesNot) {
  RunHarness h;
  // A thread: an answered root, a clarification, a run that reached its limit, then the follow-up.
  std::int64_t limit = 0;
  // Builds "w0 w1 … w49", fifty distinct words, so the length of an answer made of these sentences
  // is known exactly.
  const std::string fifty = [] {
    std::string words;
    for (int i = 0; i < 50; ++i) words += (i ? " w" : "w") + std::to_string(i);
    return words;
  }();
  {
  auto db = h.history.store().connection();
  auto sentence = [&](std::int64_t run, int position, std::string_view text, int bullet) {
    discover::fixture::exec(**db,
                  "INSERT INTO research_answer_sentences(run_id, position, text, evidence_keys, supported, bullet) "
                  "VALUES(?1, ?2, ?3, '[]', 1, ?4)",
                  run, position, text, bullet);
  };
  const auto root = discover::fixture::insert_run(**db, "When is the launch?", "all", "[]", "answered");
  // Three sentences of fifty words make 150. The exchange keeps the first two, the second as a
  // list item because its bullet flag is 1, and puts an ellipsis in place of the third: the text
  // is cut after 100 words.
  sentence(root, 0, fifty, 0);
  sentence(root, 1, fifty, 1);
  sentence(root, 2, fifty, 0);
  // This run has no sentences, so its exchange gives the nothing-was-found text. Its resolved
  // question is the one repeated, not the shorter one that was typed.
  const auto second = discover::fixture::insert_run(**db, "What is the budget?", "all", "[]", "answered");
  discover::fixture::exec(**db, "UPDATE research_runs SET parent_run_id = ?2, resolved_question = ?3 WHERE id = ?1", second, root,
                "What is the ingredient budget?");
  const auto clarify = discover::fixture::insert_run(**db, "Which one?", "all", "[]", "clarifying");
  discover::fixture::exec(**db, "UPDATE research_runs SET parent_run_id = ?2, controller_action = 'clarify' WHERE id = ?1",
                clarify, second);
  limit = discover::fixture::insert_run(**db, "And Priya?", "all", "[]", "exhausted");
  discover::fixture::exec(**db, "UPDATE research_runs SET parent_run_id = ?2 WHERE id = ?1", limit, clarify);
  }

  // Starting from the last run, the chain of parents is limit, clarify, second, root. Only the two
  // answered runs become exchanges, the oldest first.
  const auto exchanges = discover::earlier_exchanges(h.history.store(), limit).value();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].first, "When is the launch?");
  EXPECT_EQ(exchanges[0].second, fifty + "\n- " + fifty + "\n- \u2026");
  EXPECT_EQ(exchanges[1].first, "What is the ingredient budget?");
  EXPECT_EQ(exchanges[1].second, "(nothing was found)");

  struct Case {
    std::optional<std::string> calendar_name;
    std::optional<std::string> asker;
  };
  // A padded full name is trimmed and used. A single letter, something written as an email address
  // and a missing name leave the run without an asker.
  for (const Case& c : {Case{"  Priya Raman ", "Priya Raman"}, Case{" P ", std::nullopt},
                        Case{"priya@kitchen.example", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    h.services.own_attendee_name = [&] { return c.calendar_name; };
    std::optional<std::string> seen_asker;
    std::vector<std::pair<std::string, std::string>> seen_turns;
    h.services.stages.pipeline = [&](discover::RunContext& ctx, discover::RunMemory& memory,
                                     const discover::ProgressSink& sink) {
      seen_asker = ctx.asker_name;
      seen_turns = ctx.earlier_turns;
      return answering()(ctx, memory, sink);
    };
    ::testing::internal::CaptureStderr();
    auto started = discover::start_run(
        h.services, {"Which launch date did Priya confirm?", "all", {}, limit, std::nullopt, std::nullopt});
    ASSERT_TRUE(started) << started.error();
    h.wait_for_end(started->id);
    // Fetched after wait_for_end has joined the worker, so lines the worker wrote late are part of
    // the captured text.
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen_asker, c.asker);
    EXPECT_EQ(seen_turns, exchanges);
    // The line names the calendar's name as stored, whether or not the run can use it; the question stays off.
    EXPECT_EQ(stderr_text.find("launch"), std::string::npos) << stderr_text;
    // The name is expected with its spaces: for " P " the line still carries it, although the
    // run's asker_name is empty.
    const std::string line =
        c.calendar_name ? "[corvalune] Discover: the asker is " + *c.calendar_name + "\n"
                        : "[corvalune] Discover: the asker is unknown \u2014 no calendar attendee marked as self "
                          "carries a display name\n";
    EXPECT_NE(stderr_text.find(line), std::string::npos) << stderr_text;
  }
}

TEST(DiscoverRunBody, SummaryRequestsPrepareTheChosenRecordingsFirst) {
  RunHarness h;
  const auto kickoff = h.history.recording("kickoff").id;
  const auto budget = h.history.recording("budget").id;
  std::vector<std::int64_t> prepared_for;
  std::optional<RunState> state_while_preparing;
  std::optional<std::string> detail_while_preparing;
  // Replaces the real preparation and looks at the run while it is going on. It is not given the
  // run's id, so it takes the highest one, which is the run just started.
  h.services.prepare_summaries = [&](store::StoreHandle& store, const std::vector<std::int64_t>& recordings,
                                     discover::StageClient&) -> Result<std::vector<std::int64_t>> {
    prepared_for = recordings;
    const auto run = h.count("SELECT MAX(id) FROM research_runs");
    auto view = discover::load_run_view(store, run).value();
    state_while_preparing = view.state;
    detail_while_preparing = view.detail;
    return std::vector<std::int64_t>{budget};
  };
  h.services.stages.pipeline = answering();
  auto asked = discover::start_run(
      h.services, {"summarize this meeting", "selected", std::vector<std::int64_t>{kickoff, budget}, {}, {}, {}});
  ASSERT_TRUE(asked) << asked.error();
  h.wait_for_end(asked->id);
  EXPECT_EQ(prepared_for, (std::vector<std::int64_t>{kickoff, budget}));
  EXPECT_EQ(state_while_preparing, RunState::planning);
  EXPECT_EQ(detail_while_preparing, std::optional<std::string>("Preparing the recording summary"));
  // A capitalised first word is no summary request: nothing is prepared.
  prepared_for.clear();
  auto other = discover::start_run(
      h.services, {"Summarize this meeting", "selected", std::vector<std::int64_t>{kickoff, budget}, {}, {}, {}});
  ASSERT_TRUE(other) << other.error();
  h.wait_for_end(other->id);
  EXPECT_TRUE(prepared_for.empty());
}

TEST(DiscoverSummaryRequest, OnlySummaryAndFillerWords) {
  // A request needs a summary word and may otherwise hold only filler: "the meeting" has filler
  // alone, and "what did Priya decide" has a word that is neither. Punctuation does not count, as
  // "recap, please!" shows, and words outside the Latin script are known too.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"summarize this meeting", true},
      {"Summarize this meeting", false},
      {"what were the key decisions?", true},
      {"итоги встречи", true},
      {"what did Priya decide", false},
      {"the meeting", false},
      {"", false},
      {"recap, please!", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(discover::is_summary_request(text), expected) << text;
}

}  // namespace
}  // namespace corvalune::testing
