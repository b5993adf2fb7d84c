#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "app_config/command_table/command_table.h"
#include "base/guarded.h"
#include "base/ignore_failure.h"
#include "base/person_wait.h"
#include "base/sentence.h"
#include "base/short_tasks.h"
#include "base/with_context.h"
#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_registry.h"
#include "lib/component.h"
#include "lib/inline_commands.h"
#include "lib/services.h"
#include "lib/task_runtime.h"

namespace corvalune::lib {
namespace {

using testing::Answer;
using testing::CallProbe;
using testing::eventually;
using testing::rejected;
using testing::resolved;

std::string own_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::string json_string(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

TEST(Registry, HoldsEachNameOnceWithItsSubsystemAndExecution) {
  const auto commands = registered_commands();

  std::set<std::string_view> names;
  std::map<int, int> per_subsystem;
  int tasks = 0;
  for (const auto& command : commands) {
    names.insert(command.name);
    ++per_subsystem[command.subsystem];
    if (command.execution == Execution::task) ++tasks;
  }
  EXPECT_EQ(names.size(), commands.size());
  // configure_mcp_client waits for an assistant tool; join_calendar_meeting, open_ollama_download,
  // open_download_page and open_support_ticket for the opener's first answer, session_search_state may read
  // every row of a recording the index does not hold: tasks, off the main thread.
  EXPECT_EQ(tasks, 63);
  const std::map<int, int> expected = {{1, 19},  {2, 20},  {3, 43},  {4, 8},   {5, 9},   {7, 13},
                                       {9, 2},   {13, 23}, {14, 11}, {15, 13}, {16, 15}, {17, 15},
                                       {18, 23}, {20, 5},  {21, 10}, {22, 7}};
  EXPECT_EQ(per_subsystem, expected);

  // The update reminder's download button sits with the update commands; it waits for the opener's look.
  const auto download = command_index("open_download_page");
  ASSERT_TRUE(download.has_value());
  EXPECT_EQ(commands[*download - 1].name, "dismiss_update");
  EXPECT_EQ(commands[*download].subsystem, 1);
  EXPECT_EQ(commands[*download].execution, Execution::task);
  // Spot checks of the execution column.
  EXPECT_EQ(commands[*command_index("open_legal_page")].execution, Execution::task);
  EXPECT_EQ(commands[*command_index("build_info")].execution, Execution::sync);
  EXPECT_EQ(commands[*command_index("execute_integration_action")].execution, Execution::task);
  EXPECT_EQ(commands[*command_index("workflow_start")].execution, Execution::sync);
}

// The join keeps each list's rows in order, one list after another, and finds a row only by its exact
// name; a name given in two lists is caught while compiling.
TEST(Registry, JoinedListsKeepTheirOrderAndFindRowsByExactName) {
  static constexpr CommandInfo kFirst[] = {{"b_cmd", 1, Execution::sync}, {"a", 1, Execution::task}};
  static constexpr CommandInfo kSecond[] = {{"cc", 2, Execution::sync}};
  static constexpr CommandInfo kAgain[] = {{"a", 3, Execution::sync}};
  static constexpr std::span<const CommandInfo> kLists[] = {kFirst, kSecond};
  static constexpr std::span<const CommandInfo> kTwice[] = {kFirst, kAgain};
  constexpr auto rows_of = [](std::span<const CommandInfo> rows) { return rows; };
  static constexpr auto table =
      app_config::join_commands<app_config::count_commands(kLists, rows_of)>(kLists, rows_of);
  static_assert(table.names_are_unique());
  static_assert(!app_config::join_commands<3>(kTwice, rows_of).names_are_unique());

  std::vector<std::string_view> names;
  for (const auto& row : table.rows) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"b_cmd", "a", "cc"}));
  EXPECT_EQ(table.index("b_cmd"), 0u);
  EXPECT_EQ(table.index("a"), 1u);
  EXPECT_EQ(table.index("cc"), 2u);
  for (const std::string_view miss : {"", "c", "b_cm", "A", "cc ", "b_cmd_"}) {
    EXPECT_FALSE(table.index(miss).has_value()) << miss;
  }
}

