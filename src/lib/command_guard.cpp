#include "lib/command_guard.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>

#include "lib/app.h"
#include "lib/command_dispatch.h"
#include "lib/command_registry.h"
#include "storage_startup/gate.h"

namespace corvalune::lib {
namespace {

constexpr std::string_view kMainWindow = "main";

constexpr std::array<std::string_view, 3> kMeetingReminder = {
    "meeting_reminder_ready", "accept_calendar_reminder", "dismiss_calendar_reminder"};
constexpr std::array<std::string_view, 3> kFollowUpReminder = {"follow_up_reminder_ready", "open_follow_ups",
                                                               "dismiss_follow_up_reminder"};
constexpr std::array<std::string_view, 2> kRecordingStopReminder = {"recording_stop_reminder_ready",
                                                                    "answer_recording_stop_reminder"};
constexpr std::array<std::string_view, 4> kDetectedMeetingReminder = {
    "detected_meeting_reminder_ready", "accept_detected_meeting", "dismiss_detected_meeting",
    "open_detected_meeting_app"};

struct PanelRule {
  std::string_view label;
  std::span<const std::string_view> commands;
};

constexpr std::array<PanelRule, 4> kPanels = {{
    {"meeting-reminder", kMeetingReminder},
    {"follow-up-reminder", kFollowUpReminder},
    {"recording-stop-reminder", kRecordingStopReminder},
    {"detected-meeting-reminder", kDetectedMeetingReminder},
}};

// The reminder commands only their panel may call. The calendar reminder's accept and dismiss are not
// among them: "main" offers the same choices.
constexpr std::array<std::string_view, 10> kPanelOnly = {
    "meeting_reminder_ready",          "follow_up_reminder_ready",      "open_follow_ups",
    "dismiss_follow_up_reminder",      "recording_stop_reminder_ready", "answer_recording_stop_reminder",
    "detected_meeting_reminder_ready", "accept_detected_meeting",       "dismiss_detected_meeting",
    "open_detected_meeting_app"};

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool refuse(const CommandCall& call, std::string_view message) {
  if (call.reply) call.reply->reject(std::string(message));
  return true;
}

}  // namespace

bool window_may_call(std::string_view window_label, std::string_view command) {
  if (!is_registered_command(command)) return false;
  if (window_label == kMainWindow) return !contains(kPanelOnly, command);
  for (const auto& panel : kPanels) {
    if (panel.label == window_label) return contains(panel.commands, command);
  }
  return false;
}

bool guard_command(const App& app, const CommandHandler& next, CommandCall call) {
  // 1. Start-up gate: read afresh on every call, so a block applies from the next call on.
  if (const auto gate = app.try_state<storage_startup::Gate>(); gate && gate->blocked()) {
    return refuse(call, kStartupBlockedText);
  }
  // 2. Registration, whichever window asks.
  if (!is_registered_command(call.name)) return refuse(call, kNotRegisteredText);
  // 3. Window rule.
  if (!window_may_call(call.window_label, call.name)) return refuse(call, kWindowNotAllowedText);
  // 4. Pass on untouched.
  return next(std::move(call));
}

CommandHandler make_command_handler(App& app) {
  CommandHandler dispatch = [&app](CommandCall call) { return dispatch_command(app, std::move(call)); };
  return [&app, dispatch = std::move(dispatch)](CommandCall call) {
    return guard_command(app, dispatch, std::move(call));
  };
}

}  // namespace corvalune::lib
