/*
 * Pins down which calls the command guard lets through to the dispatcher and how it answers the
 * rest. A fixture puts the guard before a recording handler, so each test can compare both sides
 * of a call: what reached passed_ and which answers the CallProbe collected. Together the tests
 * fix the order of the checks: blocked startup first, then registration, then the window rule. The
 * last test builds the handler through make_command_handler and sends it one call for each of four
 * outcomes: answered, wrong window, not built and not registered.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/call_probe.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/command_registry.h"
#include "lib/inline_commands.h"
#include "lib/services.h"
#include "lib/task_runtime.h"
#include "storage_startup/gate.h"

namespace corvalune::lib {
namespace {

using testing::Answer;
using testing::CallProbe;
using testing::rejected;

// The guard with a stand-in dispatcher that records what reaches it.
class GuardTest : public ::testing::Test {
 protected:
  // Guards one call; returns the guard's result.
  bool guard(const CommandCall& call) { return guard_command(gate_, next_, call); }

  // Starts out letting calls through; a test closes it with block(). GoogleTest builds a new
  // fixture for each test, so a block does not carry over.
  storage_startup::Gate gate_;
  std::vector<CommandCall> passed_;
  // Captures this and is handed to the guard on each call, so a test may assign another handler to
  // next_ and the following guard() uses it.
  CommandHandler next_ = [this](CommandCall call) {
    passed_.push_back(std::move(call));
    return true;
  };
};

using Names = std::set<std::string>;

// accept_calendar_reminder and dismiss_calendar_reminder are left out on purpose: the main window
// may call them as well as the reminder panel.
const Names kPanelOnly = {
    "meeting_reminder_ready",          "follow_up_reminder_ready",      "open_follow_ups",
    "dismiss_follow_up_reminder",      "recording_stop_reminder_ready", "answer_recording_stop_reminder",
    "detected_meeting_reminder_ready", "accept_detected_meeting",       "dismiss_detected_meeting",
    "open_detected_meeting_app"};

// Works by exclusion: a newly registered command counts as a main-window command unless it is
// added to kPanelOnly.
Names main_window_commands() {
  Names names;
  for (const auto& command : registered_commands()) {
    if (!kPanelOnly.contains(std::string(command.name))) names.emplace(command.name);
  }
  return names;
}

TEST_F(GuardTest, EachWindowReachesExactlyItsOwnCommands) {
  struct Case {
    std::string label;
    Names allowed;
  };
  // The main row must stay first, because the count below reads cases[0]. The four panel rows hold
  // 3, 3, 2 and 4 names: the ten of kPanelOnly plus the two shared calendar commands.
  const std::vector<Case> cases = {
      {"main", main_window_commands()},
      {"meeting-reminder",
       {"meeting_reminder_ready", "accept_calendar_reminder", "dismiss_calendar_reminder"}},
      {"follow-up-reminder", {"follow_up_reminder_ready", "open_follow_ups", "dismiss_follow_up_reminder"}},
      {"recording-stop-reminder", {"recording_stop_reminder_ready", "answer_recording_stop_reminder"}},
      {"detected-meeting-reminder",
       {"detected_meeting_reminder_ready", "accept_detected_meeting", "dismiss_detected_meeting",
        "open_detected_meeting_app"}},
      {"dictation", {}},
      // Near the real labels, but not one of them.
      {"Main", {}},
      {"MAIN", {}},
      {"main ", {}},
      {"main-2", {}},
      {"Meeting-Reminder", {}},
      {"meeting-reminder-2", {}},
      {"recording-stop-reminder\n", {}},
      {"follow-up", {}},
      {"", {}},
  };
  // 236 registered commands less the ten panel-only ones. Registering another command changes this
  // number unless it goes into kPanelOnly.
  ASSERT_EQ(cases[0].allowed.size(), 226u);

  for (const auto& test_case : cases) {
    // The fixture lives through all the rows, so calls recorded for the previous label would
    // otherwise count for this one.
    passed_.clear();
    for (const auto& command : registered_commands()) {
      CallProbe probe;
      // True is expected for refusals too: the guard reports a call it has answered itself as
      // handled.
      EXPECT_TRUE(guard(probe.call(std::string(command.name), test_case.label)));
      if (test_case.allowed.contains(std::string(command.name))) {
        EXPECT_TRUE(probe.answers().empty()) << test_case.label << " " << command.name;
      } else {
        // Refused exactly once, and the dispatcher never saw it.
        EXPECT_EQ(probe.answers(),
                  std::vector<Answer>{rejected(kWindowNotAllowedText, kWindowNotAllowedCode)})
            << test_case.label << " " << command.name;
      }
    }
    // The set shows which names got through but hides repeats; comparing the size of passed_ as
    // well catches a command dispatched twice.
    Names reached;
    for (const auto& call : passed_) reached.insert(call.name);
    EXPECT_EQ(reached, test_case.allowed) << test_case.label;
    EXPECT_EQ(passed_.size(), test_case.allowed.size()) << test_case.label;
  }
}

TEST_F(GuardTest, UnregisteredNamesAreRefusedFromEveryWindow) {
  for (const std::string label : {"main", "meeting-reminder", "dictation", "unknown-window"}) {
    for (const std::string name :
         {"start_listen_now", "Build_info", "build_info ", "plugin:event|listen", ""}) {
      CallProbe probe;
      EXPECT_TRUE(guard(probe.call(name, label)));
      // The answer is the same from labels that may call nothing, such as dictation, so the name
      // is looked up before the window is considered.
      EXPECT_EQ(probe.answers(), std::vector<Answer>{rejected(kNotRegisteredText, kNotRegisteredCode)})
          << label << " " << name;
    }
  }
  // The registration test comes before the window rule.
  CallProbe probe;
  // start_listen is a registered name, so this call gets past the lookup and is turned away for
  // its window instead.
  EXPECT_TRUE(guard(probe.call("start_listen", "meeting-reminder")));
  EXPECT_EQ(probe.answers(), std::vector<Answer>{rejected(kWindowNotAllowedText, kWindowNotAllowedCode)});
  EXPECT_TRUE(passed_.empty());
}

TEST_F(GuardTest, BlockedStartupRefusesEveryCallFirst) {
  // Present but not blocked: calls pass.
  CallProbe before;
  EXPECT_TRUE(guard(before.call("quit_app")));
  EXPECT_EQ(passed_.size(), 1u);

  // Blocked: from the next call on, whatever the name or window.
  gate_.block();
  // With the gate open these would end differently: three would pass, not_a_command would be
  // unregistered and two would fail the window rule. One common answer shows that the gate is
  // asked before either check.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"quit_app", "main"},
      {"build_info", "main"},
      {"not_a_command", "main"},
      {"meeting_reminder_ready", "main"},
      {"accept_calendar_reminder", "meeting-reminder"},
      {"build_info", "dictation"}};
  for (const auto& [name, label] : calls) {
    CallProbe probe;
    EXPECT_TRUE(guard(probe.call(name, label)));
    EXPECT_EQ(probe.answers(), std::vector<Answer>{rejected(kStartupBlockedText, kStartupBlockedCode)})
        << name << " " << label;
  }
  // Still the one call from before the block, so none of the six reached the dispatcher.
  EXPECT_EQ(passed_.size(), 1u);
}

TEST_F(GuardTest, PassesTheCallUntouchedAndReturnsWhatTheDispatcherReturns) {
  CallProbe probe;
  CommandCall call = probe.call("set_ui_theme", "main", R"({"theme":"dark"})");
  const auto reply = call.reply;
  next_ = [this](CommandCall passed) {
    passed_.push_back(std::move(passed));
    return false;
  };
  // The false can only come from the dispatcher, since the guard's own refusals return true.
  EXPECT_FALSE(guard(call));
  ASSERT_EQ(passed_.size(), 1u);
  EXPECT_EQ(passed_[0].name, "set_ui_theme");
  EXPECT_EQ(passed_[0].window_label, "main");
  EXPECT_EQ(passed_[0].args_json, R"({"theme":"dark"})");
  EXPECT_EQ(passed_[0].reply, reply);
  EXPECT_TRUE(probe.answers().empty());
}

// The shell's handler as assembled: guard, then the real dispatcher.
TEST(CommandHandler, GuardsInFrontOfTheDispatcher) {
  // Declared before the dispatcher and the handler, so it is destroyed after both of them.
  Services app;
  auto dispatcher = std::make_shared<Dispatcher>(std::make_shared<TaskRuntime>(2));
  ASSERT_TRUE(install_inline_commands(*dispatcher, app).has_value());
  app.dispatcher = dispatcher;
  const CommandHandler handler = make_command_handler(app);

  CallProbe built;
  EXPECT_TRUE(handler(built.call("build_info")));
  ASSERT_EQ(built.answers().size(), 1u);
  EXPECT_TRUE(built.answers()[0].ok);

  CallProbe panel;
  EXPECT_TRUE(handler(panel.call("build_info", "meeting-reminder")));
  EXPECT_EQ(panel.answers(), std::vector<Answer>{rejected(kWindowNotAllowedText, kWindowNotAllowedCode)});

  CallProbe unbuilt;
  // The window rule allows this call, so the refusal comes from behind the guard: no handler was
  // installed under this name.
  EXPECT_TRUE(handler(unbuilt.call("detected_meeting_reminder_ready", "detected-meeting-reminder")));
  EXPECT_EQ(unbuilt.answers(), std::vector<Answer>{rejected(kNotBuiltText, kNotBuiltCode)});

  CallProbe unknown;
  EXPECT_TRUE(handler(unknown.call("build_infos")));
  EXPECT_EQ(unknown.answers(), std::vector<Answer>{rejected(kNotRegisteredText, kNotRegisteredCode)});
}

}  // namespace
}  // namespace corvalune::lib