// Every registered name reaches its own handler; names one byte or one letter case away reach nothing
// (unless they happen to be another registered name, which then reaches its own).
TEST(Dispatch, EveryNameRoutesToItsOwnHandlerAndNearMissesToNone) {
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(4));
  std::atomic<int> runs{0};
  std::set<std::string> registered;
  for (const auto& command : registered_commands()) {
    registered.emplace(command.name);
    const std::string name(command.name);
    ASSERT_TRUE(dispatcher
                    .set_handler(name,
                                 [name, &runs](const CommandCall& call) -> Result<CommandValue> {
                                   ++runs;
                                   if (call.name != name) return fail(uncoded, "routed to the wrong handler");
                                   return CommandValue{json_string(name)};
                                 })
                    .has_value());
  }

  for (const auto& command : registered_commands()) {
    CallProbe probe;
    ASSERT_TRUE(dispatcher.dispatch(probe.call(std::string(command.name))));
    if (command.execution == Execution::sync) {
      // Answered before dispatch returned.
      EXPECT_EQ(probe.answers(), std::vector<Answer>{resolved(json_string(command.name))}) << command.name;
    } else {
      EXPECT_EQ(probe.wait_answers(), std::vector<Answer>{resolved(json_string(command.name))})
          << command.name;
    }
  }
  EXPECT_EQ(runs.load(), static_cast<int>(registered.size()));

  for (const auto& name : registered) {
    std::string last_byte_changed = name;
    last_byte_changed.back() = static_cast<char>(last_byte_changed.back() + 1);
    std::string upper_first = name;
    upper_first.front() = static_cast<char>(std::toupper(upper_first.front()));
    for (const std::string& variant : {name + "_", name.substr(0, name.size() - 1), "_" + name,
                                       last_byte_changed, upper_first, name + std::string(1, '\0')}) {
      CallProbe probe;
      const bool routed = dispatcher.dispatch(probe.call(variant));
      if (registered.contains(variant)) {
        EXPECT_TRUE(routed);
        EXPECT_EQ(probe.wait_answers(), std::vector<Answer>{resolved(json_string(variant))});
      } else {
        EXPECT_FALSE(routed) << variant;
        EXPECT_TRUE(probe.answers().empty()) << variant;
      }
    }
  }
}

TEST(Dispatch, SyncCommandsRunOnTheCallerAndTasksOnTheRuntime) {
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(2));
  std::thread::id sync_thread;
  std::string task_thread_name;
  ASSERT_TRUE(dispatcher
                  .set_handler("quit_app",
                               [&](const CommandCall&) -> Result<CommandValue> {
                                 sync_thread = std::this_thread::get_id();
                                 return CommandValue{};
                               })
                  .has_value());
  ASSERT_TRUE(dispatcher
                  .set_handler("import_history",
                               [&](const CommandCall&) -> Result<CommandValue> {
                                 task_thread_name = own_thread_name();
                                 return fail(uncoded, "history_unavailable");
                               })
                  .has_value());

  CallProbe sync_probe;
  ASSERT_TRUE(dispatcher.dispatch(sync_probe.call("quit_app")));
  EXPECT_EQ(sync_thread, std::this_thread::get_id());
  EXPECT_EQ(sync_probe.answers(), std::vector<Answer>{resolved("null")});

  CallProbe task_probe;
  ASSERT_TRUE(dispatcher.dispatch(task_probe.call("import_history")));
  EXPECT_EQ(task_probe.wait_answers(), std::vector<Answer>{rejected("history_unavailable")});
  EXPECT_EQ(task_thread_name, base::ShortTasks::kThreadName);
}

// A task command answers after dispatch has returned, and a second call of it runs while the first is
// still running.
TEST(Dispatch, TaskCommandsAnswerLaterAndOverlap) {
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(2));
  std::latch both_started(2);
  std::latch release(1);
  ASSERT_TRUE(dispatcher
                  .set_handler("search_transcript",
                               [&](const CommandCall&) -> Result<CommandValue> {
                                 both_started.count_down();
                                 release.wait();
                                 return CommandValue{"[]"};
                               })
                  .has_value());

  CallProbe first;
  CallProbe second;
  ASSERT_TRUE(dispatcher.dispatch(first.call("search_transcript")));
  ASSERT_TRUE(dispatcher.dispatch(second.call("search_transcript")));
  EXPECT_TRUE(first.answers().empty());
  EXPECT_TRUE(second.answers().empty());

  const bool overlapped = eventually([&] { return both_started.try_wait(); });
  release.count_down();  // always, so the workers can finish whatever the outcome
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(first.wait_answers(), std::vector<Answer>{resolved("[]")});
  EXPECT_EQ(second.wait_answers(), std::vector<Answer>{resolved("[]")});
}

