/*
 * Connects the calendar to the rest of the application and takes it through building, start and
 * stop. Building only gathers references and installs lookups; the CalendarManager itself is
 * created in start_calendars and put in the Lifecycle's slot, which callers read anew each time
 * because it may still be empty. The manager reaches the windows, the store, the integrations and
 * capture through the Hooks filled here. A changed publication or a followed recording raises
 * reminder_wakes, the count the reminder watcher sleeps on. That watcher is a component of its
 * own, built over the finished Lifecycle.
 */
#include "calendar/component.h"

#include <charconv>
#include <utility>

#include "app_window/windows.h"
#include "base/clock.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "calendar/manager.h"
#include "calendar/recording_follower.h"
#include "calendar/reminder_watch.h"
#include "calendar/remote.h"
#include "calendar/state.h"
#include "integrations/commands.h"
#include "integrations/http.h"
#include "integrations/manager.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "recording_events/observer.h"
#include "shell/open_link.h"
#include "shell/shell.h"
#include "sidecar/listening.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "store/meeting_link.h"
#include "store/store_handle.h"
#include "ui_language/ui_language.h"

namespace corvalune::calendar {
namespace {

// The web calendars' settings: addresses, OAuth clients (environment first, then the build's settings),
// the keychain and the browser the integrations use as well.
std::shared_ptr<Remote> calendar_remote(Lifecycle& lifecycle) {
  auto remote = std::make_shared<Remote>();
  const base::Environment& environment = lifecycle.environment;
  integrations::Services& connections = lifecycle.integrations;
  const integrations::BuiltinClients& builtin = integrations::builtin_clients();
  remote->endpoints = connections.endpoints;
  auto google_id =
      integrations::env_or_builtin(environment.find("CORVALUNE_GOOGLE_CLIENT_ID"), builtin.google_client_id);
  auto google_secret = integrations::env_or_builtin(environment.find("CORVALUNE_GOOGLE_CLIENT_SECRET"),
                                                    builtin.google_client_secret);
  // Google sign-in needs both halves of the client: with only an id or only a secret,
  // remote->google stays unset.
  if (google_id && google_secret) remote->google = integrations::OAuthClient{*google_id, *google_secret};
  remote->microsoft_client_id = integrations::env_or_builtin(
      environment.find("CORVALUNE_MICROSOFT_CLIENT_ID"), builtin.microsoft_client_id);
  remote->keychain = platform::system_keychain(environment);
  remote->browser = connections.browser;
  // A pointer to the integrations' own member, not a copy, so the integrations have to outlive
  // this Remote.
  remote->closing = &connections.closing;
  remote->sign_in_limits = connections.sign_in_limits;
  // Disconnecting the first Google calendar forgets only the integrations' Google Calendar connection of
  // that same account; Gmail, Docs and Chat stay connected.
  remote->forget_google_calendar_action =
      [&connections](const std::optional<std::string>& account) -> Result<void> {
    // The integrations' manager is looked up when the action runs, so it need not exist yet when
    // the Remote is built; if it is still absent, the action fails as storage unavailable.
    auto manager = connections.manager.get();
    if (!manager) return integrations::errors::failed(integrations::errors::kStorageUnavailable);
    return integrations::forget_google_calendar(*manager, account);
  };
  return remote;
}

// Counts only a recording that is listening and not yet finalizing. One being finalized gives
// false, and so does a capture state that does not exist yet. Both fields are read inside one
// with_record call, so they belong to the same moment.
bool recording_in_progress(Lifecycle& lifecycle) {
  auto state = lifecycle.capture.state.get();
  return state && state->with_record([](sidecar::CaptureStateRecord& record) {
    return record.phase == sidecar::Phase::listening && !record.finalizing;
  });
}

}  // namespace

// The commands member refers to this object's own manager slot, so a Lifecycle has to stay at the
// address where it was built; build_lifecycle keeps it on the heap for that. The members declared
// before the references, commands among them, are initialized first, so commands has to take the
// constructor's parameters: reading the shell or opener member there would use a reference not yet
// bound.
Lifecycle::Lifecycle(const shell::ShellRef& shell_ref, base::Slot<store::StoreHandle>& store_slot,
                     platform::Opener& opener_ref, const base::Environment& inherited,
                     base::Slot<ui_language::UiLanguageState>& language, app_window::Windows& main_windows,
                     integrations::Services& connections, sidecar::Services& capture_service,
                     recording_events::RecordingObservers& recording_observers, EarlierFollower& earlier)
    : commands{.shell = shell_ref,
               .manager = manager,
               .opener = opener_ref,
               .chinese = [&language] { return ui_language::is_chinese(language); }},
      shell(shell_ref),
      store(store_slot),
      opener(opener_ref),
      environment(inherited),
      ui_language(language),
      windows(main_windows),
      integrations(connections),
      capture(capture_service),
      recordings(recording_observers),
      briefings(earlier) {}

Result<std::unique_ptr<Source>> build_source(const base::ServiceRegistry&) {
  return std::make_unique<Source>();
}

void provide_source(base::ServiceRegistry& shared, Source& source) {
  shared.provide(source.manager);
}

// Takes every dependency in one step, so a failed take returns before anything is built or the
// shared source is changed. The names on the left are bound by position and have to keep the order
// of the types in take.
Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [shell, store, opener, environment, language, windows, connections, capture, recordings, earlier,
        source, data_folder] =
      TRY((shared.take<shell::ShellRef, base::Slot<store::StoreHandle>, platform::Opener, base::Environment,
                       base::Slot<ui_language::UiLanguageState>, app_window::Windows, integrations::Services,
                       sidecar::Services, recording_events::RecordingObservers, EarlierFollower,
                       ManagerSource, base::DataFolder>()));
  auto lifecycle = std::make_unique<Lifecycle>(shell, store, opener, environment, language, windows,
                                               connections, capture, recordings, earlier);
  // Only the address is kept here; the path is read in start_calendars, once start-up has resolved
  // it.
  lifecycle->data_folder = &data_folder;
  // What is built before the calendar reads its meetings through the source.
  source.manager = [&slot = lifecycle->manager] { return slot.get(); };
  // The lambda holds the slot inside the heap object, so handing on the unique_ptr leaves it
  // valid. The local shared_ptr keeps the manager alive for the length of the call.
  lifecycle->current_meeting.meeting = [&slot = lifecycle->manager]() -> std::optional<store::LinkedMeeting> {
    auto running = slot.get();
    return running ? running->current_meeting() : std::nullopt;
  };
  return lifecycle;
}

