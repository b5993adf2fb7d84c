#pragma once
// The calendar manager: the calendar state behind its lock, one refresh thread per slot that restores
// the slot and fetches its meetings on a schedule, the merge and the publication of the snapshot, and
// the link between the running recording and its meeting.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/state_revision.h"
#include "base/thread_group.h"
#include "calendar/detected_match.h"
#include "calendar/local_calendar.h"
#include "calendar/reminders.h"
#include "calendar/remote.h"
#include "calendar/state.h"
#include "integrations/token_refusal.h"

namespace corvalune::calendar {

// The schedule. A refresh thread sleeps until its next check is due or something wakes it (refresh_wake.h),
// but never longer than `slice` before it reads the clock again: tests, whose clock moves only when they
// move it, shorten it.
struct Timings {
  std::chrono::milliseconds slice{std::chrono::hours(1)};
  std::chrono::milliseconds fetch_interval{30000};
  std::chrono::milliseconds access_check{1000};
};

// What the manager reaches outside itself, filled in by its component (calendar/component.cpp; tests fill in
// their own).
struct Hooks {
  // Sends an event with a JSON payload to the main window; failures are the caller's to drop.
  std::function<void(std::string_view event, const std::string& payload)> publish;
  // Told after each publication of the calendar state (briefings follow the meetings listed), and after a
  // check that left what the page shows as it was (`changed` false).
  std::function<void(bool changed)> published;
  // Whether the desktop's calendar service exists (slot 4 is configured).
  std::function<bool()> local_service_present = [] { return platform::calendar_store::service_present(); };
  std::function<mac_calendar::Access()> local_access = [] { return mac_calendar::check_access(); };
  std::function<std::expected<SlotFetchResult, FetchFailure>(std::int64_t now_ms)> read_local =
      [](std::int64_t now_ms) { return mac_calendar::read_events(now_ms); };
  // Attaches a meeting to the recording in progress, or keeps it for the next recording; true when the
  // recording took the meeting's title. `replaced_title` is the title of the meeting linked before.
  std::function<Result<bool>(const store::LinkedMeeting& meeting, const std::string& replaced_title)>
      attach_to_recording;
  // The web calendars (Google, Outlook); without it those slots are not configured.
  std::shared_ptr<const Remote> remote;
  // Closes the meeting reminder window when its meeting went away.
  std::function<void()> close_meeting_reminder;
  // The reminder answers' reach into the rest of the application: the browser for a join link, the
  // capture service (listening started: true; a recording already runs: false), whether a recording
  // runs, and closing the running recording so the accepted meeting gets one of its own (called with the
  // calendar state lock held: the store's and the recording state's locks come after it).
  std::function<Result<void>(const std::string& url)> open_link;
  std::function<Result<bool>()> start_listening;
  std::function<bool()> is_recording;
  std::function<Result<void>(const store::LinkedMeeting& meeting)> split_recording;
};

inline constexpr std::string_view kCalendarEvent = "corvalune://calendar";
inline constexpr std::string_view kActiveRecordingTitleEvent = "corvalune://active-recording-title";

class CalendarManager {
 public:
  CalendarManager(std::filesystem::path data_dir, Hooks hooks, Timings timings = {});
  ~CalendarManager();
  CalendarManager(const CalendarManager&) = delete;
  CalendarManager& operator=(const CalendarManager&) = delete;

  // Gives every slot its first status and starts the five refresh threads; once per manager.
  void start();
  // Sets the stop flag and joins the threads (at once, or after a running fetch).
  void stop();

  Result<CalendarSnapshot> snapshot();
  // Counts a change of the state that was made and publishes the snapshot to the main window; never
  // fails towards its caller.
  void emit_state();
  // After a check: publishes the snapshot only when the page would show something else than the last one
  // it was sent (its check times count by the minute, as the page shows them). Followers of the
  // publications (`Hooks::published`) are told either way.
  void emit_checked_state();
  Result<bool> slot_connected(std::size_t slot);
  std::optional<store::LinkedMeeting> current_meeting();

  base::Guarded<CalendarState>& state() { return state_; }
  // A slot's controls, for tests to request a refresh or read a connection in progress.
  SlotControl& slot_control(std::size_t slot) { return slot_controls_[slot]; }

  // Recording life: listening started (links the meeting that is on now), the capture service refused
  // to listen, the recording was saved (the link ends).
  void listening_started();
  void listen_rejected(const std::string& error);
  void recording_saved();

  // A detected meeting was answered: its calendar meeting is not reminded again (or snoozed with it).
  void match_detected_meeting(const std::optional<std::string>& address, DetectedPlatform platform,
                              bool snooze, std::int64_t until_ms);
  // The calendar meeting a detected meeting belongs to, and whether the calendar already answered it
  // itself (its key was handled, or its own reminder is for it).
  struct DetectedMatch {
    CalendarMeeting meeting;
    bool handled = false;
  };
  std::optional<DetectedMatch> detected_match(const std::optional<std::string>& address,
                                              DetectedPlatform platform);
  // Accepting a detected meeting: keeps it with its calendar meeting (or none) for the recording about
  // to start; returns that meeting. Clearing forgets it (the start failed or timed out).
  std::optional<CalendarMeeting> link_detected_meeting(std::string title,
                                                       const std::optional<std::string>& address,
                                                       DetectedPlatform platform);
  void clear_detected_meeting();

