/*
 * Checks the permission table that the shell consults against the command registry and the guard's
 * window rule. The table is read in three forms: the list of command names, the named allow and
 * deny permissions, and the resolved grants that is_allowed looks up by key, window and origin.
 * The first tests check each form by its counts and contents, the later ones check the lookups.
 * The last compares is_allowed with window_may_call for each command, so a change to one side
 * alone fails here.
 */
#include "app_config/command_table/permissions.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/command_guard.h"
#include "lib/command_registry.h"

namespace corvalune::app_config {
namespace {

// Returns a reference, and callers depend on it: begin() and end() are taken through separate
// calls and must belong to the same table.
const CommandPermissions& permissions() {
  return lib::command_permissions();
}

// The ten commands that some panel may call and the main window may not. The two calendar reminder
// commands are granted to both, so they are absent.
const std::set<std::string> kPanelCommands = {
    "meeting_reminder_ready",         "detected_meeting_reminder_ready",
    "accept_detected_meeting",        "dismiss_detected_meeting",
    "open_detected_meeting_app",      "recording_stop_reminder_ready",
    "answer_recording_stop_reminder", "follow_up_reminder_ready",
    "dismiss_follow_up_reminder",     "open_follow_ups"};

TEST(Permissions, TheTableAndTheRegistryHoldTheSameNames) {
  std::set<std::string> table(permissions().application_commands().begin(),
                              permissions().application_commands().end());
  std::set<std::string> registry;
  for (const auto& command : lib::registered_commands()) registry.emplace(command.name);
  // Copying into a set drops repeats, so equal sizes mean that the table lists no name twice.
  EXPECT_EQ(table.size(), permissions().application_commands().size());
  EXPECT_EQ(table, registry);
}

TEST(Permissions, EveryCommandHasItsAllowAndDenyPermission) {
  const auto& set = permissions().permission_set();
  // An allow and a deny for each of the 236 commands, and one more for the main window's set: 2 *
  // 236 + 1 = 473.
  EXPECT_EQ(set.size(), 2 * permissions().application_commands().size() + 1);
  EXPECT_EQ(kebab_case("rename_session"), "rename-session");
  for (const auto command : permissions().application_commands()) {
    const std::string name(command);
    // Keys are built from the kebab-case name, so rename_session is found under
    // allow-rename-session, while the lists inside keep the name with underscores.
    const auto allow = set.find("allow-" + kebab_case(command));
    const auto deny = set.find("deny-" + kebab_case(command));
    ASSERT_NE(allow, set.end()) << name;
    ASSERT_NE(deny, set.end()) << name;
    EXPECT_EQ(allow->second.identifier, allow->first);
    EXPECT_EQ(allow->second.allowed, std::vector<std::string>{name});
    EXPECT_TRUE(allow->second.denied.empty());
    EXPECT_TRUE(deny->second.allowed.empty());
    EXPECT_EQ(deny->second.denied, std::vector<std::string>{name});
  }

  // This one permission carries the whole main-window list instead of a single name.
  const auto main = set.find(kMainCommandsPermission);
  ASSERT_NE(main, set.end());
  const std::set<std::string> main_allowed(main->second.allowed.begin(), main->second.allowed.end());
  // 236 commands less the ten in kPanelCommands. The set is built first so that a repeated name
  // could not make up the number.
  EXPECT_EQ(main_allowed.size(), 226u);
  EXPECT_TRUE(main->second.denied.empty());
  for (const auto& panel_command : kPanelCommands) EXPECT_FALSE(main_allowed.contains(panel_command));
}

TEST(Permissions, GrantsAreLocalAndNameOneExactWindow) {
  const auto& grants = permissions().resolved_grants();
  // One key for each of the 236 commands, plus the three shell keys for listening, unlistening and
  // starting a drag.
  EXPECT_EQ(grants.size(), 239u);
  for (const auto& [key, list] : grants) {
    ASSERT_FALSE(list.empty()) << key;
    for (const auto& grant : list) {
      EXPECT_EQ(grant.context, Origin::local);
      // With one window to a grant, the length of a key's list is the number of windows that hold
      // it, which the counts below rely on.
      EXPECT_EQ(grant.windows.size(), 1u);
      EXPECT_TRUE(grant.webviews.empty());
    }
  }
  // Granted to two windows: two grants.
  EXPECT_EQ(grants.at("accept_calendar_reminder").size(), 2u);
  EXPECT_EQ(grants.at("dismiss_calendar_reminder").size(), 2u);
  // Each of the six windows may subscribe to events, so there is one grant for each.
  EXPECT_EQ(grants.at(std::string(kEventListenKey)).size(), 6u);
  EXPECT_EQ(grants.at("meeting_reminder_ready").size(), 1u);
}

TEST(Permissions, LookupsFollowTheWindowTable) {
  struct Case {
    std::string_view key;
    std::string_view window;
    bool allowed;
  };
  // The rows pair a granted key with a window that lacks it, and a known window with labels that
  // differ by case, a space or a star. The star row shows that a label is compared as plain text,
  // not as a pattern.
  const std::vector<Case> cases = {
      {"meeting_reminder_ready", "main", false},
      {"open_follow_ups", "main", false},
      {"meeting_reminder_ready", "meeting-reminder", true},
      {"accept_calendar_reminder", "meeting-reminder", true},
      {"accept_calendar_reminder", "main", true},
      {"accept_calendar_reminder", "follow-up-reminder", false},
      {"build_info", "main", true},
      {"build_info", "meeting-reminder", false},
      {"open_download_page", "main", true},
      // The dictation panel may only subscribe to events.
      {kEventListenKey, "dictation", true},
      {kEventUnlistenKey, "dictation", true},
      {"start_dictation", "dictation", false},
      {"build_info", "dictation", false},
      // Only the stop-recording panel can start a window drag.
      {kStartDraggingKey, "recording-stop-reminder", true},
      {kStartDraggingKey, "main", false},
      {kStartDraggingKey, "meeting-reminder", false},
      {kStartDraggingKey, "detected-meeting-reminder", false},
      {kStartDraggingKey, "follow-up-reminder", false},
      {kStartDraggingKey, "dictation", false},
      // Nothing else of the shell, no unknown key, no label that is not exactly one of the six.
      {"plugin:dialog|open", "main", false},
      {"plugin:window|close", "main", false},
      {"no_such_command", "main", false},
      {"build_info", "Main", false},
      {"build_info", "main ", false},
      {"build_info", "main*", false},
      {"build_info", "", false},
      {kEventListenKey, "other-window", false},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(permissions().is_allowed(test_case.key, test_case.window), test_case.allowed)
        << test_case.key << " from " << test_case.window;
  }
}

TEST(Permissions, PagesFromAnyOtherOriginCanCallNothing) {
  // Walks the keys that do have grants, so a refusal here is due to the origin: each of these keys
  // is allowed locally from at least one window.
  for (const auto& [key, grants] : permissions().resolved_grants()) {
    for (const auto window : window_labels())
      EXPECT_FALSE(permissions().is_allowed(key, window, Origin::remote)) << key;
  }
}

// The shell's table and the application's guard give the same answer for every command and window.
TEST(Permissions, AgreeWithTheGuardsWindowRule) {
  std::vector<std::string_view> labels(window_labels().begin(), window_labels().end());
  // Near misses join the six real labels, so the two rules must also agree on whom they refuse:
  // ten labels for each of 236 commands.
  labels.insert(labels.end(), {"Main", "dictation-2", "follow-up-reminder ", ""});
  for (const auto command : permissions().application_commands()) {
    for (const auto label : labels) {
      // The two functions take their arguments in opposite order, and both arguments are text, so
      // a swap would still compile.
      EXPECT_EQ(permissions().is_allowed(command, label), lib::window_may_call(label, command))
          << command << " from " << label;
    }
  }
}

}  // namespace
}  // namespace corvalune::app_config
