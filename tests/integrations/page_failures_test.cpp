// What the integrations page receives when one of the integration commands is refused, through the
// application's dispatcher: the code it switches on, the message a person may read, and the service's own
// words, each in its own field of the answer.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "command/call.h"
#include "integrations/commands.h"
#include "integrations/errors.h"
#include "integrations/providers/commands.h"
#include "lib/command_dispatch.h"
#include "lib/task_runtime.h"
#include "platform/keychain.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::command {
// GoogleTest shows a failed comparison with this instead of the object's bytes.
inline void PrintTo(const CommandError& error, std::ostream* out) {
  *out << "{code \"" << error.code << "\", message \"" << error.message << "\", detail \"" << error.detail
       << "\"}";
}
}  // namespace corvalune::command

namespace corvalune::integrations {
namespace {

using Json = nlohmann::json;

// Runs the installed commands through a dispatcher, with the keychain in memory and the data in a
// temporary directory. The two checks in services are replaced by ones that refuse with
// check_refusal, so a test chooses the failure at the bottom and looks at what arrives at the top.
struct PageFailures : ::testing::Test {
  testing::TempDir data;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  Services services;
  lib::Dispatcher dispatcher{std::make_shared<lib::TaskRuntime>(1)};
  Failure check_refusal;  // what the fields check and the workflow's review check answer

  PageFailures() {
    services.manager.set(std::make_shared<IntegrationManager>(
        keychain, [this]() -> Result<std::filesystem::path> { return data.path(); }));
    // Reads check_refusal when it is called, not when it is installed, so a test may change it
    // between calls. It has no way to succeed: a save that gets as far as this check is refused.
    services.validate_fields = [this](IntegrationProvider, const Connection&) -> Result<void> {
      return fail(check_refusal);
    };
    services.workflow.prepare_review = [this](const ActionOrigin&, const Json&) -> Result<void> {
      return fail(check_refusal);
    };
    // These are EXPECT and not ASSERT because a fatal assertion returns from the function it
    // stands in, which a constructor does not allow.
    EXPECT_TRUE(install_integration_commands(dispatcher, services));
    EXPECT_TRUE(providers::install_provider_commands(dispatcher, services));
  }

