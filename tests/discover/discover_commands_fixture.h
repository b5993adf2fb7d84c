#pragma once
// The Discover commands as the Chats page reaches them: the application's services over a test's store and
// model, the discover commands installed on a real dispatcher, and a question asked through start_discover
// and read back through discover_run once its worker is done. Shared by the tests that carry a run from
// the page's command to its end.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "commands/call_probe.h"
#include "discover/component.h"
#include "discover/discover_manager.h"
#include "discover/model/model_client.h"
#include "discover/research_pipeline.h"
#include "discover/run/run_view.h"
#include "discover/runs.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "store/store_handle.h"
#include "support/discover_view.h"
#include "support/fake_shell.h"
#include "support/wait.h"

namespace corvalune::discover::commands_fixture {

class DiscoverCommands {
 public:
  // `store` outlives the fixture; `model` is asked for the client of each run as it starts.
  DiscoverCommands(store::StoreHandle& store, std::function<std::shared_ptr<StageClient>()> model) {
    app_.shell.set(&shell_);
    app_.store.set(std::shared_ptr<store::StoreHandle>(&store, [](store::StoreHandle*) {}));
    discover_.runs.stages = research_stages();
    discover_.runs.make_model_client = std::move(model);
    discover_.runs.search_caught_up = [](store::StoreHandle&) -> Result<bool> { return true; };
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    EXPECT_TRUE(install_discover_commands(*dispatcher, discover_.commands));
    app_.dispatcher = dispatcher;
  }
  ~DiscoverCommands() {
    discover_.manager.stop();
    runtime_->shutdown();
  }
  DiscoverCommands(const DiscoverCommands&) = delete;
  DiscoverCommands& operator=(const DiscoverCommands&) = delete;

  // The states of the run views the page was sent, in order.
  std::vector<std::string> sent_states() const {
    std::vector<std::string> states;
    for (const auto& sent : shell_.emitted()) {
      if (sent.event != "corvalune://discover") continue;
      if (auto view = RunView::parse(sent.payload)) states.emplace_back(to_text(view->state));
    }
    return states;
  }

  // The application's environment, as its runs read it (the Discover switches among it).
  base::Environment& environment() { return app_.environment; }

  lib::testing::Answer call(const std::string& name, const nlohmann::json& args) {
    return lib::testing::one_answer(handler_, name, "main", args.dump());
  }

  static RunView view_of(const lib::testing::Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.text;
    auto view = RunView::parse(answer.text);
    EXPECT_TRUE(view) << view.error();
    return view.value_or(RunView{});
  }

  // The question asked as the page asks it, over all recordings; the run as discover_run reads it once its
  // worker is done. `started` receives the run as start_discover answered it.
  RunView ask(std::string_view question, std::chrono::seconds limit, RunView* started = nullptr) {
    const RunView first =
        view_of(call("start_discover", nlohmann::json{{"question", question}, {"scope", "all"}}));
    if (started) *started = first;
    EXPECT_TRUE(
        corvalune::testing::eventually([&] { return !discover_.manager.worker_alive(first.id); }, limit));
    discover_.manager.join_workers();
    return view_of(call("discover_run", nlohmann::json{{"runId", first.id}}));
  }

 private:
  corvalune::testing::FakeShell shell_;
  lib::Services app_;
  Lifecycle& discover_ = corvalune::testing::discover_view(app_);
  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>(2);
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

}  // namespace corvalune::discover::commands_fixture
