#include "lib/inline_commands.h"

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include "app_config/version.h"
#include "base/json.h"
#include "base/result.h"
#include "lib/component.h"
#include "lib/services.h"
#include "shell/shell.h"
#include "sidecar/component.h"
#include "sidecar/state.h"
#include "sidecar/tray_status.h"

namespace corvalune::lib {
namespace {

constexpr std::string_view kLocateError = "locate the running Corvalune binary: ";
constexpr std::string_view kBuildTimeError = "read the Corvalune build time: ";

std::string build_time_error(std::string_view reason) {
  std::string text(kBuildTimeError);
  text += reason;
  return text;
}

}  // namespace

Result<CommandValue> build_info_of(const std::filesystem::path& executable) {
  // 1. The file's modification time, as seconds and nanoseconds since 1970.
  struct stat status {};
  if (::stat(executable.c_str(), &status) != 0) return fail(uncoded, build_time_error(base::errno_text(errno)));
  const std::time_t seconds = status.st_mtim.tv_sec;
  if (seconds < 0) return fail(uncoded, build_time_error("the modification time lies before 1970"));

  // 2. In the local time zone, to the minute.
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return fail(uncoded, build_time_error(base::errno_text(errno)));
  char built_at[32] = {};
  if (std::strftime(built_at, sizeof built_at, "%Y-%m-%d %H:%M", &local) == 0) {
    return fail(uncoded, build_time_error("the modification time cannot be written as a date"));
  }

  // 3. Version first, then the time.
  nlohmann::ordered_json answer;
  answer["version"] = app_config::version_text();
  answer["builtAt"] = built_at;
  return CommandValue{base::json::to_compact_string(answer)};
}

Result<CommandValue> build_info() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(uncoded, std::string(kLocateError) + error.message());
  // The path, not /proc/self/exe itself: a program file replaced since start-up reports the new time.
  return build_info_of(executable);
}

Result<CommandValue> recording_stop_reminder_ready(Services& services) {
  auto state = services.capture_state.get();
  auto pending = state ? state->pending_stop_reminder() : std::nullopt;
  if (!pending) {
    // The page asked too late or too early: bring the window in line with a state that has no reminder.
    sidecar::update_recording_stop_reminder(
        TRY(ModuleLine<sidecar::kServicesModule>::view(services))->capture);
    return CommandValue{};
  }
  nlohmann::ordered_json payload;
  payload["key"] = pending->key.value_or("");
  payload["reason"] = pending->silence ? "silence" : "meeting_ended";
  TRY(services.shell().emit("recording-stop-reminder", base::json::to_compact_string(payload),
                            "recording-stop-reminder"));
  return CommandValue{};
}

Result<void> install_inline_commands(command::Registrar& registrar, Services& services) {
  TRY(registrar.set_handler("build_info", [](const CommandCall&) { return build_info(); }));
  TRY(registrar.set_handler("recording_stop_reminder_ready", [&services](const CommandCall&) {
    return recording_stop_reminder_ready(services);
  }));
  return ok();
}

}  // namespace corvalune::lib