TEST(Dispatch, UnbuiltCommandsAnswerTheNotAvailableText) {
  Services app;
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<TaskRuntime>(2));
  ASSERT_TRUE(install_inline_commands(*dispatcher, app).has_value());
  EXPECT_TRUE(dispatcher->has_handler("build_info"));

  // Without a managed dispatcher, every registered name is not built; unregistered ones are not routed.
  for (const auto& command : registered_commands()) {
    CallProbe probe;
    EXPECT_TRUE(dispatch_command(app.dispatcher.get(), probe.call(std::string(command.name))));
    EXPECT_EQ(probe.answers(), std::vector<Answer>{rejected(kNotBuiltText, kNotBuiltCode)}) << command.name;
  }
  CallProbe unknown;
  EXPECT_FALSE(dispatch_command(app.dispatcher.get(), unknown.call("no_such_command")));
  EXPECT_TRUE(unknown.answers().empty());

  // With one, the commands nobody built (task commands included) answer the same text at once.
  app.dispatcher = dispatcher;
  for (const auto& command : registered_commands()) {
    if (dispatcher->has_handler(command.name)) continue;  // the inline ones
    CallProbe probe;
    EXPECT_TRUE(dispatch_command(app.dispatcher.get(), probe.call(std::string(command.name))));
    EXPECT_EQ(probe.answers(), std::vector<Answer>{rejected(kNotBuiltText, kNotBuiltCode)}) << command.name;
  }
}

// The registration list is the only place a module's commands are installed: a module left out of it
// would answer every one of its commands as not built.
TEST(Dispatch, TheRegistrationListGivesEveryRegisteredCommandItsHandler) {
  Services app;
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(1));
  for (const CommandInstall& line : registered_command_installs()) {
    auto installed = line.install(dispatcher, app);
    ASSERT_TRUE(installed.has_value()) << installed.error();
  }
  std::vector<std::string> without_handler;
  for (const auto& command : registered_commands()) {
    if (!dispatcher.has_handler(command.name)) without_handler.emplace_back(command.name);
  }
  EXPECT_EQ(without_handler, std::vector<std::string>{});
}

// Each registration line installs exactly the rows it gives: a row declared beside the wrong installer
// (another module's, or one no handler answers) is caught here, not by a page's call.
TEST(Dispatch, EachRegistrationLineInstallsTheCommandsOfItsOwnRows) {
  struct Names : command::Registrar {
    std::set<std::string> installed;
    Result<void> set_handler(std::string_view name, CommandFn) override {
      installed.emplace(name);
      return ok();
    }
  };
  Services app;
  std::size_t line_number = 0;
  for (const CommandInstall& line : registered_command_installs()) {
    Names names;
    ASSERT_TRUE(line.install(names, app).has_value());
    std::set<std::string> rows;
    for (const auto& row : line.rows) rows.emplace(row.name);
    EXPECT_EQ(names.installed, rows) << "registration line " << line_number;
    ++line_number;
  }
}

TEST(Dispatch, HandlersAreSetOnlyOnceAndOnlyForRegisteredNames) {
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(1));
  const CommandFn handler = [](const CommandCall&) -> Result<CommandValue> { return CommandValue{}; };
  EXPECT_TRUE(dispatcher.set_handler("ui_theme", handler).has_value());
  EXPECT_FALSE(dispatcher.set_handler("ui_theme", handler).has_value());
  EXPECT_FALSE(dispatcher.set_handler("UI_THEME", handler).has_value());
  EXPECT_FALSE(dispatcher.set_handler("ui_them", handler).has_value());
  EXPECT_FALSE(dispatcher.has_handler("ui_them"));
}