  // Records the outcome of asking for notification permission; publishes only when it changed.
  void update_notification_permission(bool blocked, std::string_view permission);

  // Asking for access to the desktop calendar for the attempt `generation`, and applying its outcome.
  using AccessOutcome = std::expected<bool, std::string>;
  AccessOutcome request_access(std::uint64_t generation);
  void finish_access_request(std::uint64_t generation, const AccessOutcome& outcome);

  // How many passes a slot's refresh loop has finished (a pass ends before its sleep): tests wait on it
  // to know the next check's time is set.
  std::uint64_t loop_passes(std::size_t slot) const { return loop_passes_[slot].load(); }

  // One fetch of one slot (the refresh thread's step; tests call it directly).
  std::optional<FetchFailure> fetch_slot(std::size_t slot);

  // The body of connect_calendar for a slot that is not connected yet: reconnects from a saved sign-in,
  // or starts the browser sign-in (Google, Outlook) or the access check (the desktop calendar).
  Result<void> connect(std::size_t slot);
  // The body of disconnect_calendar: forgets the slot's meetings, tokens and saved sign-in (revoking a
  // Google grant). The slot ends disconnected; a revocation or removal failure is also the error.
  Result<void> disconnect(std::size_t slot);

  // The meeting-start reminder. take_due picks the meeting to remind now (and publishes); the answers
  // clear `pending` for `key` and publish, or answer "This meeting reminder is no longer active.".
  std::optional<CalendarMeeting> take_due(std::int64_t now_ms);
  bool is_pending_reminder(const std::string& key);
  std::optional<ReminderPayload> reminder_payload(bool chinese);
  // The main window shows the reminder itself; false when `key` is no longer pending.
  bool open_full_reminder(const std::string& key, std::optional<std::string> status);
  Result<CalendarSnapshot> dismiss_reminder(const std::string& key, bool snooze, bool keep);
  Result<CalendarSnapshot> accept_reminder(const std::string& key, bool switch_only);
  // Listening for the accepted meeting, and the watcher's retries while transcription is not ready.
  void start_listening_for_meeting(const CalendarMeeting& meeting);
  void retry_scheduled(std::int64_t now_ms);
  // When the reminder watcher has to look next, so it can sleep until then.
  struct ReminderCheck {
    bool waiting_for_transcription = false;  // an accepted meeting whose listening is retried
    std::optional<std::int64_t> at_ms;       // the next meeting start or snooze end it knows of
  };
  ReminderCheck next_reminder_check(std::int64_t now_ms);

 private:
  Result<void> open_meeting_link(const CalendarMeeting& meeting);
  // Tells the main window the recording in progress now carries this title.
  void publish_recording_title(const std::string& title);
  Result<CalendarSnapshot> switch_to_reminder(const std::string& key);
  // Writes the answered reminders and running snoozes to the data folder.
  void save_reminder_marks();
  static bool slot_configured(std::size_t slot, const Hooks& hooks);
  std::expected<SlotFetchResult, FetchFailure> fetch_web(std::size_t slot, std::int64_t now_ms);
  Result<std::string, integrations::oauth::TokenError> web_access_token(std::size_t slot, std::int64_t now_ms);
  void connect_worker(std::size_t slot, std::uint64_t generation, std::stop_token stop);
  void first_status(std::size_t slot);
  void refresh_loop(std::size_t slot, std::stop_token stop);
  void handle_failure(std::size_t slot, const FetchFailure& failure);
  void lose_authorization(std::size_t slot, bool permission_missing);
  void attach_late(const store::LinkedMeeting& linked, const std::string& replaced_title);

  std::filesystem::path data_dir_;
  Hooks hooks_;
  Timings timings_;
  base::Guarded<CalendarState> state_;
  base::StateRevision revision_;  // read under the state's lock with the snapshot
  // The last snapshot published (see emit_checked_state).
  base::Guarded<std::optional<CalendarSnapshot>> last_published_;
  std::array<SlotControl, kSlotCount> slot_controls_;
  std::atomic<bool> started_{false};
  std::array<std::atomic<std::uint64_t>, kSlotCount> loop_passes_{};
  // One writer of the answered-reminders file at a time.
  std::mutex marks_mutex_;
  // The listening retries of an accepted meeting: only the reminder watcher touches these.
  std::string retry_key_;
  std::chrono::steady_clock::time_point next_retry_{};
  // One refresh thread per slot, stopped and joined at stop.
  base::ThreadGroup threads_;
};

}  // namespace corvalune::calendar
