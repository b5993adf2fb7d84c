// The follow-up reminder: its queue behind the panel, the panel opened once and placed at the top right,
// refreshed without being raised when items leave, closed when none remain, and the panel's own commands
// through the command guard; drafting or dismissing a suggestion takes it off the panel.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_window/component.h"
#include "follow_up_reminder/commands.h"
#include "follow_up_reminder/reminder.h"
#include "support/module_view.h"
#include "workflows/commands.h"
#include "workflows/manager.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using follow_up_reminder::Item;
using nlohmann::json;

class FollowUpReminderPanel : public WorkflowFixture {
 protected:
  void SetUp() override {
    WorkflowFixture::SetUp();
    reminder_ =
        std::make_shared<follow_up_reminder::FollowUpReminder>(view_of<app_window::kWindowsModule>(app_));
    meeting_view_->reminder.set(reminder_);
    ASSERT_TRUE(
        follow_up_reminder::install_reminder_commands(*app_.dispatcher, meeting_view_->reminder_commands));
    shell_.set_monitors({shell::Monitor{.x = 0, .y = 0, .width = 2880, .height = 1800, .scale = 2.0, .primary = true}},
                        std::nullopt);
  }

  // The payloads sent to the panel, in order.
  std::vector<json> panel_payloads() {
    std::vector<json> out;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == "follow-up-reminder" && emitted.label == "follow-up-reminder") {
        out.push_back(json::parse(emitted.payload));
      }
    }
    return out;
  }

  lib::testing::Answer panel_call(const std::string& name, const std::string& window = "follow-up-reminder") {
    return lib::testing::one_answer(handler_, name, window, "{}");
  }

  std::shared_ptr<follow_up_reminder::FollowUpReminder> reminder_;
};

TEST(FollowUpReminderPayload, WorkflowsAndServicesAreListedOnceInTheOrderFirstMet) {
  const auto payload = follow_up_reminder::build_payload(
      {{"a", "Track work", {"jira", "slack"}}, {"b", "Track work", {"slack", "gmail"}}, {"c", "Decisions", {}}});
  EXPECT_EQ(follow_up_reminder::write_payload_json(payload),
            R"({"count":3,"workflows":["Track work","Decisions"],"services":["jira","slack","gmail"]})");
  EXPECT_EQ(follow_up_reminder::page_address(payload, true).substr(0, 41), "follow-up-reminder.html?payload=%7B%22cou");
  EXPECT_TRUE(follow_up_reminder::page_address(payload, true).ends_with("&lang=zh-CN"));
}

TEST(FollowUpReminderPayload, ThePanelOpensAtTheTopRightBelowAVisibleMeetingReminder) {
  const shell::Monitor wide{.width = 2880, .height = 1800, .scale = 2.0, .primary = true};
  EXPECT_EQ(follow_up_reminder::panel_position({wide}, std::nullopt), std::pair(1024, 32));
  // Below the meeting reminder's real bottom edge (pixels at scale 2), whichever height it has now:
  // 108 points offering two choices, 212 while a recording runs.
  EXPECT_EQ(follow_up_reminder::panel_position({wide}, shell::WindowBounds{2048, 64, 800, 216}), std::pair(1024, 148));
  EXPECT_EQ(follow_up_reminder::panel_position({wide}, shell::WindowBounds{2048, 64, 800, 424}), std::pair(1024, 252));
  const shell::Monitor narrow{.width = 400, .height = 300, .scale = 1.0, .primary = true};
  EXPECT_EQ(follow_up_reminder::panel_position({narrow}, std::nullopt), std::pair(0, 32));
  EXPECT_EQ(follow_up_reminder::panel_position({}, std::nullopt), std::nullopt);
}

TEST_F(FollowUpReminderPanel, NewItemsOpenThePanelOnceAndLeavingItemsUpdateOrCloseIt) {
  reminder_->enqueue({});
  shell_.drain();
  EXPECT_FALSE(shell_.has_window("follow-up-reminder"));

  reminder_->enqueue({{"s1", "Track work", {"jira"}}, {"s2", "Track work", {"slack"}}});
  shell_.drain();
  ASSERT_TRUE(shell_.has_window("follow-up-reminder"));
  const auto window = shell_.window("follow-up-reminder");
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.options.always_on_top);
  EXPECT_FALSE(window.options.focused);
  EXPECT_FALSE(window.options.decorations);
  EXPECT_TRUE(window.all_workspaces);
  EXPECT_EQ(window.width, 400);
  EXPECT_EQ(window.height, 108);
  EXPECT_EQ(window.position, std::pair(2048, 64));  // 1024 × 32 points at scale 2

  // Items already queued change nothing; a new one refreshes the open panel.
  reminder_->enqueue({{"s1", "Track work", {"jira"}}});
  shell_.drain();
  EXPECT_TRUE(panel_payloads().empty());
  reminder_->enqueue({{"s3", "Decisions", {"slack"}}});
  shell_.drain();
  ASSERT_EQ(panel_payloads().size(), 1u);
  EXPECT_EQ(panel_payloads().back()["count"], 3);

  // Only the open suggestions stay; all open: nothing is sent.
  reminder_->schedule({"s1", "s2", "s3"});
  EXPECT_EQ(panel_payloads().size(), 1u);
  reminder_->schedule({"s2"});
  EXPECT_EQ(panel_payloads().back(), json::parse(R"({"count":1,"workflows":["Track work"],"services":["slack"]})"));
  reminder_->schedule({});
  EXPECT_FALSE(shell_.has_window("follow-up-reminder"));
  EXPECT_EQ(reminder_->payload().count, 0u);
}

TEST_F(FollowUpReminderPanel, ThePanelsCommandsAreItsOwnAndAnswerAsThePanelExpects) {
  reminder_->enqueue({{"s1", "Track work", {"jira"}}});
  shell_.drain();
  // Ready re-sends the current payload; the main window may not use the panel's commands.
  EXPECT_TRUE(panel_call("follow_up_reminder_ready").ok);
  EXPECT_EQ(panel_payloads().back()["count"], 1);
  EXPECT_EQ(panel_call("dismiss_follow_up_reminder", "main").text,
            "This window is not allowed to use that Corvalune command.");

  // Review: the queue empties, the panel closes and the main window hears it.
  EXPECT_TRUE(panel_call("open_follow_ups").ok);
  EXPECT_FALSE(shell_.has_window("follow-up-reminder"));
  const auto emitted = shell_.emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().event, "corvalune://open-follow-ups");
  EXPECT_EQ(emitted.back().label, "main");

  // Ready with nothing queued closes a panel left open.
  reminder_->enqueue({{"s2", "Track work", {}}});
  shell_.drain();
  ASSERT_TRUE(shell_.has_window("follow-up-reminder"));
  ASSERT_TRUE(panel_call("dismiss_follow_up_reminder").ok);
  EXPECT_FALSE(shell_.has_window("follow-up-reminder"));
  EXPECT_TRUE(panel_call("follow_up_reminder_ready").ok);
  EXPECT_FALSE(shell_.has_window("follow-up-reminder"));
}

}  // namespace
}  // namespace corvalune::testing
