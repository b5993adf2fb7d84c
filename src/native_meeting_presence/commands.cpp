#include "native_meeting_presence/commands.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "base/json.h"
#include "command/args.h"
#include "native_meeting_presence/observer.h"
#include "platform/opener.h"
#include "store/store_handle.h"

namespace corvalune::native_meeting_presence {
namespace {

using command::CommandCall;
using command::CommandValue;

Result<CommandValue> view_value(NativeMeetingPresence& detection) {
  return CommandValue{base::json::to_compact_string(detection.settings_view())};
}

Result<CommandValue> settings(Services& services, const CommandCall& call) {
  auto detection = TRY(command::require(services.detection, call, "native_meeting_presence"));
  return view_value(*detection);
}

Result<CommandValue> set_platform_enabled(Services& services, const CommandCall& call) {
  command::Args args(call);
  const std::string platform = TRY(args.string("platform"));
  const bool enabled = TRY(args.boolean("enabled"));
  auto detection = TRY(command::require(services.detection, call, "native_meeting_presence"));
  bool zoom = detection->zoom_enabled();
  bool teams = detection->teams_enabled();
  if (platform == "zoom") {
    zoom = enabled;
  } else if (platform == "microsoft-teams") {
    teams = enabled;
  } else {
    return fail(uncoded, std::string(kUnknownPlatform));
  }
  TRY(change_switches(services, zoom, teams));
  return view_value(*detection);
}

Result<CommandValue> set_detection_enabled(Services& services, const CommandCall& call) {
  command::Args args(call);
  const bool enabled = TRY(args.boolean("enabled"));
  auto detection = TRY(command::require(services.detection, call, "native_meeting_presence"));
  TRY(change_switches(services, enabled, enabled));
  return view_value(*detection);
}

Result<CommandValue> request_accessibility(Services& services, const CommandCall& call) {
  auto detection = TRY(command::require(services.detection, call, "native_meeting_presence"));
  detection->request_access();
  return view_value(*detection);
}

command::CommandResult open_accessibility_settings(Services& services, const CommandCall&) {
  TRY(open_privacy_pane(services.opener));
  return CommandValue{};
}

}  // namespace

Result<void> change_switches(Services& services, bool zoom, bool teams) {
  auto detection = services.detection.get();
  if (!detection) return fail(uncoded, "native meeting detection is not running");
  const bool previous_zoom = detection->zoom_enabled();
  const bool previous_teams = detection->teams_enabled();
  detection->apply_switches(zoom, teams);
  const auto store = TRY(store::require_open(services.store, ""));
  if (auto saved = save_native_switches(*store, {zoom, teams}); !saved) {
    detection->apply_switches(previous_zoom, previous_teams);
    return fail(saved.error());
  }
  return ok();
}

Result<void, command::CommandError> open_privacy_pane(platform::Opener& opener) {
  // The desktop's own settings program, by absolute path; there is no search through PATH.
  static constexpr std::string_view kPrograms[] = {"/usr/bin/gnome-control-center",
                                                   "/usr/bin/systemsettings"};
  for (auto program : kPrograms) {
    const std::string path(program);
    if (::access(path.c_str(), X_OK) != 0) continue;
    const std::vector<std::string> arguments = program.ends_with("gnome-control-center")
                                                   ? std::vector<std::string>{"universal-access"}
                                                   : std::vector<std::string>{"kcm_access"};
    if (auto started = opener.start_detached(path, arguments); !started)
      return fail(uncoded, base::sentence(kPrivacySettingsFailed, started.error().text()));
    return ok();
  }
  return fail(uncoded, base::sentence(kPrivacySettingsFailed, kNoAccessibilitySettingsProgram));
}

Result<void> install_native_commands(command::Registrar& registrar, Services& services) {
  TRY(command::install(registrar, services,
                       {{"open_native_meeting_accessibility_settings", open_accessibility_settings}}));
  return command::install(registrar, services,
                          {{"native_meeting_presence_settings", settings},
                           {"set_native_meeting_platform_enabled", set_platform_enabled},
                           {"set_native_meeting_detection_enabled", set_detection_enabled},
                           {"request_native_meeting_accessibility", request_accessibility}});
}

}  // namespace corvalune::native_meeting_presence
