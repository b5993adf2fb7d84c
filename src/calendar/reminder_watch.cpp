/*
 * Runs the thread that raises meeting reminders and the "Stop recording?" panel. Each watch_pass
 * reads the manager and the capture state, decides what is due, posts window work to the main
 * thread and answers how long to rest; a wake count can cut that rest short. Time passes between
 * deciding and showing, so the posted functions check again that their reminder is still pending.
 * A meeting panel that fails falls back to a system notification and the main window's dialog,
 * while a stop panel that fails is withdrawn and held back for a while.
 */
#include "calendar/reminder_watch.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app_window/windows.h"
#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/stop_wakes_waiters.h"
#include "base/thread.h"
#include "calendar/component.h"
#include "calendar/manager.h"
#include "calendar/reminders.h"
#include "calendar/state.h"
#include "shell/shell.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "sidecar/tray_status.h"
#include "ui_language/ui_language.h"

namespace corvalune::calendar {
namespace {

constexpr int kPanelWidth = 400;
constexpr int kStopPanelHeight = 132;
constexpr std::string_view kStopReminderEvent = "recording-stop-reminder";
// Level reports further apart than this make the silence unmeasurable.
constexpr auto kLevelFreshness = std::chrono::seconds(3);
// After a panel failed, no stop reminder is raised for this long.
constexpr auto kStopPanelRetry = std::chrono::seconds(10);
// The notification's button that accepts the meeting as the panel's accept button does.
constexpr std::string_view kCalendarAcceptAction = "calendar-accept";

// The switch_ texts serve while a recording already runs, when accepting means a separate
// recording. The fields are filled by position, so both languages must keep this order.
struct ReminderTexts {
  std::string_view title, question, switch_question, consent, accept, switch_accept;
};
constexpr ReminderTexts kEnglish{"Meeting starting now",
                                 "Join now and start listening?",
                                 "Join & record separately",
                                 "Tell everyone and get permission before recording.",
                                 "Join & Listen",
                                 "Join & record separately"};
constexpr ReminderTexts kChinese{"会议即将开始",   "现在加入并开始聆听？",
                                 "加入并单独录音", "录音前，请告知所有人并征得同意。",
                                 "加入并聆听",     "加入并单独录音"};

bool interface_is_chinese(Lifecycle& calendar) {
  return ui_language::is_chinese(calendar.ui_language);
}

// A recording that is being finalized does not count, nor does a capture state that does not exist
// yet.
bool recording_runs(Lifecycle& calendar) {
  auto state = calendar.capture.state.get();
  if (!state) return false;
  return state->with_record([](sidecar::CaptureStateRecord& record) {
    return record.phase == sidecar::Phase::listening && !record.finalizing;
  });
}

// Shows the reminder in the main window itself: the page opens its reminder dialog for `pending`.
void open_full_reminder(Lifecycle& calendar, const std::string& key, std::optional<std::string> status) {
  auto manager = calendar.manager.get();
  // The window is touched only after the manager has taken the request for this key; otherwise
  // nothing is posted.
  if (!manager || !manager->open_full_reminder(key, std::move(status))) return;
  auto posted = calendar.shell().post_to_main([&calendar] {
    // If the mode cannot be changed, the main window is at least shown as it is, so the reminder
    // can be seen.
    if (auto shown = app_window::set_main_window_mode(calendar.windows, false); !shown) {
      fmt::print(stderr, "[corvalune] open full meeting reminder failed: {}\n", shown.error().text());
      app_window::show_main_window(calendar.windows);
    }
  });
  if (!posted)
    fmt::print(stderr, "[corvalune] schedule full meeting reminder failed: {}\n", posted.error().text());
}

// The answer to the fallback notification, on the main thread. A reminder already answered elsewhere
// (in the main window, or by a later reminder) is left as it is.
void answer_meeting_notification(Lifecycle& calendar, const std::string& key, std::string_view answer) {
  auto manager = calendar.manager.get();
  if (!manager || !manager->is_pending_reminder(key)) return;
  // A click on the notification itself is no answer to the question: it opens the dialog, where
  // the user can still accept or dismiss.
  if (answer == shell::kNotificationClicked) return open_full_reminder(calendar, key, std::nullopt);
  // Any answer other than the click and this button counts as a dismissal.
  if (answer == kCalendarAcceptAction) {
    if (auto accepted = manager->accept_reminder(key, false); !accepted)
      return fmt::print(stderr, "[corvalune] accept calendar notification failed: {}\n",
                        accepted.error().text());
  } else if (auto dismissed = manager->dismiss_reminder(key, false, false); !dismissed) {
    return fmt::print(stderr, "[corvalune] dismiss calendar notification failed: {}\n",
                      dismissed.error().text());
  }
  // As after an answer in the panel: a panel that was made but could not be shown goes too.
  app_window::close_meeting_reminder(calendar.windows);
}

// The fallback when the panel could not be scheduled, built or shown.
void notify_meeting_reminder(Lifecycle& calendar, const CalendarMeeting& meeting,
                             const std::string& message) {
  auto manager = calendar.manager.get();
  // The panel may have failed after the reminder was answered elsewhere; no notification is sent
  // then.
  if (!manager || !manager->is_pending_reminder(meeting.key)) return;
  fmt::print(stderr, "[corvalune] {}\n", message);
  const bool zh = interface_is_chinese(calendar);
  const ReminderTexts& texts = zh ? kChinese : kEnglish;
  // Read now and not taken from the failed panel, so the wording fits a recording that began or
  // ended meanwhile.
  const bool listening = recording_runs(calendar);
  // The meeting's title is the invitation's text: the notification shows it as plain text.
  shell::Notification note;
  note.title = std::string(texts.title);
  note.body = fmt::format("{}\n{} · {}\n{}", meeting.title, reminder_time_text(meeting.start_ms, zh),
                          listening ? texts.switch_question : texts.question, texts.consent);
  note.actions.push_back({.id = std::string(kCalendarAcceptAction),
                          .label = std::string(listening ? texts.switch_accept : texts.accept)});
  // The answer may come long after this function has returned, so the key is copied. The Lifecycle
  // is held by reference and must outlive the notification.
  note.on_answer = [&calendar, key = meeting.key](std::string_view answer) {
    answer_meeting_notification(calendar, key, answer);
  };
  // Three outcomes are kept apart: "unavailable" when the question itself failed, "denied" when
  // the answer was no, and "granted" otherwise, even if posting the notification then fails.
  std::string permission = "granted";
  std::optional<std::string> failure;
  auto granted = calendar.shell().request_notification_permission();
  if (!granted) {
    permission = "unavailable";
    failure = "read notification permission: " + granted.error().text();
  } else if (!*granted) {
    permission = "denied";
    failure = "notification permission was denied";
  } else if (auto posted = calendar.shell().notify(note); !posted) {
    failure = "show meeting notification: " + posted.error().text();
  }
  // The first argument is true just for a denied permission, not for other failures.
  manager->update_notification_permission(failure.has_value() && permission == "denied", permission);
  if (failure) fmt::print(stderr, "[corvalune] {}\n", *failure);
  std::string status;
  if (!failure) {
    status = "Reminder popup unavailable · opened Corvalune and sent a system notification";
  } else if (permission == "denied") {
    status = "Reminder popup unavailable · opened Corvalune; system notifications are off";
  } else {
    status = "Reminder popup and system notification unavailable · opened Corvalune";
  }
  // The dialog in the main window is opened in every case, also when the notification went out,
  // since a notification can be missed.
  open_full_reminder(calendar, meeting.key, std::move(status));
}

// Main thread: gives an open panel the meeting, or creates the panel.
void open_meeting_reminder_panel(Lifecycle& calendar, const CalendarMeeting& meeting) {
  auto manager = calendar.manager.get();
  if (!manager) return;
  const bool zh = interface_is_chinese(calendar);
  // This runs later than the pass that posted it. A reminder answered or replaced in the meantime
  // yields no payload or another key, and no panel is shown for it.
  auto payload = manager->reminder_payload(zh);
  if (!payload || payload->key != meeting.key) return;
  auto& shell = calendar.shell();
  const std::string label(kMeetingReminderWindow);
  const int height = reminder_panel_height(payload->listening);
  // The steps are gathered in one lambda so that each failure that matters leaves by the same
  // door, the notification fallback below. Cosmetic failures are ignored instead, as the panel
  // still works without them.
  Result<void> shown = [&]() -> Result<void> {
    // An open panel gets the new meeting as an event and keeps its page. Its size is set again
    // because the height depends on whether a recording runs.
    if (shell.has_window(label)) {
      if (auto sent = shell.emit(kMeetingReminderEvent, payload->to_json(), label); !sent)
        return fail(uncoded, "update the meeting reminder: " + sent.error().text());
      base::ignore_failure(shell.set_window_size(label, kPanelWidth, height), "the panel keeps its size");
      base::ignore_failure(shell.set_always_on_top(label, true), "the panel stays where the shell keeps it");
      if (auto visible = shell.show_window(label); !visible)
        return fail(uncoded, "show the meeting reminder: " + visible.error().text());
      return ok();
    }
    auto options = app_window::new_panel_window(
        label, meeting_reminder_page(payload->key, payload->title, payload->when, zh, payload->listening,
                                     payload->recording_title, payload->start_ms));
    // The page above already carries its texts in the address; this is the window's own title.
    options.title = std::string(zh ? kChinese.title : kEnglish.title);
    options.width = kPanelWidth;
    options.height = height;
    if (auto created = shell.create_window(options); !created)
      return fail(uncoded, "open the meeting reminder: " + created.error().text());
    base::ignore_failure(shell.set_visible_on_all_workspaces(label, true),
                         "the panel stays on its own workspace");
    // The panel appears while the user works in another window, so it should not take the keyboard
    // focus.
    base::ignore_failure(shell.set_focusable(label, false), "a focusable panel still answers");
    for (const shell::Monitor& monitor : shell.monitors()) {
      if (!monitor.primary) continue;
      // A monitor that reports no scale counts as 1, which also avoids a division by zero.
      const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
      // Worked out in scaled units and converted back below. A monitor 2880 wide at scale 2 gives
      // 1440 - 400 - 16 = 1024, so the panel is placed at x 2048, y 64. On a monitor too narrow
      // for the panel, x stops at 0.
      const int x = std::max(0, static_cast<int>(monitor.width / scale) - kPanelWidth - 16);
      base::ignore_failure(
          shell.set_window_position(label, static_cast<int>(x * scale), static_cast<int>(32 * scale)),
          "a panel that cannot be moved opens where the shell puts it");
    }
    if (auto visible = shell.show_window(label); !visible)
      return fail(uncoded, "show the meeting reminder: " + visible.error().text());
    return ok();
  }();
  // The returns above end the lambda; this one ends the function, so a failed panel is not
  // positioned.
  if (!shown) return notify_meeting_reminder(calendar, meeting, shown.error().text());
  // A browser shows only the pages a person opened: the web shell's panel has nobody to see it, so the
  // main page shows the reminder itself (its answer closes the panel as well).
  if (shell.backend_name() == "web") manager->open_full_reminder(meeting.key, std::nullopt);
  // The panel's height follows what it offers: the panels below it move with it.
  app_window::position_detected_meeting_reminder(calendar.windows);
  app_window::reposition_recording_stop_reminder(calendar.windows);
}

// The key and the reason identify a reminder; the meeting is not compared, since a newly raised
// reminder gets a new key.
bool same_reminder(const std::optional<sidecar::RecordingStopReminder>& a,
                   const sidecar::RecordingStopReminder& b) {
  return a && a->key == b.key && a->silence == b.silence;
}

// Main thread: shows, refreshes or withdraws the "Stop recording?" panel for one reminder.
void open_stop_reminder_panel(Lifecycle& calendar, const sidecar::RecordingStopReminder& reminder) {
  auto state = calendar.capture.state.get();
  // The watcher may have withdrawn or replaced the reminder since it posted this call.
  if (!state || !same_reminder(state->pending_stop_reminder(), reminder)) return;
  auto& shell = calendar.shell();
  const std::string label(sidecar::kStopReminderWindow);
  const std::string payload = stop_reminder_payload(reminder);
  Result<void> shown = [&]() -> Result<void> {
    // An open panel just gets the new payload; its size, place and title do not depend on the
    // reminder.
    if (shell.has_window(label)) return shell.emit(kStopReminderEvent, payload, label);
    const bool zh = interface_is_chinese(calendar);
    auto options = app_window::new_panel_window(
        label, "recording-stop-reminder.html?payload=" + app_window::percent_encode(payload) +
                   "&lang=" + (zh ? "zh-CN" : "en"));
    options.title = zh ? "停止录音？" : "Stop recording?";
    options.width = kPanelWidth;
    options.height = kStopPanelHeight;
    TRY(shell.create_window(options));
    // Creating the window takes time, in which the reminder can be withdrawn. The window is then
    // closed before it is shown, and the result is a success so that no retry delay is set.
    if (!same_reminder(state->pending_stop_reminder(), reminder)) {
      base::ignore_failure(shell.close_window(label), "a window that cannot be closed is passed over");
      return ok();
    }
    base::ignore_failure(shell.set_visible_on_all_workspaces(label, true),
                         "the panel stays on its own workspace");
    TRY(shell.show_window(label));
    app_window::reposition_recording_stop_reminder(calendar.windows);
    return ok();
  }();
  if (shown) return;
  // Clearing `pending` lets a later pass raise the reminder again, and watcher_instant holds that
  // off for kStopPanelRetry. If another reminder is pending by now, it is left alone and no delay
  // is set.
  state->with_record([&](sidecar::CaptureStateRecord& record) {
    auto& fields = record.stop_reminder;
    if (!same_reminder(fields.pending, reminder)) return;
    fields.pending.reset();
    fields.watcher_instant = base::clock().monotonic_now() + kStopPanelRetry;
  });
  fmt::print(stderr, "[corvalune] recording reminder: {}\n", shown.error().text());
}

// The meeting being recorded, when its calendar is still connected and it has an end: its key once that
// end has passed.
std::optional<std::string> ended_meeting(CalendarManager& manager, std::int64_t now_ms) {
  auto ended = manager.state().with_locked([&](CalendarState& state) -> std::optional<std::string> {
    if (!state.linked_meeting || !state.linked_end_ms || !state.linked_slot) return std::nullopt;
    // The slot number is checked against kSlotCount before it is used as an index.
    if (*state.linked_slot >= kSlotCount || !state.slots[*state.linked_slot].connected) return std::nullopt;
    // The end itself counts as passed: with an end of 5000, a now of 5000 gives the key and 4999
    // does not.
    if (now_ms < *state.linked_end_ms) return std::nullopt;
    return state.linked_meeting->key;
  });
  return ended;
}

// One pass; answers how long the watcher may sleep before the next.
std::chrono::milliseconds watch_pass(Lifecycle& calendar, const base::Slot<sidecar::CaptureState>& capture_state,
                                     std::chrono::seconds silence_limit,
                                     std::optional<sidecar::RecordingStopReminder>& handled) {
  auto manager = calendar.manager.get();
  // Without a manager there is nothing to check, so the thread rests as long as it may.
  if (!manager) return kReminderWatchLongestRest;
  const std::int64_t now_ms = base::clock().unix_millis();
  bool recording = false;
  // 1–3: the stop reminder, from the recorded meeting's end and the audio levels.
  if (auto state = capture_state.get()) {
    // Unlike recording_runs this includes a recording being finalized, so the short rest goes on
    // until the phase changes.
    recording = state->with_record(
        [](sidecar::CaptureStateRecord& record) { return record.phase == sidecar::Phase::listening; });
    // ended_meeting is evaluated before the call, so the calendar's lock is released before the
    // capture record is locked and the two are not held together here.
    auto current = update_stop_reminder(*state, ended_meeting(*manager, now_ms), silence_limit);
    if (!current) {
      // Forgetting the last reminder makes the next one count as new, whatever its key.
      handled.reset();
      sidecar::update_recording_stop_reminder(calendar.capture);
    } else if (!same_reminder(handled, *current) ||
               !calendar.shell().has_window(sidecar::kStopReminderWindow)) {
      // Reached when the reminder is new or its window is gone. While the same reminder stands
      // with its window open, passes post nothing, so the panel is not refreshed over and over.
      handled = current;
      base::ignore_failure(calendar.shell().post_to_main([&calendar, reminder = *current] {
        open_stop_reminder_panel(calendar, reminder);
      }),
                           "after exit no panel is shown");
    }
  }
  // 4: a meeting that has just started.
  if (auto due = manager->take_due(now_ms)) present_meeting_reminder(calendar, *due);
  // 5: an accepted meeting still waiting for transcription.
  manager->retry_scheduled(now_ms);
  // Asked for after the due meeting was taken and the waiting one retried, so the rest is based on
  // what those steps left behind.
  const auto next = manager->next_reminder_check(now_ms);
  return reminder_watch_rest(next.at_ms, recording || next.waiting_for_transcription, now_ms);
}

}  // namespace

std::string meeting_reminder_page(const std::string& key, const std::string& title, const std::string& when,
                                  bool chinese, bool listening,
                                  const std::optional<std::string>& recording_title,
                                  std::optional<std::int64_t> start_ms) {
  using app_window::percent_encode;
  // The free texts are percent-encoded, so a title such as "Q&A" does not end its parameter at the
  // ampersand. A missing recording title or start leaves its parameter empty but present.
  return fmt::format("reminder.html?key={}&title={}&when={}&lang={}&listening={}&recordingTitle={}&startMs={}",
                     percent_encode(key), percent_encode(title), percent_encode(when),
                     chinese ? "zh-CN" : "en", listening ? "true" : "false",
                     percent_encode(recording_title.value_or("")), start_ms ? std::to_string(*start_ms) : "");
}

std::string stop_reminder_payload(const sidecar::RecordingStopReminder& reminder) {
  // The ordered type writes the members as they were added, key before reason.
  nlohmann::ordered_json payload;
  payload["key"] = reminder.key.value_or("");
  payload["reason"] = std::string(reminder.silence ? kStopReminderReasonSilence : kStopReminderReasonEnded);
  return base::json::to_compact_string(payload);
}

// Decides in one step under the record's lock whether a stop reminder stands, ends or begins, so a
// dismissal cannot fall between the tests. An ended meeting takes precedence over silence.
std::optional<sidecar::RecordingStopReminder> update_stop_reminder(
    sidecar::CaptureState& state, const std::optional<std::string>& ended_key,
    std::chrono::seconds silence_limit) {
  const auto now = base::clock().monotonic_now();
  return state.with_record(
      [&](sidecar::CaptureStateRecord& record) -> std::optional<sidecar::RecordingStopReminder> {
        auto& fields = record.stop_reminder;
        // Nothing may carry over into the next recording: an old dismissal or snooze would hide
        // its reminders. Clearing last_sample is enough to make the silence trackers stale, as
        // `fresh` requires it.
        if (record.phase != sidecar::Phase::listening || record.finalizing) {
          fields.system.last_sample.reset();
          fields.microphone.last_sample.reset();
          fields.pending.reset();
          fields.dismissed_meeting.reset();
          fields.snooze_until.reset();
          fields.watcher_instant.reset();
          fields.suppressed_until_sound = false;
          return std::nullopt;
        }
        // Dismissal is remembered per meeting, so the end of a different meeting still raises a
        // reminder.
        const bool ended = ended_key && ended_key != fields.dismissed_meeting;
        auto fresh = [&](const sidecar::SilenceTracker& tracker) {
          return tracker.last_sample && tracker.silent_since && now - *tracker.last_sample <= kLevelFreshness;
        };
        bool long_silence = false;
        // Both sources need recent levels; if one stops reporting, silence cannot be claimed.
        if (fresh(fields.system) && fresh(fields.microphone)) {
          // Silence begins when the later source fell quiet. With a limit of 300 s, system audio
          // silent since 100 and the microphone since 160, the reminder is due at 460 and not at
          // 400.
          const auto since = std::max(*fields.system.silent_since, *fields.microphone.silent_since);
          // `now` was read before the lock was taken, so a tracker may hold a slightly later
          // instant. The cast drops fractions, so 299.9 s counts as 299.
          long_silence =
              now >= since && std::chrono::duration_cast<std::chrono::seconds>(now - since) >= silence_limit;
        }
        if (fields.pending) {
          // A silence reminder gives way when sound returns or the meeting ends; in the second
          // case the block below can raise the ended reminder in the same pass. An ended reminder
          // stays just as long as it is about the same meeting.
          const bool stays = fields.pending->silence ? long_silence && !ended
                                                     : ended && fields.pending->meeting == ended_key;
          if (!stays) fields.pending.reset();
        }
        const bool blocked = fields.watcher_instant && *fields.watcher_instant > now;
        if (!fields.pending && !blocked) {
          const bool quiet = fields.snooze_until && *fields.snooze_until > now;
          // The snooze and the wait for sound hold back silence reminders only; an ended meeting
          // passes both. The delay after a failed panel, tested above, holds back either kind.
          if (ended || (long_silence && !fields.suppressed_until_sound && !quiet)) {
            sidecar::RecordingStopReminder reminder;
            // The counter makes each raised reminder distinct: in generation 7 with the counter at
            // 2, the key is "7:3". same_reminder relies on this to tell a new reminder from the
            // one already shown.
            reminder.key = fmt::format("{}:{}", fields.generation, ++fields.watcher_counter);
            reminder.silence = !ended;
            if (ended) reminder.meeting = ended_key;
            fields.pending = std::move(reminder);
          }
        }
        // Handed back for a standing reminder as well as a new one; watch_pass works out whether
        // there is anything to show.
        return fields.pending;
      });
}

std::chrono::milliseconds reminder_watch_rest(std::optional<std::int64_t> next_at_ms, bool close,
                                              std::int64_t now_ms) {
  // Audio levels and a waiting transcription have no known time to wait for, so they are looked at
  // every slice.
  if (close) return kReminderWatchSlice;
  if (!next_at_ms) return kReminderWatchLongestRest;
  // A check that is 5 s overdue gives -5000, is raised to 0 here and then to kReminderWatchSlice
  // by the clamp, so the thread does not spin.
  const auto until = std::chrono::milliseconds(std::max<std::int64_t>(*next_at_ms - now_ms, 0));
  return std::clamp<std::chrono::milliseconds>(until, kReminderWatchSlice, kReminderWatchLongestRest);
}

void present_meeting_reminder(Lifecycle& calendar, const CalendarMeeting& meeting) {
  if (!calendar.shell.has()) return;
  // The meeting is copied into the closure, because the caller's object may be gone when the main
  // thread gets to it.
  auto posted =
      calendar.shell().post_to_main([&calendar, meeting] { open_meeting_reminder_panel(calendar, meeting); });
  if (!posted)
    notify_meeting_reminder(calendar, meeting,
                            "schedule the meeting reminder panel: " + posted.error().text());
}

void start_reminder_watch(ReminderWatch& watch, std::chrono::seconds silence) {
  Lifecycle& calendar = watch.calendar;
  // A second start while the thread exists does nothing, so there is one watcher per
  // ReminderWatch.
  if (watch.thread || !calendar.shell.has()) return;
  // The thread holds references to the Lifecycle and to the watch's capture_state, so both must
  // live until stop_reminder_watch has joined it.
  watch.thread = std::make_unique<base::NamedThread>(
      "reminder-watch", [&calendar, &capture_state = watch.capture_state, silence](std::stop_token stop) {
        // Lives as long as the thread, so each pass knows which stop reminder the previous one
        // posted.
        std::optional<sidecar::RecordingStopReminder> handled;
        auto& wakes = calendar.reminder_wakes;
        // Ties the stop request to the wait below, so that stopping need not last until the rest
        // is over.
        const base::StopWakesWaiters on_stop(wakes, stop);
        while (!stop.stop_requested()) {
          // Read before the pass, so a wake-up that comes during it is not slept through.
          const auto seen = wakes.try_with_locked([](std::uint64_t& count) { return count; });
          // Without access to the count the thread could not be woken, so it ends.
          if (!seen) return;
          const auto rest = watch_pass(calendar, capture_state, silence, handled);
          // A wake-up and a rest that has run out both give true and lead to another pass; an
          // empty result ends the thread.
          auto woke = wakes.wait_until(
              [&](std::uint64_t& count) { return count != *seen || stop.stop_requested(); },
              std::chrono::steady_clock::now() + rest, [](std::uint64_t&, bool) { return true; });
          if (!woke) return;
        }
      });
}

void stop_reminder_watch(ReminderWatch& watch) {
  if (!watch.thread) return;
  // The stop is requested before the join, or the join would wait on a loop that has no reason to
  // end. Clearing the pointer afterwards allows start_reminder_watch to begin again.
  watch.thread->request_stop();
  watch.thread->join();
  watch.thread.reset();
}

}  // namespace corvalune::calendar