// An exception escaping a handler is answered and logged by command name only.
TEST(Dispatch, EscapingExceptionsAreAnsweredAndLoggedWithoutContent) {
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(2));
  const CommandFn throwing = [](const CommandCall&) -> Result<CommandValue> {
    throw std::runtime_error("Quarterly plan with Dana");
  };
  ASSERT_TRUE(dispatcher.set_handler("rename_session", throwing).has_value());  // sync
  ASSERT_TRUE(dispatcher.set_handler("export_history", throwing).has_value());  // task

  for (const std::string name : {"rename_session", "export_history"}) {
    ::testing::internal::CaptureStderr();
    CallProbe probe;
    ASSERT_TRUE(dispatcher.dispatch(probe.call(name, "main", R"({"title":"Quarterly plan with Dana"})")));
    const auto answers = probe.wait_answers();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers, std::vector<Answer>{rejected(kCommandFailedText, kCommandFailedCode)});
    EXPECT_EQ(logged, "[corvalune] command " + name + " failed\n");
  }
}

// A handler that fails while holding a lock poisons it; later handlers that take it fail with the lock's
// own text (it carries nothing of the call), sync or task, and the runtime goes on serving.
TEST(Dispatch, PoisonedLockFailsLaterCommandsWithItsText) {
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(1));
  base::Guarded<std::string> title(std::string("Quarterly plan with Dana"), "title lock poisoned");
  const CommandFn fails_inside = [&](const CommandCall&) -> Result<CommandValue> {
    title.with_locked([](std::string& kept) {
      kept.clear();
      throw std::runtime_error("failed half way");
    });
    return CommandValue{};
  };
  const CommandFn reads = [&](const CommandCall&) -> Result<CommandValue> {
    return CommandValue{"\"" + title.with_locked([](std::string& kept) { return kept; }) + "\""};
  };
  ASSERT_TRUE(dispatcher.set_handler("rename_session", fails_inside).has_value());  // sync
  ASSERT_TRUE(dispatcher.set_handler("export_history", reads).has_value());         // task
  ASSERT_TRUE(dispatcher.set_handler("ui_theme", reads).has_value());               // sync

  {
    CallProbe probe;
    ASSERT_TRUE(dispatcher.dispatch(probe.call("rename_session")));
    EXPECT_EQ(probe.wait_answers(), std::vector<Answer>{rejected(kCommandFailedText, kCommandFailedCode)});
  }
  ASSERT_TRUE(title.is_poisoned());
  for (const std::string name : {"export_history", "ui_theme", "export_history"}) {
    ::testing::internal::CaptureStderr();
    CallProbe probe;
    ASSERT_TRUE(dispatcher.dispatch(probe.call(name)));
    const auto answers = probe.wait_answers();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers, std::vector<Answer>{rejected("title lock poisoned", kPoisonedLockCode)}) << name;
    EXPECT_EQ(logged, "[corvalune] command " + name + " failed: title lock poisoned\n");
  }
}

TEST(Dispatch, TaskCommandsAfterShutdownAreAnswered) {
  auto runtime = std::make_shared<TaskRuntime>(1);
  Dispatcher dispatcher(runtime);
  ASSERT_TRUE(dispatcher
                  .set_handler("model_storage",
                               [](const CommandCall&) -> Result<CommandValue> { return CommandValue{}; })
                  .has_value());
  runtime->shutdown();
  CallProbe probe;
  EXPECT_TRUE(dispatcher.dispatch(probe.call("model_storage")));
  EXPECT_EQ(probe.answers(), std::vector<Answer>{rejected(kRuntimeStoppedText, kRuntimeStoppedCode)});
}

// Shutdown lets the running task end and waits for it, never starts the queued ones, and releases them
// outside the queue's lock: a task whose captures spawn again when released is refused, not deadlocked.
TEST(TaskRuntime, ShutdownWaitsForTheRunningTaskAndDropsTheQueuedOnes) {
  TaskRuntime runtime(1);
  std::promise<void> release;
  std::latch running(1);
  ASSERT_TRUE(runtime.spawn([&running, gate = release.get_future().share()] {
    running.count_down();
    gate.wait();
  }));
  running.wait();

  struct SpawnsWhenReleased {
    TaskRuntime* runtime;
    std::atomic<int>* refused;
    ~SpawnsWhenReleased() {
      if (!runtime->spawn([] {})) refused->fetch_add(1);
    }
  };
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  for (int i = 0; i < 2; ++i) {
    auto capture = std::make_shared<SpawnsWhenReleased>(&runtime, &refused);
    ASSERT_TRUE(runtime.spawn([capture, &ran] { ran.fetch_add(1); }));
  }

  auto stopped = std::async(std::launch::async, [&] { runtime.shutdown(); });
  ASSERT_TRUE(eventually([&] { return refused.load() == 2; })) << "the queued tasks were not released";
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "shutdown did not wait for the running task";
  release.set_value();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(runtime.spawn([] {}));
}

}  // namespace
}  // namespace corvalune::lib