  // Turns the callback style of the dispatcher into a plain call: it sends the command, waits for
  // the reply and returns it. The arguments travel as JSON text, so parsing them is part of what
  // is tested.
  command::Reply::Answer call(const std::string& name, const Json& args) {
    // Shared with the callback instead of living on this stack: if the wait below gives up, a late
    // answer still has somewhere valid to go. The mutex is there because the answer may be written
    // on another thread while this one is polling.
    auto answered = std::make_shared<std::optional<command::Reply::Answer>>();
    auto mutex = std::make_shared<std::mutex>();
    auto reply = std::make_shared<command::Reply>([answered, mutex](command::Reply::Answer answer) {
      std::lock_guard lock(*mutex);
      *answered = std::move(answer);
    });
    EXPECT_TRUE(dispatcher.dispatch(command::CommandCall{name, "main", args.dump(), reply}));
    EXPECT_TRUE(corvalune::testing::eventually([&] {
      std::lock_guard lock(*mutex);
      return answered->has_value();
    }));
    std::lock_guard lock(*mutex);
    // After a wait that gave up there is no answer, and the default one lets the test go on and
    // report its own mismatch instead of throwing.
    return answered->value_or(command::Reply::Answer{});
  }
};

// Complete enough to pass the command's own checks and reach validate_fields. If it were refused
// earlier, the table below would see that refusal in place of the one it planted.
const Json kHubSpot = {{"input",
                        {{"provider", "hubspot"},
                         {"label", "Sales"},
                         {"secret", "pat-na1-secret"},
                         {"fields", {{"portal_id", "123"}}}}}};
// Plays the same part for previews: it has to be well formed to get as far as prepare_review.
const Json kBuilderPreview = {
    {"draft", {{"action", "slack_message"}, {"text", "Pilot in May."}, {"channel", "C1"}}},
    {"origin", {{"suggestion", "builder:7:s:1"}, {"step", 0}}}};

TEST_F(PageFailures, ARefusalReachesThePageWithItsCodeMessageAndWords) {
  // Each row plants a refusal and states the error the page should see. The second shows the three
  // fields apart: the code is "connection_rejected", the message is the code and the reason
  // together, and the detail is just "Invalid token".
  const struct {
    const char* name;
    std::string command;
    Json args;
    Failure refusal;  // what the check answers
    command::CommandError seen;
  } cases[] = {
      {"a code alone is also the message", "save_integration", kHubSpot,
       errors::failure(errors::kInvalidInput, std::string(errors::kInvalidInput)),
       command::CommandError("invalid_input", "invalid_input")},
      {"a service's reason travels beside its code", "save_integration", kHubSpot,
       errors::failure(errors::kConnectionRejected, "connection_rejected: Invalid token", "Invalid token"),
       command::CommandError("connection_rejected", "connection_rejected: Invalid token", "Invalid token")},
      {"a workflow refusal keeps its sentence as the message", "preview_integration_action", kBuilderPreview,
       errors::failure(errors::kActionNotWaiting, "This service action is no longer waiting for review."),
       command::CommandError("action_not_waiting", "This service action is no longer waiting for review.")},
      {"a run's refusal has its own code", "preview_integration_action", kBuilderPreview,
       errors::failure(errors::kRunChanged, "This workflow run changed. Refresh it before continuing."),
       command::CommandError("run_changed", "This workflow run changed. Refresh it before continuing.")},
      // A sentence that spells a code is still no code: nothing reads codes out of text.
      {"a sentence has no code", "save_integration", kHubSpot, Failure(uncoded, "not_connected: looks like a code"),
       command::CommandError(uncoded, "not_connected: looks like a code")},
  };
  for (const auto& c : cases) {
    // Must come before the call, because the replaced checks read it while the command runs.
    check_refusal = c.refusal;
    const command::Reply::Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.error, c.seen) << c.name;
    // The answer carries the message a second time as plain text, and the two must not drift
    // apart.
    EXPECT_EQ(answer.text, c.seen.message) << c.name;
  }
}

TEST_F(PageFailures, TheOperationsOwnRefusalsCarryTheirCodes) {
  // With the keychain unavailable, even reading the state is refused. It is made available again
  // before the table, whose rows expect other codes.
  keychain->set_unavailable(true);
  EXPECT_EQ(call("integration_state", Json::object()).error,
            command::CommandError("storage_unavailable", "storage_unavailable"));
  keychain->set_unavailable(false);
  // No row sets check_refusal, so the codes expected here are not planted ones. The id "gone"
  // belongs to no review prepared in this test, which is reported as an expired one.
  const struct {
    std::string command;
    Json args;
    command::CommandError seen;
  } cases[] = {
      {"execute_integration_action",
       {{"id", "gone"}},
       command::CommandError("review_expired", "review_expired")},
      {"connect_google_actions",
       {{"provider", "gmail"}},
       command::CommandError("provider_unavailable", "provider_unavailable")},
      {"save_integration",
       Json{{"input", {{"provider", "slack"}, {"label", "x"}, {"fields", Json::object()}}}},
       command::CommandError("invalid_input", "invalid_input")},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args).error, c.seen) << c.command;
  // An argument error carries its own code, and its sentence with the argument and the command apart.
  const command::CommandError argument = call("forget_integration", {{"provider", "fax"}}).error;
  EXPECT_EQ(argument.code, "invalid_argument");
  // Only the start is compared, because the reason that fills {2} is not fixed here.
  EXPECT_TRUE(argument.message.starts_with("invalid args `provider` for command `forget_integration`"));
  // The key is the sentence with its places still open: {0} stands for "provider" and {1} for
  // "forget_integration". Filling them in must give exactly the message.
  EXPECT_EQ(argument.sentence.key, "invalid args `{0}` for command `{1}`: {2}");
  EXPECT_EQ(argument.sentence.text(), argument.message);
}

}  // namespace
}  // namespace corvalune::integrations
