#include "calendar/reminders.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"

namespace corvalune::calendar {
namespace {

constexpr std::int64_t kSnoozeUsedUp = std::numeric_limits<std::int64_t>::max();

bool reminded(const CalendarState& state, const CalendarMeeting& meeting) {
  if (state.handled_keys.contains(meeting.key)) return true;
  for (const std::string& key : meeting.identity_keys)
    if (state.handled_keys.contains(key)) return true;
  return false;
}

std::optional<std::string> local_hours_minutes(std::int64_t start_ms) {
  // Whole seconds rounded towards minus infinity, so a start a little before the epoch stays before it.
  std::int64_t seconds = start_ms / 1000;
  if (start_ms % 1000 < 0) --seconds;
  const std::time_t instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) return std::nullopt;
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace

std::optional<CalendarMeeting> due_meeting(CalendarState& state, std::int64_t now_ms) {
  if (!state.connected) return std::nullopt;
  // A snooze lasts while its meeting is still listed and has not ended; one without an end loses it.
  std::erase_if(state.snoozed_until, [&](const auto& entry) {
    for (const CalendarMeeting& meeting : state.upcoming)
      if (meeting.key == entry.first && meeting.end_ms && *meeting.end_ms > now_ms) return false;
    return true;
  });
  const CalendarMeeting* chosen = nullptr;
  for (const CalendarMeeting& meeting : state.upcoming) {
    const auto snooze = state.snoozed_until.find(meeting.key);
    const bool snooze_over = snooze != state.snoozed_until.end() && snooze->second <= now_ms;
    if (!snooze_over) {
      const std::int64_t age = now_ms - meeting.start_ms;
      if (age < 0 || age > kReminderWindowMs) continue;
      if (reminded(state, meeting)) continue;
    }
    if (state.linked_meeting && state.linked_meeting->key == meeting.key) continue;
    chosen = &meeting;
    break;
  }
  if (!chosen) return std::nullopt;
  CalendarMeeting meeting = *chosen;
  if (auto snooze = state.snoozed_until.find(meeting.key); snooze != state.snoozed_until.end())
    snooze->second = kSnoozeUsedUp;
  state.handled_keys[meeting.key] = meeting.slot;
  for (const std::string& key : meeting.identity_keys) state.handled_keys[key] = meeting.slot;
  state.pending = meeting;
  state.prompt_in_app = false;
  say(state,
      base::sentence("Online meeting at {0} · waiting for you", reminder_time_text(meeting.start_ms, false)));
  return meeting;
}

std::optional<std::int64_t> next_due_ms(const CalendarState& state, std::int64_t now_ms) {
  if (!state.connected) return std::nullopt;
  std::optional<std::int64_t> next;
  const auto consider = [&](std::int64_t at) {
    const std::int64_t when = std::max(at, now_ms);
    next = next ? std::min(*next, when) : when;
  };
  for (const CalendarMeeting& meeting : state.upcoming) {
    if (state.linked_meeting && state.linked_meeting->key == meeting.key) continue;
    if (const auto snooze = state.snoozed_until.find(meeting.key);
        snooze != state.snoozed_until.end() && snooze->second != kSnoozeUsedUp)
      consider(snooze->second);
    if (reminded(state, meeting) || now_ms - meeting.start_ms > kReminderWindowMs) continue;
    consider(meeting.start_ms);
  }
  return next;
}

std::string reminder_time_text(std::int64_t start_ms, bool chinese) {
  if (auto text = local_hours_minutes(start_ms)) return *text;
  return chinese ? "预定时间" : "the scheduled time";
}

std::string ReminderPayload::to_json() const {
  nlohmann::ordered_json out;
  out["key"] = key;
  out["title"] = title;
  out["when"] = when;
  out["listening"] = listening;
  out["recordingTitle"] =
      recording_title ? nlohmann::ordered_json(*recording_title) : nlohmann::ordered_json();
  out["startMs"] = start_ms ? nlohmann::ordered_json(*start_ms) : nlohmann::ordered_json();
  return base::json::to_compact_string(out);
}

}  // namespace corvalune::calendar
