/*
 * Answers the calendar commands by checking their arguments and passing the work to the calendar
 * manager, the desktop shell or the settings opener. Answers are JSON text: a snapshot of the
 * calendar, true or false, or null where there is nothing to tell. TRY ends a handler at its first
 * failure, so arguments are read before anything changes. The shell may be missing and is tested
 * with has() before it is used. The install function at the end ties command names to handlers,
 * which share the one Services object.
 */
#include "calendar/commands.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "calendar/links.h"
#include "calendar/manager.h"
#include "calendar/reminders.h"
#include "command/args.h"
#include "notification_permission/permission.h"
#include "shell/open_link.h"

namespace corvalune::calendar {
namespace {

using command::CommandCall;
using command::CommandValue;

constexpr std::size_t kMaxKeyBytes = 128;
constexpr base::SentenceKey kNotificationSettingsFailed = "open notification settings: {0}";
constexpr base::SentenceKey kPrivacySettingsFailed = "Privacy settings could not be opened: {0}";

Result<CommandValue> snapshot_value(CalendarManager& manager) {
  auto snapshot = TRY(manager.snapshot());
  return CommandValue{snapshot.to_json()};
}

// Turns the provider id into its slot number, which is below kSlotCount, by an exact comparison
// with each slot's id, so a different letter case does not match.
Result<std::size_t> provider_argument(const CommandCall& call) {
  const std::string provider = TRY(command::Args(call).string("provider"));
  for (std::size_t slot = 0; slot < kSlotCount; ++slot)
    if (provider == slot_info(slot).id) return slot;
  // The ids in this text are written out by hand, so a change to the slots' ids has to be made
  // here as well.
  return fail(
      command::invalid_args_text(call.name, "provider",
                                 fmt::format("unknown variant `{}`, expected one of `google`, `google2`, "
                                             "`google3`, `microsoft`, `mac_calendar`",
                                             provider)));
}

// Starts the desktop's settings program on `gnome_panel` (or the KDE module), by absolute path; a
// failure says `failure` with its reason.
Result<void, command::CommandError> open_settings(platform::Opener& opener, std::string_view gnome_panel,
                                                  std::string_view kde_module, base::SentenceKey failure) {
  // Tried in this order, so GNOME's program wins where both are installed. With systemsettings
  // alone, the first path fails the access test and the second is started with kde_module.
  static constexpr std::string_view kPrograms[] = {"/usr/bin/gnome-control-center", "/usr/bin/systemsettings"};
  for (std::string_view program : kPrograms) {
    const std::string path(program);
    if (::access(path.c_str(), X_OK) != 0) continue;
    const std::string argument(program.ends_with("gnome-control-center") ? gnome_panel : kde_module);
    // A program that is there but does not start ends the search; the next one is not tried.
    if (auto started = opener.start_detached(path, {argument}); !started)
      return fail(uncoded, base::sentence(failure, started.error().text()));
    return ok();
  }
  return fail(uncoded, base::sentence(failure, "no settings program is installed"));
}

Result<CommandValue> calendar_state(Services& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  return snapshot_value(*manager);
}

command::CommandResult join_calendar_meeting(Services& services, const CommandCall& call) {
  const std::string key = TRY(command::Args(call).string("key"));
  // A key of 128 bytes is still looked up; one of 129 is refused here, before the manager is asked
  // for.
  if (key.size() > kMaxKeyBytes) return fail(uncoded, "This meeting is no longer available.");
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  // The meeting is copied out under the state's lock, so its link is checked and opened without
  // holding that lock, and a later change to the list does not touch it.
  auto found = manager->state().with_locked([&](CalendarState& state) -> std::optional<CalendarMeeting> {
    for (const CalendarMeeting& meeting : state.upcoming)
      if (meeting.key == key) return meeting;
    return std::nullopt;
  });
  // Covers both a key that is not among the upcoming meetings and a meeting without a link.
  if (!found || !(found)->join_url) return fail(uncoded, "This meeting no longer has an available join link.");
  const CalendarMeeting& meeting = *found;
  // Only a link of a known meeting service is opened; anything else in an invitation stays text.
  auto link = meeting_link(*meeting.join_url);
  if (!link || !is_known_meeting_link(*link))
    return fail(uncoded, base::sentence("{0} returned an unsafe meeting link.", slot_info(meeting.slot).label));
  // Where nothing opens it, the main window offers the link: the person can still join.
  if (!services.shell.has()) return fail(uncoded, fmt::format("open meeting link: {}", shell::kNoOpenerText));
  shell::open_link(services.shell(), *link);
  return CommandValue{"null"};
}

// A refused permission is an answer, not a failure: the manager gets "denied" and the caller
// "false". A missing shell or a request that fails returns an error instead, and the manager is
// then not updated.
Result<CommandValue> request_calendar_notification_permission(Services& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  if (!services.shell.has())
    return fail(uncoded, "request notification permission: the desktop shell is not running");
  const bool granted = TRY(notification_permission::request_permission(services.shell()));
  manager->update_notification_permission(!granted, granted ? "granted" : "denied");
  return CommandValue{granted ? "true" : "false"};
}

command::CommandResult open_notification_settings(Services& services, const CommandCall&) {
  TRY(open_settings(services.opener, "notifications", "kcm_notifications", kNotificationSettingsFailed));
  return CommandValue{"null"};
}

command::CommandResult open_calendar_privacy_settings(Services& services, const CommandCall&) {
  // The desktop calendar's accounts live in the desktop's online accounts.
  TRY(open_settings(services.opener, "online-accounts", "kcm_kaccounts", kPrivacySettingsFailed));
  return CommandValue{"null"};
}

Result<CommandValue> preview_meeting_reminder(Services&, const CommandCall&) {
  return fail(uncoded, "the reminder preview is a development-only affordance");
}

// After an answer the panel goes; the main window gets the new state as its answer, a panel null.
Result<CommandValue> answered(Services& services, const CommandCall& call, const CalendarSnapshot& snapshot) {
  // The manager has already taken the reply by now, so a window that does not close must not turn
  // the command into a failure.
  if (services.shell.has() && services.shell().has_window(kMeetingReminderWindow))
    base::ignore_failure(services.shell().close_window(kMeetingReminderWindow),
                         "a window that cannot be closed is passed over");
  if (call.window_label == "main") return CommandValue{snapshot.to_json()};
  return CommandValue{"null"};
}

// An absent switchOnly counts as false, while an argument that cannot be read ends the command
// before the manager sees the reply.
Result<CommandValue> accept_calendar_reminder(Services& services, const CommandCall& call) {
  command::Args args(call);
  const std::string key = TRY(args.string("key"));
  const bool switch_only = TRY(args.optional_boolean("switchOnly")).value_or(false);
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  const CalendarSnapshot snapshot = TRY(manager->accept_reminder(key, switch_only));
  return answered(services, call, snapshot);
}

Result<CommandValue> dismiss_calendar_reminder(Services& services, const CommandCall& call) {
  command::Args args(call);
  const std::string key = TRY(args.string("key"));
  const bool snooze = TRY(args.optional_boolean("snooze")).value_or(false);
  const bool keep = TRY(args.optional_boolean("keep")).value_or(false);
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  const CalendarSnapshot snapshot = TRY(manager->dismiss_reminder(key, snooze, keep));
  return answered(services, call, snapshot);
}

// The panel is loaded: it gets the pending meeting (nothing when none is pending).
Result<CommandValue> meeting_reminder_ready(Services& services, const CommandCall& call) {
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  // The language check may be unset, so it is tested before it is called; unset counts as false.
  auto payload = manager->reminder_payload(services.chinese && services.chinese());
  if (payload && services.shell.has())
    base::ignore_failure(services.shell().emit(kMeetingReminderEvent, payload->to_json(), kMeetingReminderWindow),
                         "a panel that is gone asks again when it loads");
  // The meeting travels as an event addressed to the panel's window; this answer is null whether
  // or not one was sent.
  return CommandValue{"null"};
}

Result<CommandValue> connect_calendar(Services& services, const CommandCall& call) {
  const std::size_t slot = TRY(provider_argument(call));
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  // The snapshot is taken once connect has returned, so it can show what connecting changed; a
  // failed connect returns its error and no snapshot.
  TRY(manager->connect(slot));
  return snapshot_value(*manager);
}

Result<CommandValue> disconnect_calendar(Services& services, const CommandCall& call) {
  const std::size_t slot = TRY(provider_argument(call));
  auto manager = TRY(command::require(services.manager, call, "calendar"));
  TRY(manager->disconnect(slot));
  return snapshot_value(*manager);
}

}  // namespace

Result<void> install_calendar_commands(command::Registrar& registrar, Services& services) {
  // Handlers here return command::CommandResult, those in the second list Result<CommandValue>, so
  // a new command goes into the list that fits its return type. If this call fails, the second
  // list is not installed.
  TRY(command::install(registrar, services,
                       {{"join_calendar_meeting", join_calendar_meeting},
                        {"open_notification_settings", open_notification_settings},
                        {"open_calendar_privacy_settings", open_calendar_privacy_settings}}));
  return command::install(
      registrar, services,
      {{"calendar_state", calendar_state},
       {"request_calendar_notification_permission", request_calendar_notification_permission},
       {"preview_meeting_reminder", preview_meeting_reminder},
       {"connect_calendar", connect_calendar},
       {"disconnect_calendar", disconnect_calendar},
       {"accept_calendar_reminder", accept_calendar_reminder},
       {"dismiss_calendar_reminder", dismiss_calendar_reminder},
       {"meeting_reminder_ready", meeting_reminder_ready}});
}

}  // namespace corvalune::calendar
