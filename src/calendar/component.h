#pragma once
// The calendars as the application registers them, in three components. The calendar's source is
// shared first, empty: what reaches the calendar's manager (the briefings, the MCP host); the calendar
// fills it as its view is built, and shares the meeting happening now with live assistance, which starts
// after it. The calendar follows the capture service's recordings from its creation; at start its
// manager is created (publishing to the main window, attaching meetings through the store, reaching
// capture for a reminder's answer) and its refresh threads start; its publications start the briefings'
// prefetch. The meeting reminders' watcher (the
// "Meeting starting now" and "Stop recording?" panels) reads the calendar and the recording, so it starts
// after both and stops before them.

#include <cstdint>
#include <memory>

#include "base/component.h"
#include "base/environment_fwd.h"
#include "base/guarded.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "base/thread.h"
#include "calendar/commands.h"
#include "calendar/followers.h"
#include "calendar/module_graph.h"
#include "command/module.h"
#include "summary/live_assistance/live.h"

namespace corvalune::app_window {
struct Windows;
}
namespace corvalune::integrations {
struct Services;
}
namespace corvalune::recording_events {
class RecordingObservers;
}
namespace corvalune::sidecar {
class CaptureState;
struct Services;
}  // namespace corvalune::sidecar
namespace corvalune::store {
class StoreHandle;
struct LinkedMeeting;
}  // namespace corvalune::store
namespace corvalune::ui_language {
class UiLanguageState;
}

namespace corvalune::calendar {

class CalendarManager;

// The calendar's running state (its manager's slot, its commands' view, the count that wakes the reminder
// watcher) and what it reaches, all of the latter owned by the application.
struct Lifecycle {
  Lifecycle(const shell::ShellRef& shell_ref, base::Slot<store::StoreHandle>& store_slot,
            platform::Opener& opener_ref, const base::Environment& inherited,
            base::Slot<ui_language::UiLanguageState>& language, app_window::Windows& main_windows,
            integrations::Services& connections, sidecar::Services& capture_service,
            recording_events::RecordingObservers& recording_observers, EarlierFollower& earlier);

  base::Slot<CalendarManager> manager;
  // The manager's meeting happening now; none before the manager exists.
  summary::CurrentMeeting current_meeting;
  Services commands;
  // Counts the changes that may bring a reminder nearer (a publication, a recording that started); the
  // watcher sleeps on it between its passes.
  base::Guarded<std::uint64_t> reminder_wakes;

  const shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
  platform::Opener& opener;
  const base::Environment& environment;
  base::Slot<ui_language::UiLanguageState>& ui_language;
  app_window::Windows& windows;
  integrations::Services& integrations;
  sidecar::Services& capture;
  recording_events::RecordingObservers& recordings;
  EarlierFollower& briefings;
  // Where the calendars keep their state, known once start-up has resolved it.
  const base::DataFolder* data_folder = nullptr;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Shares the manager's slot, its meeting now and the view itself, which the reminder watcher takes.
void provide_lifecycle(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> follow_capture(Lifecycle& lifecycle);
Result<void> start_calendars(Lifecycle& lifecycle, const base::StartContext&);
void stop_calendars(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

// The calendar's reach into capture: ask the capture service to listen (true: the listen command was
// sent; false: a recording already runs), and split the running recording so that `meeting` gets its
// own from now on. The split takes the store's write gate first, so a stop that comes meanwhile
// finishes after it and never between the check of the recording and the split.
Result<bool> start_listening(Lifecycle& lifecycle);
Result<void> split_recording(Lifecycle& lifecycle, const store::LinkedMeeting& meeting);
// Has the reminder watcher look again now: the calendar published, or a recording started.
void wake_reminder_watch(Lifecycle& lifecycle);

// The display name of the calendar attendee marked as the user (none before the calendar exists).
std::optional<std::string> self_name(const base::Slot<CalendarManager>& manager);

// The manager's source, filled by the calendar.
struct Source {
  ManagerSource manager;
};

Result<std::unique_ptr<Source>> build_source(const base::ServiceRegistry& shared);
void provide_source(base::ServiceRegistry& shared, Source& source);

inline constexpr command::Module<Source> kSourceModule{
    .component = {.name = graph::kGraph.name("calendar_source"), .provides = base::provides<ManagerSource>},
    .build = build_source,
    .provide = provide_source};

inline constexpr command::Module<Lifecycle> kModule{
    .component =
        {.name = graph::kGraph.name("calendar"),
         .takes =
             base::takes<shell::ShellRef, base::Slot<store::StoreHandle>, platform::Opener, base::Environment,
                         base::Slot<ui_language::UiLanguageState>, app_window::Windows,
                         integrations::Services, sidecar::Services, recording_events::RecordingObservers,
                         EarlierFollower, ManagerSource, base::DataFolder>,
         .provides = base::provides<base::Slot<CalendarManager>, summary::CurrentMeeting, Lifecycle>,
         .create = follow_capture,
         .steps = {{"start calendars", start_calendars}},
         .quiesce = stop_calendars},
    .build = build_lifecycle,
    .provide = provide_lifecycle,
    .install = install_commands,
    .commands = kCommands};

// The reminder watcher's thread over the calendar's view.
struct ReminderWatch {
  Lifecycle& calendar;
  // The recording's state, which the capture service fills in as it restores it.
  const base::Slot<sidecar::CaptureState>& capture_state;
  std::unique_ptr<base::NamedThread> thread = {};
};

Result<std::unique_ptr<ReminderWatch>> build_reminder_watch(const base::ServiceRegistry& shared);
// Starts the watcher, with the silence before "Stop recording?" that test runs may shorten.
Result<void> start_meeting_reminders(ReminderWatch& watch, const base::StartContext&);
void stop_meeting_reminders(ReminderWatch& watch);

inline constexpr command::Module<ReminderWatch> kRemindersModule{
    .component = {.name = graph::kGraph.name("meeting_reminders"),
                  .takes = base::takes<Lifecycle, base::Slot<sidecar::CaptureState>>,
                  .steps = {{"start meeting reminders", start_meeting_reminders}},
                  .quiesce = stop_meeting_reminders},
    .build = build_reminder_watch};

}  // namespace corvalune::calendar
