// search_model_state through the command guard and the dispatcher.

#include "search/model/commands.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "command/args.h"
#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "search/model/manager.h"

namespace corvalune::testing {
namespace {

using lib::testing::Answer;
using lib::testing::resolved;

// The handler is built from app_ while the members are initialised, before SetUp puts the
// dispatcher there. It therefore has to find the dispatcher at the time of a call, and app_ has to
// be declared before it.
class SearchModelCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(search::model::install_search_model_commands(*dispatcher, app_.search_model));
    app_.dispatcher = dispatcher;
  }
  // Stops the runtime while app_ and the handler still exist, since members are destroyed only
  // after TearDown.
  void TearDown() override { runtime_->shutdown(); }

  Answer call() {
    return lib::testing::one_answer(handler_, "search_model_state");
  }

  std::shared_ptr<lib::TaskRuntime> runtime_ = std::make_shared<lib::TaskRuntime>();
  lib::Services app_;
  lib::CommandHandler handler_ = lib::make_command_handler(app_);
};

TEST_F(SearchModelCommand, RepliesWithTheManagersState) {
  auto manager = std::make_shared<search::model::SearchModelManager>(app_.embedder);
  app_.search_model.set(manager);
  EXPECT_EQ(call(), resolved(R"({"present":false,"downloading":false,"progress":0.0,"detail":null})"));

  const struct {
    bool downloading;
    std::optional<std::string> detail;
    double progress;
    std::string reply;
  } cases[] = {
      {true, std::nullopt, 0.25, R"({"present":false,"downloading":true,"progress":0.25,"detail":null})"},
      {false, "read model.safetensors: timed out", 0.0,
       R"({"present":false,"downloading":false,"progress":0.0,"detail":"read model.safetensors: timed out"})"},
      {false, std::nullopt, std::numeric_limits<double>::quiet_NaN(),
       R"({"present":false,"downloading":false,"progress":null,"detail":null})"},
      {false, std::nullopt, std::numeric_limits<double>::infinity(),
       R"({"present":false,"downloading":false,"progress":null,"detail":null})"},
  };
  for (const auto& c : cases) {
    // No argument here says whether the model is present, so present stays false in every expected
    // reply.
    manager->set(c.downloading, c.detail, c.progress);
    EXPECT_EQ(call(), resolved(c.reply));
  }
}

// SetUp installed the command but nothing set a manager, so the error must name the unmanaged
// state, not an unknown command.
TEST_F(SearchModelCommand, WithoutAManagerTheStateIsNotManaged) {
  const Answer answer = call();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, command::state_not_managed_text("manager", "search_model_state").text());
}

}  // namespace
}  // namespace corvalune::testing
