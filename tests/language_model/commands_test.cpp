// The provider commands through the command guard and the dispatcher, over a real store: switching
// providers and models with their refusals and clean-up, preparation and its watcher, the start-up
// restore, and opening Ollama.

#include "language_model/commands.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "commands/call_probe.h"
#include "discover/discover_manager.h"
#include "language_model/bridge_fixture.h"
#include "language_model/component.h"
#include "language_model/selection.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "platform/opener.h"
#include "store/settings.h"
#include "support/discover_view.h"
#include "support/fake_shell.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::language_model::testing {
namespace {

using lib::testing::Answer;
using lib::testing::rejected;
using lib::testing::resolved;

// Runs the real command path: a call goes through handler_ to the dispatcher, which runs the
// installed commands over the bridge and the store placed in app_. A test then checks four places:
// the answer, the settings on disk (stored), the commands that reached the capture service (sent)
// and the preparation hooks (notes).
class ProviderCommands : public BridgeFixture {
 protected:
  void SetUp() override {
    store_ = std::shared_ptr<store::StoreHandle>(corvalune::testing::open_store(temp_.path()));
    ASSERT_TRUE(store_);
    make_bridge();
    connect();
    app_.language_model.set(bridge_);
    app_.store.set(store_);
    auto view = lib::ModuleLine<kModule>::view(app_);
    ASSERT_TRUE(view) << view.error();
    (*view)->services.preparation.resume_when_model_ready = [this] { note("resume"); };
    (*view)->services.preparation.show_setup_message = [this](const std::string& text) {
      // The hooks just leave a note, with this prefix on shown messages, so a test can tell
      // "translation resumed" from "a message was shown" by comparing notes().
      note("show: " + text);
    };
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(lib::ModuleLine<kModule>::install(*dispatcher, app_));
    // handler_ was built with the fixture, before this assignment, so it has to find the
    // dispatcher through app_ at the time of a call.
    app_.dispatcher = dispatcher;
  }
  void TearDown() override {
    BridgeFixture::TearDown();
    // Shut down last, so that the base fixture takes its bridge down while the runtime can still
    // run tasks.
    runtime_->shutdown();
  }

  Answer call(const std::string& name, const std::string& args = "{}") {
    return lib::testing::one_answer(handler_, name, "main", args);
  }
  // The star takes off the outer result of the read. The optional that remains tells a setting
  // that was never written (nullopt) from one that holds text.
  std::optional<std::string> stored(std::string_view key) { return *store::load_setting(*store_, key); }
  // The commands over `bridge` instead of the fixture's own, with the fixture's store.
  lib::CommandHandler handler_over(std::shared_ptr<LanguageModelBridge> bridge, lib::Services& services) {
    // The handler works on the caller's `services`, so the caller declares that object first and
    // keeps it for as long as the handler may be called.
    services.language_model.set(std::move(bridge));
    services.store.set(store_);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
    // function that returns a handler.
    EXPECT_TRUE(lib::ModuleLine<kModule>::install(*dispatcher, services));
    services.dispatcher = dispatcher;
    return lib::make_command_handler(services);
  }
  void note(const std::string& what) {
    // The preparation watcher calls the hooks away from the test's thread, so the list is changed
    // and read under its lock.
    notes_.with_locked([&](std::vector<std::string>& all) { all.push_back(what); });
  }
  // The lambda returns the vector by value, so the caller compares a copy made under the lock
  // while the watcher may still be adding notes.
  std::vector<std::string> notes() { return notes_.with_locked([](auto& all) { return all; }); }
  Json reply_json(const Answer& answer) { return Json::parse(answer.text); }

