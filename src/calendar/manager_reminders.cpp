// CalendarManager: the meeting-start reminder's answers (accept, switch the transcript, dismiss, snooze,
// keep the running recording), listening for an accepted meeting, and the retries while transcription is
// not ready yet.

#include <fmt/format.h>

#include "base/clock.h"
#include "base/sentence.h"
#include "calendar/links.h"
#include "calendar/manager.h"
#include "calendar/reminder_marks.h"
#include "calendar/reminders.h"

namespace corvalune::calendar {
namespace {

constexpr auto kListenRetry = std::chrono::seconds(5);
constexpr std::string_view kNoLongerListening = "Recording is no longer listening.";

// Takes the pending meeting `key` out for an answer; the caller holds the lock.
Result<CalendarMeeting> take_pending(CalendarState& state, const std::string& key) {
  if (!state.pending || state.pending->key != key) return fail(uncoded, std::string(kReminderGone));
  CalendarMeeting meeting = std::move(*state.pending);
  state.pending.reset();
  state.snoozed_until.erase(key);
  state.prompt_in_app = false;
  say(state, base::sentence("Opening {0} · starting transcription", meeting.title));
  state.scheduled = meeting;
  return meeting;
}

void link_meeting(CalendarState& state, const CalendarMeeting& meeting) {
  state.linked_meeting = linked_meeting(meeting);
  state.linked_slot = meeting.slot;
  state.linked_end_ms = meeting.end_ms;
  state.recording = state.linked_meeting;
}

// What listening for a scheduled meeting came to; the caller holds the lock and has checked that
// `scheduled` is this meeting.
void apply_listen_result(CalendarState& state, const CalendarMeeting& meeting, const Result<bool>& started) {
  if (!started) {
    // The refusal's own sentence (a restart's attempt, a preparation's percentage), when it noted one, goes
    // inside so the page translates the reason too.
    say(state, base::sentence("Meeting opened · waiting to listen: {0}", started.error().whole_sentence()));
  } else if (*started) {
    state.status = "Meeting opened · waiting for capture confirmation";
  } else {
    state.scheduled.reset();
    link_meeting(state, meeting);
    say(state, base::sentence("Now recording {0}.", meeting.title));
  }
}

bool holds(const std::optional<CalendarMeeting>& slot, const std::string& key) {
  return slot && slot->key == key;
}

}  // namespace

void CalendarManager::save_reminder_marks() {
  std::lock_guard writer(marks_mutex_);
  auto state = state_.with_locked([](CalendarState& s) {
    CalendarState marks;
    marks.handled_keys = s.handled_keys;
    marks.snoozed_until = s.snoozed_until;
    return marks;
  });
  calendar::save_reminder_marks(data_dir_, state, base::clock().unix_millis());
}

std::optional<CalendarMeeting> CalendarManager::take_due(std::int64_t now_ms) {
  auto due = state_.with_locked([&](CalendarState& state) { return due_meeting(state, now_ms); });
  if (!due) return std::nullopt;
  save_reminder_marks();
  emit_state();
  return due;
}

bool CalendarManager::is_pending_reminder(const std::string& key) {
  auto pending = state_.with_locked([&](CalendarState& state) { return holds(state.pending, key); });
  return pending;
}

std::optional<ReminderPayload> CalendarManager::reminder_payload(bool chinese) {
  auto pending = state_.with_locked([](CalendarState& state) { return state.pending; });
  if (!pending) return std::nullopt;
  ReminderPayload payload;
  payload.key = (pending)->key;
  payload.title = (pending)->title;
  payload.when = reminder_time_text((pending)->start_ms, chinese);
  payload.start_ms = (pending)->start_ms;
  payload.listening = hooks_.is_recording && hooks_.is_recording();
  auto linked = state_.with_locked([](CalendarState& state) { return state.linked_meeting; });
  if (linked) payload.recording_title = (linked)->title;
  return payload;
}

bool CalendarManager::open_full_reminder(const std::string& key, std::optional<std::string> status) {
  auto opened = state_.with_locked([&](CalendarState& state) {
    if (!holds(state.pending, key)) return false;
    state.prompt_in_app = true;
    if (status) state.status = std::move(*status);
    return true;
  });
  if (!opened) return false;
  emit_state();
  return true;
}

Result<CalendarSnapshot> CalendarManager::dismiss_reminder(const std::string& key, bool snooze, bool keep) {
  // Read before the calendar lock: the recording state has its own, never held together with this one.
  const bool recording = keep && hooks_.is_recording && hooks_.is_recording();
  const std::int64_t now_ms = base::clock().unix_millis();
  auto answered = state_.with_locked([&](CalendarState& state) -> Result<void> {
    if (!holds(state.pending, key)) return fail(uncoded, std::string(kReminderGone));
    CalendarMeeting meeting = std::move(*state.pending);
    state.pending.reset();
    state.prompt_in_app = false;
    if (keep) {
      state.snoozed_until.erase(key);
      if (recording && !state.linked_meeting) {
        link_meeting(state, meeting);
        say(state, base::sentence("Recording {0} as one transcript.", meeting.title));
      } else {
        state.status = "Kept the current recording.";
      }
    } else if (snooze) {
      // The key stays handled: only the snooze running out brings the reminder back.
      state.snoozed_until[key] = now_ms + kSnoozeMs;
      state.status = "Reminder snoozed for 2 minutes";
    } else {
      state.snoozed_until.erase(key);
      state.status = "Reminder dismissed · watching for other online meetings";
    }
    return ok();
  });
  TRY(std::move(answered));
  save_reminder_marks();
  emit_state();
  return snapshot();
}

Result<void> CalendarManager::open_meeting_link(const CalendarMeeting& meeting) {
  // Only a link of a known meeting service is opened; anything else in an invitation stays text.
  std::optional<std::string> link =
      meeting.join_url ? calendar::meeting_link(*meeting.join_url) : std::nullopt;
  if (!link || !is_known_meeting_link(*link))
    return fail(uncoded, base::sentence("{0} returned an unsafe meeting link.", slot_info(meeting.slot).label));
  if (!hooks_.open_link) return fail(uncoded, "open meeting link: no browser is available");
  if (auto opened = hooks_.open_link(*link); !opened)
    return fail(uncoded, fmt::format("open meeting link: {}", opened.error().text()));
  return ok();
}

Result<CalendarSnapshot> CalendarManager::accept_reminder(const std::string& key, bool switch_only) {
  if (switch_only) return switch_to_reminder(key);
  bool prompt_in_app = false;
  auto taken = state_.with_locked([&](CalendarState& state) {
    prompt_in_app = state.prompt_in_app;
    return take_pending(state, key);
  });
  const CalendarMeeting meeting = TRY(std::move(taken));
  if (auto opened = open_meeting_link(meeting); !opened) {
    state_.with_locked([&](CalendarState& state) {
      if (!holds(state.scheduled, key)) return;
      state.scheduled.reset();
      state.pending = meeting;
      state.prompt_in_app = prompt_in_app;
      say(state, base::sentence("Could not open meeting · {0}", opened.error().text()));
    });
    emit_state();
    return fail(opened.error());
  }
  emit_state();
  start_listening_for_meeting(meeting);
  return snapshot();
}

Result<CalendarSnapshot> CalendarManager::switch_to_reminder(const std::string& key) {
  std::string title;
  // The whole switch holds the calendar lock, so the reminder cannot be answered elsewhere while the
  // recording is split for it.
  auto switched = state_.with_locked([&](CalendarState& state) -> Result<void> {
    if (!holds(state.pending, key)) return fail(uncoded, std::string(kReminderGone));
    const CalendarMeeting meeting = *state.pending;
    if (!hooks_.split_recording) return fail(uncoded, std::string(kNoLongerListening));
    TRY(hooks_.split_recording(linked_meeting(meeting)));
    TRY(take_pending(state, key));
    apply_listen_result(state, meeting, Result<bool>(false));
    title = meeting.title;
    return ok();
  });
  TRY(std::move(switched));
  publish_recording_title(title);
  emit_state();
  return snapshot();
}

void CalendarManager::start_listening_for_meeting(const CalendarMeeting& meeting) {
  // The capture service is asked before the calendar lock is taken.
  const Result<bool> started = hooks_.start_listening
                                   ? hooks_.start_listening()
                                   : Result<bool>(fail(uncoded, std::string("Listening could not start.")));
  bool split = false;
  state_.with_locked([&](CalendarState& state) {
    if (!holds(state.scheduled, meeting.key)) return;
    if (!started || *started) return apply_listen_result(state, meeting, started);
    // A recording already runs: the meeting gets a recording of its own from now on. The lock is held
    // through the split, so `scheduled` cannot change under it.
    Result<void> done = hooks_.split_recording ? hooks_.split_recording(linked_meeting(meeting))
                                               : Result<void>(fail(uncoded, std::string(kNoLongerListening)));
    if (done) {
      apply_listen_result(state, meeting, started);
      split = true;
    } else {
      state.scheduled.reset();
      say(state, base::sentence("Could not start a new recording: {0}", done.error().text()));
    }
  });
  if (split) publish_recording_title(meeting.title);
  emit_state();
}

void CalendarManager::retry_scheduled(std::int64_t now_ms) {
  auto scheduled = state_.with_locked([](CalendarState& state) { return state.scheduled; });
  if (!scheduled || now_ms < (scheduled)->start_ms) return;
  const CalendarMeeting meeting = *scheduled;
  if (now_ms - meeting.start_ms > kReminderWindowMs) {
    auto gave_up = state_.with_locked([&](CalendarState& state) {
      if (!holds(state.scheduled, meeting.key)) return false;
      state.scheduled.reset();
      state.status = std::string(kStartWindowPassed);
      return true;
    });
    if (gave_up) emit_state();
    return;
  }
  const auto now = base::clock().monotonic_now();
  if (retry_key_ == meeting.key && now < next_retry_) return;
  retry_key_ = meeting.key;
  next_retry_ = now + kListenRetry;
  start_listening_for_meeting(meeting);
}

CalendarManager::ReminderCheck CalendarManager::next_reminder_check(std::int64_t now_ms) {
  return state_.with_locked([&](CalendarState& state) {
    return ReminderCheck{.waiting_for_transcription = state.scheduled.has_value(),
                         .at_ms = next_due_ms(state, now_ms)};
  });
}

}  // namespace corvalune::calendar