void provide_lifecycle(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.manager);
  shared.provide(lifecycle.current_meeting);
  shared.provide(lifecycle);
}

// The calendar follows the capture service's recordings from its creation; a recording it took may bring a
// reminder nearer.
Result<void> follow_capture(Lifecycle& lifecycle) {
  // Passes the slot, not a manager: this runs when the component is created, before
  // start_calendars has made one.
  follow_recordings(lifecycle.recordings, lifecycle.manager,
                    [&lifecycle] { wake_reminder_watch(lifecycle); });
  return ok();
}

Result<bool> start_listening(Lifecycle& lifecycle) {
  auto state = lifecycle.capture.state.get();
  auto sidecar = lifecycle.capture.sidecar.get();
  if (!state || !sidecar) return fail(uncoded, "The capture service is not running.");
  // The calendar shows the refusal's words; it acts on no kind of it.
  return base::as_text(sidecar::start_listening(lifecycle.capture, *state, *sidecar));
}

Result<void> split_recording(Lifecycle& lifecycle, const store::LinkedMeeting& meeting) {
  auto store = TRY(store::require_open(lifecycle.store, store::kNotOpen));
  auto capture = lifecycle.capture.state.get();
  if (!capture) return fail(uncoded, "Recording is no longer listening.");
  // Lock order: the store's locks, then the recording state, then its live timing.
  auto gate = TRY(store->write_gate());
  // The split point is read with the write gate already held, and the gate stays held until the
  // function returns. If the recording has no split point to give, the error returns here with the
  // store unchanged.
  const store::SplitPoint at = TRY(sidecar::split_point(*capture));
  TRY(store->split_recording(gate, at, meeting));
  // The new recording starts its stop reminders afresh.
  capture->with_record(
      [](sidecar::CaptureStateRecord& record) { sidecar::reset_live_recording_state(record.stop_reminder); });
  return ok();
}

