#pragma once
// Start at login through an XDG autostart entry:
// ${XDG_CONFIG_HOME:-~/.config}/autostart/digital.yorv.corvalune.desktop, whose Exec line names the
// running executable with no arguments.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::platform {

inline constexpr std::string_view kAutostartFileName = "digital.yorv.corvalune.desktop";

// The user's configuration folder: XDG_CONFIG_HOME when it is absolute, else ~/.config (with HOME when
// absolute, else the user's home folder from the password database).
Result<std::filesystem::path> config_home(const base::Environment& environment);

// Where the entry lives for the current user (XDG_CONFIG_HOME when it is absolute, else ~/.config, with
// HOME when absolute, else the user's home folder from the password database).
Result<std::filesystem::path> autostart_entry_path(const base::Environment& environment);

// Writes the entry (atomically: a temporary file renamed over it).
Result<void> enable_autostart(const base::Environment& environment);
// Removes the entry; an entry that does not exist is not an error.
Result<void> disable_autostart(const base::Environment& environment);
// True when the entry exists, its Exec names this executable and it is not hidden or switched off.
Result<bool> autostart_enabled(const base::Environment& environment);

// The Exec value that starts `program` with no arguments, quoted and escaped as desktop entries require;
// fails for paths that an entry cannot carry (control characters).
Result<std::string> desktop_exec_value(const std::filesystem::path& program);
// The program of an Exec value (its first argument, unquoted and unescaped).
Result<std::filesystem::path> program_of_exec_value(std::string_view exec);

}  // namespace corvalune::platform