namespace corvalune::lib {
namespace {

// A handler's failure reaches the page as it was raised: a CommandError with its code, the service's
// words apart; a failure of text alone carries no code, whatever its text looks like.
TEST(Dispatch, FailuresKeepTheCodeTheyWereRaisedWith) {
  struct Module {
    command::CommandError failure;
  } module;
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(1));
  const auto coded = [](Module& m, const CommandCall&) -> command::CommandResult {
    return std::unexpected(m.failure);
  };
  const auto text = [](Module& m, const CommandCall&) -> Result<CommandValue> { return fail(uncoded, m.failure.message); };
  ASSERT_TRUE(command::install(dispatcher, module, {{"rename_session", +coded}}).has_value());
  ASSERT_TRUE(command::install(dispatcher, module, {{"ui_theme", +text}}).has_value());

  for (const command::CommandError& failure :
       {command::CommandError("not_connected", "not_connected"),
        command::CommandError("slack_permission", "The workspace refused.", "missing chat:write"),
        command::CommandError(uncoded, "not_connected: looks like a code")}) {
    module.failure = failure;
    command::CommandError seen;
    auto reply = std::make_shared<command::Reply>([&](command::Reply::Answer answer) { seen = answer.error; });
    ASSERT_TRUE(dispatcher.dispatch(CommandCall{"rename_session", "main", "{}", reply}));
    EXPECT_EQ(seen, failure) << failure.message;

    CallProbe plain;
    ASSERT_TRUE(dispatcher.dispatch(plain.call("ui_theme")));
    EXPECT_EQ(plain.wait_answers(), std::vector<Answer>{rejected(failure.message)});
  }
}

// A failure answers the page with the code and sentence it was made with, though it was made on another
// thread, other failures were made after it and callers added what they were doing on the way up; a
// failure worded as plain text carries neither.
TEST(Dispatch, AFailureKeepsItsCodeAndSentenceAcrossThreadsAndContext) {
  struct Module {
    std::string code;
    int later_failures = 0;
    bool plain = false;
  } module;
  Dispatcher dispatcher(std::make_shared<TaskRuntime>(1));
  const auto worker_fails = [](Module& m, const CommandCall&) -> Result<CommandValue> {
    auto made = std::async(std::launch::async, [&m]() -> Result<void> {
      const Result<void> made_first =
          m.plain ? Result<void>(fail(uncoded, "Transcript storage is unavailable: disk full"))
                  : Result<void>(fail(base::sentence("Transcript storage is unavailable: {0}", "disk full"), m.code));
      for (int i = 0; i < m.later_failures; ++i)
        base::ignore_failure(Result<void>(fail(base::sentence("Other failure {0}.", i), "other")),
                             "only the first failure is passed up");
      return base::with_context(made_first, "write the rows");
    });
    TRY(base::with_context(made.get(), "save the meeting"));
    return CommandValue{};
  };
  ASSERT_TRUE(command::install(dispatcher, module, {{"rename_session", +worker_fails}}).has_value());
  ASSERT_TRUE(command::install(dispatcher, module, {{"export_history", +worker_fails}}).has_value());
  const auto answer = [&](std::string_view name) {
    std::promise<command::CommandError> seen;
    auto reply = std::make_shared<command::Reply>(
        [&](command::Reply::Answer given) { seen.set_value(std::move(given.error)); });
    EXPECT_TRUE(dispatcher.dispatch(CommandCall{std::string(name), "main", "{}", reply}));
    return seen.get_future().get();
  };

  const base::Sentence said = base::sentence("Transcript storage is unavailable: {0}", "disk full");
  const std::string text = "save the meeting: write the rows: Transcript storage is unavailable: disk full";
  for (const char* name : {"rename_session", "export_history"}) {  // sync, task
    for (const auto& [code, later] : {std::pair<std::string, int>{"store_unavailable", 0}, {"store_unavailable", 6},
                                      {"", 6}}) {
      module.code = code;
      module.later_failures = later;
      command::CommandError expected(code, text);
      expected.sentence = said;
      EXPECT_EQ(answer(name), expected) << name << " " << later;
    }
  }
  module.plain = true;
  EXPECT_EQ(answer("rename_session"), command::CommandError(uncoded, text));
}

// A task that meets a poisoned lock fails alone, with the lock's text on the log; its worker takes the
// next task.
TEST(TaskRuntime, TaskThatMeetsAPoisonedLockFailsAloneWithTheLockText) {
  TaskRuntime runtime(1);
  base::Guarded<int> shared(0, "shared lock poisoned");
  shared.poison();
  std::atomic<bool> went_on{false};
  std::atomic<bool> next_ran{false};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(runtime.spawn([&] {
    shared.with_locked([](int& n) { ++n; });
    went_on = true;
  }));
  ASSERT_TRUE(runtime.spawn([&] { next_ran = true; }));
  ASSERT_TRUE(eventually([&] { return next_ran.load(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[corvalune] background task failed: shared lock poisoned\n");
  EXPECT_FALSE(went_on);
  runtime.shutdown();
}

// A worker starts with a queued task, up to the runtime's size, and ends with the queue; the pool keeps
// its thread for the next task.
TEST(TaskRuntimeWorkers, StartWithTheirFirstTaskUpToTheSize) {
  base::ShortTasks pool(std::chrono::hours(1));
  TaskRuntime runtime(2, pool);
  EXPECT_EQ(runtime.thread_count(), 0u) << "no worker runs before there is work";
  EXPECT_EQ(pool.thread_count(), 0u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started = 0;
  std::atomic<int> finished = 0;
  const auto blocking = [&] {
    ++started;
    released.wait();
    ++finished;
  };
  ASSERT_TRUE(runtime.spawn(blocking));
  ASSERT_TRUE(runtime.spawn(blocking));
  ASSERT_TRUE(eventually([&] { return started.load() == 2; })) << "two blocked tasks run side by side";
  ASSERT_TRUE(runtime.spawn(blocking));
  EXPECT_EQ(runtime.thread_count(), 2u) << "the third waits for a worker of the two";
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished.load() == 3; }));
  ASSERT_TRUE(eventually([&] { return runtime.thread_count() == 0; })) << "the workers end with the queue";

  std::atomic<int> later = 0;
  ASSERT_TRUE(runtime.spawn([&] { ++later; }));
  ASSERT_TRUE(eventually([&] { return later.load() == 1; }));
  EXPECT_EQ(pool.thread_count(), 2u) << "an idle pool thread takes the next task";
  runtime.shutdown();
  EXPECT_FALSE(runtime.spawn([] {}));
}

// Tasks that wait for a person (a dialog nobody answers) are not counted among the runtime's workers: the
// tasks queued behind more of them than its size still run, and every one finishes once answered.
TEST(TaskRuntimeWorkers, TasksWaitingForAPersonLeaveTheirPlaceToOthers) {
  base::ShortTasks pool(std::chrono::hours(1));
  TaskRuntime runtime(2, pool);
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> waiting = 0;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(runtime.spawn([&] {
      const base::PersonWait asking;
      ++waiting;
      answered.wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == 5; })) << "each waits without holding a worker";
  EXPECT_TRUE(eventually([&] { return runtime.thread_count() == 0; }));

  std::atomic<bool> quick = false;
  ASSERT_TRUE(runtime.spawn([&] { quick = true; }));
  ASSERT_TRUE(eventually([&] { return quick.load(); })) << "a task behind them runs";

  answer.set_value();
  ASSERT_TRUE(eventually([&] { return finished.load() == 5; }));
  ASSERT_TRUE(eventually([&] { return runtime.thread_count() == 0; })) << "the workers end with the queue";
  runtime.shutdown();
}

// A wait for a person on a thread no runtime runs changes nothing.
TEST(TaskRuntimeWorkers, APersonWaitOutsideTheRuntimeIsPlain) {
  TaskRuntime runtime(1);
  { const base::PersonWait asking; }
  std::atomic<bool> ran = false;
  ASSERT_TRUE(runtime.spawn([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  runtime.shutdown();
}

}  // namespace
}  // namespace corvalune::lib