// Fills the hooks, then creates, shares and starts the manager, in that order. The hooks capture
// references into the Lifecycle or the services it points to, so these have to outlive the
// manager's use of them. Most look up what they need when called, which lets the calendar start
// before the store or the capture service is ready.
Result<void> start_calendars(Lifecycle& lifecycle, const base::StartContext&) {
  Hooks hooks;
  hooks.publish = [&shell = lifecycle.shell](std::string_view event, const std::string& payload) {
    // Without a shell the update is dropped silently, as there is no window to receive it.
    if (!shell.has()) return;
    base::ignore_failure(
        shell().emit(event, payload, std::string_view("main")),
        "a window that is gone misses one calendar update; the next one carries the whole state");
  };
  hooks.attach_to_recording = [&slot = lifecycle.store](const store::LinkedMeeting& meeting,
                                                        const std::string& replaced_title) -> Result<bool> {
    auto store = TRY(store::require_open(slot, ""));
    return store::attach_meeting_to_recording(*store, meeting, replaced_title);
  };
  hooks.published = [&lifecycle](bool changed) {
    // A check that changed nothing brings no reminder nearer: the watcher sleeps on.
    if (changed) wake_reminder_watch(lifecycle);
    // The briefings hear of every publication, even one that changed nothing; only the wake above
    // depends on the change.
    if (auto manager = lifecycle.manager.get()) lifecycle.briefings.published(*manager);
  };
  hooks.remote = calendar_remote(lifecycle);
  hooks.close_meeting_reminder = [&windows = lifecycle.windows] {
    app_window::close_meeting_reminder(windows);
  };
  hooks.open_link = [&shell = lifecycle.shell](const std::string& url) -> Result<void> {
    if (!shell.has()) return fail(uncoded, std::string(shell::kNoOpenerText));
    shell::open_link(shell(), url);
    return ok();
  };
  hooks.start_listening = [&lifecycle] { return start_listening(lifecycle); };
  hooks.is_recording = [&lifecycle] { return recording_in_progress(lifecycle); };
  hooks.split_recording = [&lifecycle](const store::LinkedMeeting& meeting) {
    return split_recording(lifecycle, meeting);
  };
  // The hooks are moved into the manager, so each has to be set before this line.
  auto manager = std::make_shared<CalendarManager>(lifecycle.data_folder->path, std::move(hooks));
  // The slot is filled before start, because the published hook finds the manager through it: a
  // first publication arriving with the slot still empty would not reach the briefings.
  lifecycle.manager.set(manager);
  manager->start();
  return ok();
}

// Does nothing if the calendar never started. The slot keeps the stopped manager, so a later
// lookup still finds an object and not an empty slot.
void stop_calendars(Lifecycle& lifecycle) {
  if (auto manager = lifecycle.manager.get()) manager->stop();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_calendar_commands(registrar, lifecycle.commands);
}

// Raises the count before notifying, so a woken watcher sees a new value. The other way round, it
// could compare the old count and go back to sleep.
void wake_reminder_watch(Lifecycle& lifecycle) {
  base::ignore_failure(lifecycle.reminder_wakes.try_with_locked([](std::uint64_t& count) { ++count; }),
                       "a poisoned count leaves the watcher to its own deadlines");
  lifecycle.reminder_wakes.notify_all();
}

std::optional<std::string> self_name(const base::Slot<CalendarManager>& manager) {
  auto calendar = manager.get();
  if (!calendar) return std::nullopt;
  // The lambda returns by value, so the name is copied while the state is locked and no reference
  // into the state escapes.
  return calendar->state().with_locked([](CalendarState& state) { return state.self_name; });
}

namespace {

// Test runs shorten the silence before "Stop recording?" (whole seconds, at least one).
std::chrono::seconds silence_before_stop_reminder(const base::Environment& environment) {
  const auto value = integrations::env_trimmed(environment.find("CORVALUNE_STOP_REMINDER_SILENCE_SECONDS"));
  if (!value) return kSilenceBeforeStopReminder;
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // The whole text has to be a number of at least 1: "5" gives five seconds, while "5s" stops
  // before the end, "0" is too small and a number beyond 64 bits reports an error, so all three
  // fall back to the default.
  if (error != std::errc() || end != value->data() + value->size() || seconds < 1)
    return kSilenceBeforeStopReminder;
  return std::chrono::seconds(seconds);
}

}  // namespace

// Sets only the two references; the thread member stays empty, and watching begins in
// start_meeting_reminders.
Result<std::unique_ptr<ReminderWatch>> build_reminder_watch(const base::ServiceRegistry& shared) {
  auto [calendar, capture_state] = TRY((shared.take<Lifecycle, base::Slot<sidecar::CaptureState>>()));
  return std::unique_ptr<ReminderWatch>(
      new ReminderWatch{.calendar = calendar, .capture_state = capture_state});
}

// The silence is worked out once, here, and handed over as a value, so the environment is not
// consulted again for it.
Result<void> start_meeting_reminders(ReminderWatch& watch, const base::StartContext&) {
  start_reminder_watch(watch, silence_before_stop_reminder(watch.calendar.environment));
  return ok();
}

void stop_meeting_reminders(ReminderWatch& watch) {
  stop_reminder_watch(watch);
}

}  // namespace corvalune::calendar