  // Declared before store_, and members are destroyed in reverse order, so the directory outlives
  // the fixture's hold on the store inside it.
  corvalune::testing::TempDir temp_;
  std::shared_ptr<store::StoreHandle> store_;
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  lib::Services app_;
  // Refers into app_, as handler_ below does, so both must stay declared after it. A run begun
  // here is the one that the commands see.
  discover::Lifecycle& discover_ = corvalune::testing::discover_view(app_);
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
  base::Guarded<std::vector<std::string>> notes_;
};

TEST_F(ProviderCommands, StateReplyIsTheStatusRecord) {
  const auto answer = call("llm_provider_state");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The whole text is compared, so the order of the fields and the form of the numbers (0.0, not
  // 0) are part of what is kept stable.
  EXPECT_EQ(answer.text,
            R"({"provider":"built_in","model":"gemma-4-e4b-it-mlx-4bit","installed_models":[],"available":false,)"
            R"("loading":false,"progress":0.0,"download_required":false,"local_only_required":false,)"
            R"("repair_required":false,"runtime_required":false,"runtime_state":"running","runtime_can_open":false,)"
            R"("built_in_supported":true,"text":"Checking the built-in model…"})");
}

TEST_F(ProviderCommands, SetProviderChecksTheTextBeforeWritingAnything) {
  // The names are matched with their case: "Ollama" is refused here, while " ollama " below passes
  // because blanks around the name are trimmed first.
  for (const char* refused : {R"({"provider":"Ollama"})", R"({"provider":""})"}) {
    EXPECT_EQ(call("set_llm_provider", refused), rejected(kChooseProviderText)) << refused;
  }
  EXPECT_EQ(stored(kProviderSetting), std::nullopt);
  EXPECT_FALSE(call("set_llm_provider", "{}").ok);  // the dispatcher's argument error

  const auto answer = call("set_llm_provider", R"({"provider":" ollama "})");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(reply_json(answer)["provider"], "ollama");
  EXPECT_EQ(reply_json(answer)["text"], "Ollama is ready with gemma4:e4b-it-q4_K_M.");  // refreshed
  // The trimmed name is what gets stored, not the text of the call.
  EXPECT_EQ(stored(kProviderSetting), "ollama");
  EXPECT_EQ(bridge_->provider(), LocalProvider::ollama);
}

TEST_F(ProviderCommands, ChangesWaitForTheRegisteredDiscoverRun) {
  // Begins a run directly in the manager, without a command, so an active run is the one thing
  // that stands in the way of the two changes.
  ASSERT_TRUE(discover_.manager.begin_run(12, {}));
  EXPECT_EQ(call("set_llm_provider", R"({"provider":"ollama"})"), rejected(kDiscoverRunActiveText));
  // A model change is held back as well, although Ollama is not the selected provider at this
  // point.
  EXPECT_EQ(call("set_llm_model", R"({"model":"llama3"})"), rejected(kDiscoverRunActiveText));
  EXPECT_EQ(stored(kProviderSetting), std::nullopt);
  EXPECT_EQ(stored(kOllamaModelSetting), std::nullopt);
  discover_.manager.end_run(12);
  // The same call that was refused above now passes, so ending run 12 was enough to lift the
  // refusal.
  EXPECT_TRUE(call("set_llm_model", R"({"model":"llama3"})").ok);
  EXPECT_EQ(stored(kOllamaModelSetting), "llama3");
}

TEST_F(ProviderCommands, ChangesAreRefusedWhileTheModelIsBusy) {
  // A registered request counts as work in progress even though no text is being generated for it.
  auto waiting = register_pending(*bridge_, "w", false);
  ASSERT_TRUE(waiting);
  // Asks for the provider that is already selected: being busy refuses even a change that would
  // change nothing.
  EXPECT_EQ(call("set_llm_provider", R"({"provider":"built_in"})"), rejected(kBusyText));
  EXPECT_EQ(call("set_llm_model", R"({"model":"llama3"})"), rejected(kBusyText));
  EXPECT_EQ(stored(kProviderSetting), std::nullopt);
  EXPECT_EQ(stored(kOllamaModelSetting), std::nullopt);
  // The request goes first, so that the refusal below can come from the loading status alone.
  remove_pending(*bridge_, "w");
  bridge_->handle_event(Json{{"event", "llm_status"}, {"loading", true}});  // model set-up running
  EXPECT_EQ(call("set_llm_provider", R"({"provider":"off"})"), rejected(kBusyText));
}

TEST_F(ProviderCommands, SwitchingAwayCleansUpThePreviousProvider) {
  // Built-in to off: seven immediate releases, in the consumers' order.
  ASSERT_TRUE(call("set_llm_provider", R"({"provider":"off"})").ok);
  // Built from kConsumers, so the comparison covers the order as well as the content, and a new
  // consumer is expected here without a change to the test.
  std::vector<Json> releases;
  for (auto consumer : kConsumers) {
    releases.push_back({{"command", "llm_release"}, {"consumer", consumer}, {"immediate", true}});
  }
  // Compares everything sent so far, so an extra command would fail the test as surely as a
  // missing release.
  EXPECT_EQ(sent(), releases);
  EXPECT_EQ(bridge_->status().text, kOffText);

  // Ollama to built-in: the old model is unloaded, and the built-in model is asked for its state.
  ASSERT_TRUE(call("set_llm_provider", R"({"provider":"ollama"})").ok);
  ASSERT_TRUE(call("set_llm_provider", R"({"provider":"built_in"})").ok);
  // No model was ever chosen, so the one to unload is the default that Ollama was selected with.
  EXPECT_EQ(ollama_.unloaded(), std::vector<std::string>{"gemma4:e4b-it-q4_K_M"});
  // Just the last command is checked, because the seven releases from the first switch are still
  // in the list.
  EXPECT_EQ(sent().back(), (Json{{"command", "llm_status"}}));

  // Without the capture service the releases still all go out (and fail quietly), and the built-in model
  // reads as stopped when chosen again.
  bridge_->clear_capture_service_link();
  // The switch succeeds although no release can be delivered: clean-up of the old provider does
  // not decide whether the change is accepted.
  ASSERT_TRUE(call("set_llm_provider", R"({"provider":"off"})").ok);
  const auto built_in = call("set_llm_provider", R"({"provider":"built_in"})");
  EXPECT_EQ(reply_json(built_in)["runtime_state"], "running");
  EXPECT_EQ(reply_json(built_in)["text"], kCheckingBuiltInText);
}

// `expected` holds either the trimmed name or the refusal with its exact text, so one comparison
// covers both outcomes.
struct NameCase {
  const char* input;
  Result<std::string> expected;
};

TEST_F(ProviderCommands, ModelNames) {
  const auto characters = fail(Failure(std::string(kModelNameCharactersText)));
  const auto length = fail(Failure(std::string(kModelNameLengthText)));
  const std::vector<NameCase> cases = {
      {"library/llama3:8b", std::string("library/llama3:8b")},
      {"  q  ", std::string("q")},
      {"a//b", characters},
      {"/a", characters},
      {"a/", characters},
      {"a/./b", characters},
      {"a/../b", characters},
      {"a b", characters},
      {"caf\u00e9", characters},
      {"   ", length},
      {"", length},
  };
  // Length is judged after trimming: three blanks become an empty name and get the length text,
  // while "  q  " passes as "q".
  for (const auto& c : cases) EXPECT_EQ(validate_ollama_model_name(c.input), c.expected) << c.input;
  // The limit is 200 inclusive: 200 letters pass and 201 do not.
  EXPECT_EQ(validate_ollama_model_name(std::string(201, 'a')), length);
  EXPECT_TRUE(validate_ollama_model_name(std::string(200, 'a')));
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so 70 of them make 210 bytes. That is
  // over the limit although 70 characters would not be, and the length text comes back ahead of
  // the one about characters.
  for (int i = 0; i < 70; ++i) cjk += "模";
  EXPECT_EQ(validate_ollama_model_name(cjk), length);  // 210 bytes

  // The command applies the same check before it writes, so a refused name leaves no setting
  // behind.
  EXPECT_EQ(call("set_llm_model", R"({"model":"a//b"})"), rejected(kModelNameCharactersText));
  EXPECT_EQ(stored(kOllamaModelSetting), std::nullopt);
}

TEST_F(ProviderCommands, SetModelUnloadsOnlyADifferentOllamaModel) {
  // Ollama not selected: stored, status untouched, nothing unloaded.
  const auto before = bridge_->status();
  ASSERT_TRUE(call("set_llm_model", R"({"model":" gemma4:latest "})").ok);
  EXPECT_EQ(stored(kOllamaModelSetting), "gemma4:latest");
  // The complete status is compared, because a model stored for later must not disturb what is
  // shown for the provider in use.
  EXPECT_EQ(bridge_->status(), before);

  ASSERT_TRUE(call("set_llm_provider", R"({"provider":"ollama"})").ok);
  // Ollama reads a name without a tag as ":latest", so "gemma4" and the stored "gemma4:latest" are
  // one model. The new spelling is stored and reported, but unloading would throw out the very
  // model that is still wanted.
  const auto same = call("set_llm_model", R"({"model":"gemma4"})");
  ASSERT_TRUE(same.ok) << same.text;
  EXPECT_EQ(reply_json(same)["model"], "gemma4");
  EXPECT_EQ(stored(kOllamaModelSetting), "gemma4");
  EXPECT_TRUE(ollama_.unloaded().empty());

  ASSERT_TRUE(call("set_llm_model", R"({"model":"llama3"})").ok);
  // The unload names the model as it was last set, "gemma4", and not the earlier spelling with its
  // tag.
  EXPECT_EQ(ollama_.unloaded(), std::vector<std::string>{"gemma4"});
}

TEST_F(ProviderCommands, ChangesNeedTheStore) {
  // A handle that carries its opening error instead of a database. The command passes that reason
  // on behind its own words.
  auto failed = std::shared_ptr<store::StoreHandle>(store::StoreHandle::failed("disk I/O error"));
  lib::Services other;
  other.language_model.set(bridge_);
  other.store.set(failed);
  auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
  ASSERT_TRUE(lib::ModuleLine<kModule>::install(*dispatcher, other));
  other.dispatcher = dispatcher;
  lib::testing::CallProbe probe;
  lib::make_command_handler(other)(probe.call("set_llm_provider", "main", R"({"provider":"off"})"));
  EXPECT_EQ(probe.wait_answers(), std::vector<Answer>{rejected("Transcript storage is unavailable: disk I/O error")});
  // The bridge keeps its provider when the store refuses, so the running selection and the stored
  // one cannot drift apart here.
  EXPECT_EQ(bridge_->provider(), LocalProvider::built_in);
}

TEST_F(ProviderCommands, PrepareTheBuiltInModel) {
  // Available: nothing is sent and the watcher resumes translation at once.
  bridge_->handle_event(Json{{"event", "llm_status"}, {"available", true}});
  EXPECT_EQ(call("prepare_llm_provider"), resolved("null"));
  // The command answers first and the watcher calls the hook in its own time, so the note has to
  // be waited for.
  EXPECT_TRUE(eventually([&] { return notes() == std::vector<std::string>{"resume"}; }));
  EXPECT_TRUE(sent().empty());

  // Download required: the download starts and the status says so.
  bridge_->handle_event(Json{{"event", "llm_status"}, {"available", false}, {"download_required", true}});
  EXPECT_EQ(call("prepare_llm_provider"), resolved("null"));
  EXPECT_EQ(sent(), (std::vector<Json>{{{"command", "llm_download"}}}));
  // No event has arrived since the command was sent, so the loading state comes from the command
  // itself and not from the capture service.
  EXPECT_TRUE(bridge_->status().loading);
  EXPECT_EQ(bridge_->status().text, kPreparingBuiltInText);

  // The capture service stopped: refused, and no watcher.
  bridge_->store_status(LanguageModelStatus::built_in_stopped(std::string(kCaptureServiceNotRunningText)));
  EXPECT_EQ(call("prepare_llm_provider"), rejected(kCaptureServiceNotRunningText));
  // This switch is not refused as busy, because the stopped status stored above has replaced the
  // loading one.
  ASSERT_TRUE(call("set_llm_provider", R"({"provider":"off"})").ok);
  EXPECT_EQ(call("prepare_llm_provider"), rejected(kOffText));
}

TEST_F(ProviderCommands, PrepareOllamaQueuesAPullOrAPreload) {
  ASSERT_TRUE(call("set_llm_provider", R"({"provider":"ollama"})").ok);
  EXPECT_EQ(call("prepare_llm_provider"), resolved("null"));
  // The command merely queues the job, so the test waits until the executor has begun it before
  // reading what ran.
  ASSERT_TRUE(ollama_.wait_started(1));
  // The scripted model is ready, so the job is a preload and not a pull.
  EXPECT_EQ(ollama_.ran(), std::vector<std::string>{"preload:gemma4:e4b-it-q4_K_M"});
}

TEST_F(ProviderCommands, WatcherGivesUpAfterTwoHours) {
  // The two hours pass on this clock, which moves just when the test advances it.
  base::ManualClock clock(0);
  base::ScopedClockOverride use(clock);
  bridge_->handle_event(Json{{"event", "llm_status"}, {"loading", true}});
  // The resume hook is left empty: the status stays on loading, so the watcher has no reason to
  // resume anything.
  PreparationHooks hooks{{}, [this](const std::string& text) { note("show: " + text); }};
  std::atomic<bool> ended{false};
  std::jthread watcher([&](std::stop_token stop) {
    watch_preparation(*bridge_, hooks, PreparationTimings{.deadline = std::chrono::hours(2)}, stop);
    ended = true;
  });
  // The watcher reads the clock when it starts; time moves on until it gives up.
  while (!ended) {
    // Two hours are twelve such steps, counted from whenever the watcher first read the clock. Its
    // thread may start after some steps have passed, so the loop runs until it has ended instead
    // of a fixed number of times.
    clock.advance(std::chrono::minutes(10));
    // A short real pause gives the watcher a chance to look at the clock between two steps.
    std::this_thread::sleep_for(5ms);
  }
  watcher.join();
  // Exactly one message: the timeout is told once and nothing is resumed.
  EXPECT_EQ(notes(), std::vector<std::string>{"show: " + std::string(kPreparationTimeoutText)});
}

TEST_F(ProviderCommands, ChangesDoNotInterleave) {
  // The first change waits in its unload of the old Ollama model; a second one waits for it to finish.
  ASSERT_TRUE(call("set_llm_provider", R"({"provider":"ollama"})").ok);
  std::promise<void> unblock;
  // The lambda below is stored in a copyable function object. A shared_future can be copied with
  // it, a plain future cannot.
  auto unblocked = unblock.get_future().share();
  std::atomic<int> unloads{0};
  OllamaProvider slow = ollama_.provider();
  slow.unload_model = [&, unblocked](const std::string&) -> Result<void> {
    // Counted before the wait, so the test can see that the first change is inside its unload
    // while it is still held there.
    ++unloads;
    unblocked.wait();
    return ok();
  };
  auto replacement = std::make_shared<LanguageModelBridge>(slow);
  ASSERT_TRUE(replacement->set_provider(LocalProvider::ollama));
  lib::Services other;
  auto handler = handler_over(replacement, other);
  lib::testing::CallProbe first, second;
  handler(first.call("set_llm_provider", "main", R"({"provider":"off"})"));
  // The second call must not be sent earlier, or it might run first and the order under test would
  // be lost.
  ASSERT_TRUE(eventually([&] { return unloads.load() == 1; }));
  handler(second.call("set_llm_model", "main", R"({"model":"llama3"})"));
  // An empty list after 200 ms shows that the second change is held while the first is blocked. It
  // would have answered by then if the two could overlap.
  EXPECT_TRUE(second.wait_answers(200ms).empty());
  unblock.set_value();
  ASSERT_EQ(first.wait_answers().size(), 1u);
  ASSERT_EQ(second.wait_answers().size(), 1u);
  EXPECT_TRUE(first.answers()[0].ok);
  EXPECT_TRUE(second.answers()[0].ok);
  EXPECT_EQ(unloads.load(), 1);  // the model change came after the switch to off: nothing left to unload
  // This bridge was made by the test, so the test stops it before letting it go.
  replacement->stop();
}

TEST_F(ProviderCommands, AnOllamaThatIsNotRunningIsNotAskedToUnload) {
  // Switching away from an Ollama the status found stopped: it holds no model, so nothing is asked of
  // it and nothing is said on the terminal.
  std::atomic<int> unloads{0};
  OllamaProvider counted = ollama_.provider();
  counted.unload_model = [&](const std::string&) -> Result<void> {
    ++unloads;
    // The failure matters in the running case: the switch is still accepted although the unload it
    // asks for fails.
    return fail("connection refused");
  };
  for (const RuntimeState runtime : {RuntimeState::stopped, RuntimeState::missing, RuntimeState::running}) {
    auto replacement = std::make_shared<LanguageModelBridge>(counted);
    ASSERT_TRUE(replacement->set_provider(LocalProvider::ollama));
    LanguageModelStatus status = replacement->status();
    // Everything else stays as selecting Ollama left it, so the runtime state alone decides
    // whether an unload is asked for.
    status.runtime_state = runtime;
    replacement->store_status(status);
    lib::Services other;
    auto handler = handler_over(replacement, other);
    lib::testing::CallProbe probe;
    // The counter runs on over the three rounds, so each round compares with its own start: the
    // last one goes from 0 to 1, the two before it stay at 0.
    const int before = unloads.load();
    handler(probe.call("set_llm_provider", "main", R"({"provider":"off"})"));
    ASSERT_EQ(probe.wait_answers().size(), 1u);
    EXPECT_TRUE(probe.answers()[0].ok);
    EXPECT_EQ(unloads.load() - before, runtime == RuntimeState::running ? 1 : 0) << runtime_state_text(runtime);
    replacement->stop();
  }
}

TEST_F(ProviderCommands, OpenOllama) {
  EXPECT_EQ(call("open_ollama"), rejected(kOllamaNotInstalledText));

  // The download page opens as every address does, through the shell: never the computer's opener.
  std::string opened;
  platform::Opener opener(app_.environment, [&](std::string_view url) -> Result<void> {
    // Reports success and records the address, so a download page sent this way by mistake would
    // show up in `opened` at the end.
    opened = std::string(url);
    return ok();
  });
  corvalune::testing::FakeShell shell;
  shell::ShellRef main;
  main.set(&shell);
  // The module's own record of services, not lib::Services. Installing the commands from it
  // directly lets the test put in its own opener and shell, while bridge and store stay those of
  // the fixture.
  Services commands{.bridge = app_.language_model, .store = app_.store, .opener = opener, .shell = &main};
  auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
  ASSERT_TRUE(install_language_model_commands(*dispatcher, commands));
  lib::Services other;
  // The dispatcher is enough here, because the commands were installed with services of their own.
  other.dispatcher = dispatcher;
  lib::testing::CallProbe probe;
  lib::make_command_handler(other)(probe.call("open_ollama_download"));
  EXPECT_EQ(probe.wait_answers(), std::vector<Answer>{resolved("null")});
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{std::string(kOllamaDownloadUrl)});
  EXPECT_EQ(opened, "");
}

TEST_F(ProviderCommands, OpenOllamaStartsItsServerWhenNothingAnswers) {
  // A stand-in `ollama` that writes its arguments to a file.
  const auto program = temp_.path() / "ollama";
  const auto marker = temp_.path() / "started";
  {
    // The stream is closed at the end of this inner block. The text is then on disk and the file
    // is no longer open for writing, which could keep the system from running it.
    std::ofstream script(program);
    script << "#!/bin/sh\necho \"$@\" > '" << marker.string() << "'\n";
  }
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  OllamaProvider stopped = ollama_.provider();
  // The path is captured by value, so the provider's copy of this function does not depend on the
  // local variable.
  stopped.find_app = [program] { return std::optional<std::filesystem::path>(program); };
  // Reports an Ollama that is installed but stopped and can be opened, the state in which the
  // command has to start the server itself.
  stopped.inspect = [](const std::string& model) {
    LanguageModelStatus status;
    status.provider = "ollama";
    status.model = model;
    status.runtime_required = true;
    status.runtime_can_open = true;
    status.runtime_state = RuntimeState::stopped;
    return status;
  };
  auto bridge = std::make_shared<LanguageModelBridge>(stopped);
  lib::Services other;
  // The bridge is all that is filled in: opening Ollama needs no store.
  other.language_model.set(bridge);
  auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
  ASSERT_TRUE(lib::ModuleLine<kModule>::install(*dispatcher, other));
  other.dispatcher = dispatcher;
  lib::testing::CallProbe probe;
  lib::make_command_handler(other)(probe.call("open_ollama"));
  EXPECT_EQ(probe.wait_answers(), std::vector<Answer>{resolved("null")});
  // The answer can come before the script has written. The shell also creates the file empty
  // before echo fills it, so existence alone would let the test read too early.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker) && std::filesystem::file_size(marker) > 0; }));
  std::ifstream in(marker);
  std::string line;
  std::getline(in, line);
  // The script writes all its arguments on one line, so this also shows that nothing was passed
  // besides "serve".
  EXPECT_EQ(line, "serve");
}

// `provider` and `model` are the settings before the restore, with nullopt for one that was never
// written. `stored_after` is the provider setting afterwards, and `model_after` is the model the
// bridge uses, which may differ from the stored one.
struct RestoreCase {
  const char* name;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool ollama_ready;
  LocalProvider expected;
  std::optional<std::string> stored_after;
  std::string model_after;
};

TEST_F(ProviderCommands, RestoreSelection) {
  const std::string fallback(kDefaultOllamaModel);
  // A recognised provider wins, then a stored model, then the state of Ollama. "bad model"
  // contains a blank and is no valid name, yet its presence still selects Ollama, with the default
  // model in its place.
  const std::vector<RestoreCase> cases = {
      {"stored provider with blanks", " ollama ", "llama3", false, LocalProvider::ollama, " ollama ", "llama3"},
      {"capitalised provider is derived, not overwritten", "Ollama", std::nullopt, false, LocalProvider::built_in,
       "Ollama", fallback},
      {"a stored model means Ollama", std::nullopt, "bad model", false, LocalProvider::ollama, "ollama", fallback},
      {"nothing stored, Ollama ready", std::nullopt, std::nullopt, true, LocalProvider::ollama, "ollama", fallback},
      {"nothing stored, Ollama not ready", std::nullopt, std::nullopt, false, LocalProvider::built_in, "built_in",
       fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory and store for each case, because a setting left by the one before would
    // change which rule applies.
    corvalune::testing::TempDir dir;
    auto store = corvalune::testing::open_store(dir.path());
    if (c.provider) {
      ASSERT_TRUE(store::save_setting(*store, kProviderSetting, *c.provider));
    }
    if (c.model) {
      ASSERT_TRUE(store::save_setting(*store, kOllamaModelSetting, *c.model));
    }
    ollama_.shared->with_locked([&](ScriptedOllama::Shared& s) {
      // An empty not_ready means that the scripted model is ready. It is set in each round, since
      // the script is shared by all the cases.
      s.not_ready = c.ollama_ready ? std::nullopt : std::optional<std::string>("not installed");
    });
    OllamaProvider provider = ollama_.provider();
    // Taken out before the function is replaced. A wrapper that called provider.inspect itself
    // would end up calling itself.
    const auto inner = provider.inspect;
    provider.inspect = [inner](const std::string& model) {
      auto status = inner(model);
      // Makes a model that is not available also one that must be downloaded, so the last case
      // reports both.
      status.download_required = !status.available;
      return status;
    };
    LanguageModelBridge bridge(provider);
    restore_selection(*store, bridge);
    EXPECT_EQ(bridge.provider(), c.expected);
    EXPECT_EQ(bridge.ollama_model(), c.model_after);
    // A choice that had to be derived is written down when nothing was stored, but existing text
    // stays as it was, even "Ollama", which is not recognised.
    EXPECT_EQ(*store::load_setting(*store, kProviderSetting), c.stored_after);
    // The restore leaves the model setting alone: "bad model" stays stored although the bridge
    // uses the default, and an absent one is not filled in.
    EXPECT_EQ(*store::load_setting(*store, kOllamaModelSetting), c.model);
  }
}

}  // namespace
}  // namespace corvalune::language_model::testing
